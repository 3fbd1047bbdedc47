// Device information events: the cloud, the app back end and the lighting
// gateway service describe devices on the bus ("devInfoHttp",
// "delDevInfoHttp", "opGateway/info", "opDevices/update"). They become
// register entries here, what changed is published again, and a device seen
// for the first time is asked for its on-line state and status.
//
// Runs on the event hub's worker. Every entry pointer is used under the
// register's lock, which the publishers called here take again (it is
// recursive).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "tavo_request.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"

namespace {

// Firmware text of bus devices registered without one.
const char* const kBusDeviceHid = "7401938265510+QMR22C6V1.0.bin";

// ---- positional records ---------------------------------------------------------

enum infolist_kind_t {
  INFOLIST_DEVINFO,    // "devInfoHttp": devExt a non-empty string, f_register read
  INFOLIST_GATEWAY,    // "opDevices/update": devExt any JSON, printed
  INFOLIST_GATEWAY_NO_TYPE,  // "opGateway/info": as above, the type not read
};

template <std::size_t N>
void infolist_text(const cJSON* list, int index, char (&field)[N]) {
  const cJSON* item = cJSON_GetArrayItem(list, index);
  if (cJSON_IsString(item)) tavo_text_copy(field, item->valuestring);
}

bool infolist_number(const cJSON* list, int index, double lo, double hi, long long* out) {
  return tavo_json_whole(cJSON_GetArrayItem(list, index), lo, hi, out);
}

char* text_dup(const std::string& text) {
  auto* copy = static_cast<char*>(malloc(text.size() + 1));
  TAVO_CHECK_MALLOC(copy, text.size() + 1);
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Reads the array into a zeroed record. Numbers outside their field's range
// leave the field at zero rather than wrap.
void infolist_read(const cJSON* list, infolist_kind_t kind, tavo_subdev_list_t* record) {
  memset(record, 0, sizeof *record);
  long long v = 0;
  infolist_text(list, 0, record->mac);
  infolist_text(list, 1, record->mid);
  if (infolist_number(list, 2, INT32_MIN, INT32_MAX, &v)) record->macId = static_cast<int32_t>(v);
  if (kind != INFOLIST_GATEWAY_NO_TYPE && infolist_number(list, 3, 0, DEV_TYPE_ALL_MAX, &v))
    record->dev_type = static_cast<dev_type_t>(v);
  if (infolist_number(list, 4, 0, UINT32_MAX, &v)) record->roomId = static_cast<unsigned>(v);
  infolist_text(list, 5, record->hid);
  infolist_text(list, 6, record->ver);
  infolist_text(list, 7, record->vender);
  infolist_text(list, 8, record->key);
  infolist_text(list, 9, record->name);
  const cJSON* ext = cJSON_GetArrayItem(list, 10);
  if (kind == INFOLIST_DEVINFO) {
    if (cJSON_IsString(ext) && ext->valuestring[0] != '\0') record->devExt = text_dup(ext->valuestring);
  } else if (ext != nullptr) {
    record->devExt = text_dup(tavo_json_print(ext));
  }
  infolist_text(list, 11, record->noteName);
  if (kind == INFOLIST_DEVINFO && infolist_number(list, 12, SERVER_UNREGISTER, SERVER_RELEASE, &v))
    record->f_register = static_cast<register_flag_t>(v);
}

void record_ext_free(tavo_subdev_list_t* record) {
  free(record->devExt);
  record->devExt = nullptr;
}

// A restored id keeps later bus ids above it. A released device carries -1,
// which is no id: its low 16 bits would push every later bus id past 65535.
void macId_restore(int32_t macId) {
  if (macId >= 0) macId_set(macId & 0xffff);
}

bool is_bus_type(dev_type_t type) { return type == DEV_TYPE_CAN || type == DEV_TYPE_485; }
bool is_gateway_type(dev_type_t type) { return type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV; }

// First contact with a device that has reported nothing yet: ask its bus
// process whether it is there and what its state is.
void first_checks(const tavo_subdev_list_t* entry) {
  if (entry->data != nullptr && entry->data[0] != '\0') return;
  uds_subdev_status_check_publish(entry->dev_type, "online", entry->mac);
  uds_subdev_status_check_publish(entry->dev_type, entry->dev_type == DEV_TYPE_FASTCON ? "online" : "status",
                                  entry->mac);
}

void plugin_subscribe(const tavo_subdev_list_t* entry) {
  so_mqtt_sub_list_add(entry->dev_type == DEV_TYPE_CAN ? "60" : entry->mid);
}

// The MAC between the first and the second "/" of the topic, or after the
// second one; false when the topic has no such part or it is too long.
bool topic_mac(const char* topic, bool after_second, char (&mac)[17]) {
  const char* first = strchr(topic, '/');
  if (first == nullptr) return false;
  const char* second = strchr(first + 1, '/');
  if (second == nullptr) return false;
  const char* begin = after_second ? second + 1 : first + 1;
  std::size_t len = after_second ? strcspn(begin, "/") : static_cast<std::size_t>(second - begin);
  if (len == 0 || len >= sizeof mac) return false;
  memcpy(mac, begin, len);
  mac[len] = '\0';
  return true;
}

// The gateway service's record in the body's "infolist".
bool gateway_record(const cJSON* plaintext, infolist_kind_t kind, tavo_subdev_list_t* record) {
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(plaintext, "infolist");
  if (!cJSON_IsArray(list)) {
    TAVO_LOGW("haven't infolist\n");
    return false;
  }
  infolist_read(list, kind, record);
  return true;
}

int opgateway_info_handle(cJSON* plaintext) {
  tavo_subdev_list_t record;
  if (!gateway_record(plaintext, INFOLIST_GATEWAY_NO_TYPE, &record)) return -1;
  int rc = event_syncAckHttp_devListPush_publish(&record, 0);
  record_ext_free(&record);
  return rc;
}

int opdevices_update_handle(cJSON* plaintext) {
  tavo_subdev_list_t record;
  if (!gateway_record(plaintext, INFOLIST_GATEWAY, &record)) return -1;
  macId_restore(record.macId);
  if (product_subdev_type_adapter(&record) != 0) {
    TAVO_LOGW("product_subdev_type_adapter failed \n");
    record_ext_free(&record);
    return -1;
  }
  tavo_register_guard guard;
  tavo_subdev_list_t* stored = product_add_subdev_to_host(&record);
  if (stored == nullptr) {
    TAVO_LOGW("product_add_subdev_to_host failed \n");
    return -1;
  }
  stored->f_register = SERVER_REGISTERED;
  event_pub_http_devinfo_publish(stored, 1);
  if (is_gateway_type(stored->dev_type)) {
    product_subdev_online_set(stored, 1, "bound");
    event_opDevices_info_publish(nullptr, stored, stored->dev_type, 0);
  }
  return 0;
}

int deldevinfo_handle(cJSON* plaintext, const char* topic) {
  char mac[17];
  if (!topic_mac(topic, true, mac)) {
    TAVO_LOGW("match failed!\n");
    return -1;
  }
  // The host sends its own deletions with a body; the cloud's carry none.
  if (cJSON_IsObject(plaintext)) {
    TAVO_LOGW("host send delete data,ignore\n");
    return 0;
  }
  tavo_register_guard guard;
  tavo_subdev_list_t* entry = product_get_subdev_form_host(mac);
  if (entry == nullptr) {
    TAVO_LOGW("dev delete fail,find not dev --> %s\n", mac);
    return -1;
  }
  dev_type_t type = entry->dev_type;
  if (type == DEV_TYPE_UDP) return tavo_uds_device_release(entry);
  // The entry's own MAC: a lighting device may be named by its first 12
  // characters, and its record is kept under all 14.
  const std::string full = entry->mac;
  return tavo_uds_device_remove(full.c_str(), type);
}

}  // namespace

unsigned roomId_to_sId(unsigned roomId) {
  unsigned sId = roomId;
  if (roomId != 0) product_get_sId_form_roomlist(roomId, &sId);
  return sId;
}

int tavo_uds_device_remove(const char* mac, dev_type_t type) {
  tavo_register_guard guard;
  int rc = product_delete_subdev_form_host(mac);
  if (rc != 0) return rc;
  if (type == DEV_TYPE_FASTCON) fastcon_device_applet_delete_handle(mac);
  // The retained record would bring the device back at the next start.
  char* copy = strdup(mac);
  TAVO_CHECK_MALLOC(copy, strlen(mac) + 1);
  if (tavo_event_loop_send(TAVO_EVENT_DEV_RECORD_DELETE, copy) != 0) free(copy);
  return 0;
}

int env_type_7_handle(cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  if (plaintext == nullptr || topic == nullptr) {
    TAVO_LOGW("plaintext or topic is NULL\n");
    return -1;
  }
  if (strcmp(topic, "opGateway/info") == 0) return opgateway_info_handle(plaintext);
  if (strncmp(topic, "opDevices/update", strlen("opDevices/update")) == 0) return opdevices_update_handle(plaintext);
  if (strncmp(topic, "devInfoHttp", strlen("devInfoHttp")) == 0) return devInfoHttp_event_msg_handle(topic, plaintext);
  if (strncmp(topic, "delDevInfoHttp", strlen("delDevInfoHttp")) == 0) return deldevinfo_handle(plaintext, topic);
  return -1;
}

int devInfoHttp_event_msg_handle(const char* topic, cJSON* body) {
  char owner[17];
  if (topic == nullptr || !topic_mac(topic, false, owner)) {
    TAVO_LOGW("match failed!\n");
    return -1;
  }
  const char* t = tavo_json_str(body, "t");
  if (t == nullptr || strcmp(t, "devinfo") != 0) {
    TAVO_LOGW("t isn't devinfo\n");
    return -1;
  }
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "infolist");
  if (!cJSON_IsArray(list)) {
    TAVO_LOGW("jinfo_arry is null or jinfo_arry type is error\n");
    return -1;
  }
  const bool from_app = cJSON_GetObjectItemCaseSensitive(body, "pairMode") != nullptr;
  tavo_register_guard guard;
  tavo_subdev_list_t* parent = nullptr;
  if (!from_app) {
    const cJSON* first = cJSON_GetArrayItem(list, 0);
    if (!cJSON_IsString(first) || first->valuestring[0] == '\0') {
      TAVO_LOGW("infolist invalid.\n");
      return -1;
    }
    if (strcmp(owner, product_get_mac_str()) != 0) {
      parent = product_get_subdev_form_host(owner);
      if (parent == nullptr) {
        TAVO_LOGW("This device does not belong to the devices under this home host.\n");
        return -1;
      }
    }
  }
  tavo_subdev_list_t record;
  infolist_read(list, INFOLIST_DEVINFO, &record);
  if (from_app) return devInfoHttp_info_handle_from_mAPP(&record);
  if (parent == nullptr) return devInfoHttp_info_handle_from_mqtt(&record);
  tavo_subdev_list_t* child = product_add_subsubdev_to_host(parent, &record);
  if (child != nullptr) {
    TAVO_LOGI("add subdev[%s] in sub[%s] list success\n", record.mac, parent->mac);
    return 0;
  }
  TAVO_LOGW("add subdev[%s] in sub[%s] list fail\n", record.mac, parent->mac);
  return -1;
}

int devInfoHttp_info_handle_from_mqtt(tavo_subdev_list_t* record) {
  if (record == nullptr) return -1;
  bool republish = false;
  if (record->macId == -1 && record->f_register != SERVER_RELEASE) {
    if (assign_macId(record) == 0) {
      TAVO_LOGW("The assignment of the MAC ID has failed.\n");
    } else if (record->f_register != SERVER_REGISTERED) {
      record->f_register = SERVER_REGISTERED;
      republish = true;
    }
  }
  macId_restore(record->macId);
  tavo_register_guard guard;
  tavo_subdev_list_t* existing = product_get_subdev_form_host(record->mac);
  const bool is_new = existing == nullptr;
  if (existing != nullptr) record->online = existing->online;
  tavo_subdev_list_t* stored = product_add_subdev_to_host(record);
  if (stored == nullptr) {
    TAVO_LOGW("product_add_subdev_to_host failed \n");
    return -1;
  }
  const dev_type_t type = stored->dev_type;
  if (is_gateway_type(type) || type == DEV_TYPE_FASTCON) {
    if (is_new) product_subdev_online_set(stored, 1, "bound");
    if (is_gateway_type(type)) event_opDevices_info_publish(nullptr, stored, type, 0);
  } else if (type == DEV_TYPE_CENTCTRL) {
    stored->hb_ticks = TAVO_HB_TICKS_NEVER;
  } else if (type == DEV_TYPE_HOST && strcmp(stored->mac, product_get_host_mac_str()) == 0) {
    product_subdev_online_set(stored, 1, "bound");
  }
  if ((is_bus_type(type) || type == DEV_TYPE_MJGATEWAY) && stored->hid[0] == '\0') tavo_text_copy(stored->hid, kBusDeviceHid);
  if (republish) event_pub_http_devinfo_publish(stored, 0);
  first_checks(stored);
  plugin_subscribe(stored);
  return 0;
}

int devInfoHttp_info_handle_from_mAPP(tavo_subdev_list_t* record) {
  if (record == nullptr) return -1;
  // Scenes and groups the app shows as devices carry a composite model id.
  if (strchr(record->mid, '_') != nullptr) {
    TAVO_LOGI("%s is a virtual device, nothing to register\n", record->mac);
    record_ext_free(record);
    return 0;
  }
  const dev_type_t type = record->dev_type;
  const bool goes_online =
      !is_bus_type(type) && type != DEV_TYPE_PWRGATEWAY && type != DEV_TYPE_CENTCTRL;
  if (goes_online) record->online = 1;
  record->hb_ticks = type == DEV_TYPE_CENTCTRL ? TAVO_HB_TICKS_NEVER : static_cast<unsigned long>(tavo_get_ticks());
  record->roomId = roomId_to_sId(record->roomId);
  if (type == DEV_TYPE_FASTCON) {
    new_online_device_list(record->mac);
    fastcon_all_refresh_list();
  }
  tavo_register_guard guard;
  if (type == DEV_TYPE_UDP || type == DEV_TYPE_FASTCON) event_room_set_publish(record->mid, record->mac, record->roomId);
  if (type == DEV_TYPE_UDP) {
    tavo_subdev_list_t* existing = product_get_subdev_form_host(record->mac);
    if (existing != nullptr) {
      tavo_udpdev_set_roomId(existing, record->roomId);
      if (existing->roomId != record->roomId) {
        cjson_ptr room(cJSON_CreateObject());
        if (!room) tavo_progress_exit("malloc failed!!!");
        cJSON_AddStringToObject(room.get(), "subMac", record->mac);
        cJSON_AddNumberToObject(room.get(), "roomid", record->roomId);
        env_device_room_set_handle(room.get(), nullptr);
      }
    }
  }
  tavo_subdev_list_t* stored = product_add_subdev_to_host(record);
  if (stored == nullptr) {
    TAVO_LOGW("product_add_subdev_to_host failed \n");
    return -1;
  }
  stored->f_register = SERVER_REGISTERED;
  if (goes_online) product_subdev_online_set(stored, 1, "bound");
  if (!is_bus_type(type) && (product_subdev_type_adapter(stored) != 0 || stored->dev_type == DEV_TYPE_NONE)) {
    TAVO_LOGW("device type adapter failed,mac :%s ,type:%d\n", stored->mac, static_cast<int>(stored->dev_type));
    return -1;
  }
  event_pub_http_devinfo_publish(stored, 0);
  if (is_gateway_type(stored->dev_type)) event_opDevices_info_publish(nullptr, stored, stored->dev_type, 0);
  plugin_subscribe(stored);
  first_checks(stored);
  return 0;
}

int tavo_uds_device_release(tavo_subdev_list_t* entry) {
  if (entry == nullptr) return -1;
  tavo_register_guard guard;
  entry->name[0] = '\0';
  entry->f_register = SERVER_RELEASE;
  if (entry->dev_type == DEV_TYPE_UDP) entry->macId = -1;
  // A released device leaves the home; it is ordered to reset below.
  product_subdev_online_set(entry, 0, "released");
  event_pub_http_devinfo_publish(entry, 0);
  subdev_udp_reset_command_send(entry);
  return 0;
}
