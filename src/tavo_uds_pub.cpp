// The event hub's output side (see tavo_uds_pub.h): the two layers every
// publication is wrapped in, the three generic builders, the pending room
// publications, and the hooks this side fills in the lower units (register
// publishers and observers, event-loop rows). The publishers themselves are
// apart by what they are about: devices' information
// (tavo_uds_pub_devinfo.cpp), devices' status and commands
// (tavo_uds_pub_status.cpp) and the host's own events (tavo_uds_pub_host.cpp).
//
// Each event is a body wrapped in the payload layer {mac, sub, mid,
// plaintext} and the bus envelope; the bus only queues, so publishing never
// waits for the broker and may happen with the register locked.
#include "tavo_uds_pub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "tavo_info.h"
#include "tavo_uds_pub_internal.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace uds_pub {

// ---- the layers ---------------------------------------------------------------

// Seals `pack` in the envelope and queues it. The bus's result is returned
// unchanged.
int publish_pack(const char* topic, const char* cid, int i, const char* tcid, const std::string& pack, int retain) {
  cjson_ptr env(event_msg_package_aseemble(cid, i, tcid, 0, pack.c_str()));
  if (!env) {
    TAVO_LOGW("msg_json json is null\n");
    return -1;
  }
  std::string text = tavo_json_print(env.get());
  if (text.empty()) {
    TAVO_LOGW("msg_json json is null\n");
    return -1;
  }
  return mqtt_event_publish(topic, text.c_str(), text.size(), retain ? 1 : 0);
}

// Both layers around `body` (taken, also on failure).
int publish_layers(const char* topic, const char* mac, const char* sub, const char* mid, cJSON* body,
                   const char* cid, int i, const char* tcid, int retain) {
  cjson_ptr payload(event_msg_payload_aseemble(mac != nullptr ? mac : "", sub != nullptr ? sub : "",
                                               mid != nullptr ? mid : "", body));
  if (!payload) {
    TAVO_LOGW("pload json is null\n");
    return -1;
  }
  std::string pack = tavo_json_print(payload.get());
  if (pack.empty()) {
    TAVO_LOGW("pload json is null\n");
    return -1;
  }
  return publish_pack(topic, cid, i, tcid, pack, retain);
}

std::string topic_of(const char* fmt, const char* a, const char* b) {
  char buf[LOCAL_MQTT_TOPIC_SIZE * 2];
  if (b != nullptr) snprintf(buf, sizeof buf, fmt, a, b);
  else snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

cJSON* new_object() {
  cJSON* o = cJSON_CreateObject();
  if (o == nullptr) tavo_progress_exit("malloc failed!!!");
  return o;
}

// Registered devices whose presence the app is told about: the host's own
// record, the app and unclassified entries are not devices of the home.
bool counted_device(const tavo_subdev_list_t* e) {
  return e != nullptr && e->dev_type != DEV_TYPE_NONE && e->dev_type != DEV_TYPE_MINIPRO &&
         strcmp(e->mac, home_mac()) != 0;
}

}  // namespace uds_pub

using namespace uds_pub;

namespace {

// ---- pending room publications --------------------------------------------------

// MACs whose room goes out with the next publication that sends now; used
// by the event loop and the device-list request handler. Taken after the
// register's lock, never before it.
std::mutex g_room_mutex;
cjson_ptr g_macArray_json;

// ---- availability -------------------------------------------------------------------

void availability_observer(tavo_register_change_t change, const tavo_subdev_list_t* entry, const char* reason) {
  if (change != TAVO_REGISTER_ONLINE && change != TAVO_REGISTER_OFFLINE) return;
  event_availability_publish(entry, reason);
}

// ---- event-loop rows ------------------------------------------------------------------

// A device event carries a heap copy of the device's MAC, which the row
// frees: the device is looked up when the event runs, under the register's
// lock, since it may have been deleted (and its entry's memory reused by
// another device) after the event was posted.
template <typename Fn>
int with_entry(void* ctx, Fn fn) {
  char* mac = static_cast<char*>(ctx);
  if (mac == nullptr) return -1;
  int rc = -1;
  {
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
    if (e != nullptr) rc = fn(e);
    else TAVO_LOGW("event device '%s' is no longer registered\n", mac);
  }
  free(mac);
  return rc;
}

int row_dev_info(tavo_event_t, void* ctx) {
  return with_entry(ctx, [](tavo_subdev_list_t* e) { return event_sub_devinfo_publish(e, 0); });
}

int row_room_list(tavo_event_t, void* ctx) {
  int rc = event_roomListInfo_publish(static_cast<const char*>(ctx));
  free(ctx);
  return rc;
}

int row_timer_text(tavo_event_t event, void* ctx) {
  const bool broadcast = event == TAVO_EVENT_TIMER_BROADCAST;
  int rc = even_dev_ctrl_publish(ctx, broadcast ? UDS_TYPE_TIMER_BROACSAST : UDS_TYPE_TIMERINFO);
  if (rc != 0) TAVO_LOGW("tavo_send_packet '%s' is fail!\n", broadcast ? "TimerBroadcast" : "TimerInfo");
  free(ctx);
  return rc;
}

int row_dev_added(tavo_event_t, void* ctx) {
  std::string mac;
  dev_type_t type = DEV_TYPE_NONE;
  int rc = with_entry(ctx, [&](tavo_subdev_list_t* e) {
    mac = e->mac;
    type = e->dev_type;
    return event_sub_devinfo_publish(e, 1);
  });
  if (type == DEV_TYPE_CAN || type == DEV_TYPE_485) {
    // The bus process says whether the new device answers. A status sync of
    // its bus group also falls due here; it goes out with the sync-done
    // sequence once the bus status sync is part of the program.
    if (uds_subdev_status_check_publish(type, "online", mac.c_str()) != 0) rc = -1;
  }
  return rc;
}

int row_dev_record(tavo_event_t, void* ctx) {
  return with_entry(ctx, [](tavo_subdev_list_t* e) { return event_pub_http_devinfo_publish(e, 0); });
}

int row_dev_record_added(tavo_event_t, void* ctx) {
  return with_entry(ctx, [](tavo_subdev_list_t* e) { return event_pub_http_devinfo_publish(e, 1); });
}

int row_dev_record_delete(tavo_event_t, void* ctx) {
  const char* mac = static_cast<const char*>(ctx);
  if (mac == nullptr) return -1;
  // The record was published under the home MAC; a host serving another
  // home's host also clears the form under its own MAC.
  int rc = delete_mqtt_retain(topic_of("devInfoHttp/%s/%s", home_mac(), mac).c_str());
  if (strcmp(home_mac(), host_mac()) != 0) {
    if (delete_mqtt_retain(topic_of("devInfoHttp/%s/%s", host_mac(), mac).c_str()) != 0) rc = -1;
  }
  free(ctx);
  return rc;
}

int row_room_info(tavo_event_t, void* ctx) {
  int rc = event_roomInfoHttp_publish(static_cast<const char*>(ctx));
  free(ctx);
  return rc;
}

// The event-loop rows whose target is a publisher.
const struct {
  tavo_event_t event;
  tavo_event_handle_t func;
} kPubRows[] = {
    {TAVO_EVENT_DEV_INFO, row_dev_info},
    {TAVO_EVENT_ROOM_LIST, row_room_list},
    {TAVO_EVENT_TIMER_BROADCAST, row_timer_text},
    {TAVO_EVENT_TIMER_INFO, row_timer_text},
    {TAVO_EVENT_DEV_ADDED, row_dev_added},
    {TAVO_EVENT_DEV_RECORD, row_dev_record},
    {TAVO_EVENT_DEV_RECORD_DELETE, row_dev_record_delete},
    {TAVO_EVENT_DEV_RECORD_ADDED, row_dev_record_added},
    {TAVO_EVENT_ROOM_INFO, row_room_info},
};

// ---- register publisher table -----------------------------------------------------

int reg_subsub_devinfo(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  return event_subsub_devinfo_publish(parent, child);
}
int reg_subsub_events(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  return event_event_persistent_publish(parent, child);
}
int reg_status_check(dev_type_t type, const char* cols, const char* submac) {
  return uds_subdev_status_check_publish(type, cols, submac);
}

}  // namespace

// ---- the three generic builders -------------------------------------------------------

int event_type_0_publish(const char* topic, const tavo_subdev_list_t* dev, const tavo_subdev_list_t* subdev,
                         const char* plaintext, int retain) {
  if (topic == nullptr || plaintext == nullptr) {
    TAVO_LOGW("topic or plaintext is null\n");
    return -1;
  }
  cjson_ptr body = tavo_json_parse(plaintext);
  if (!body) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  tavo_register_guard reg;
  const std::string mac = dev != nullptr ? dev->mac : host_mac();
  const std::string sub = subdev != nullptr ? subdev->mac : "";
  const std::string mid = subdev != nullptr ? subdev->mid : host_mid();
  const int i = strcmp(topic, "soUpdateRes") == 0 ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return publish_layers(topic, mac.c_str(), sub.c_str(), mid.c_str(), body.release(), mac.c_str(), i, sub.c_str(),
                        retain);
}

int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* sub) {
  if (topic == nullptr || cols == nullptr) {
    TAVO_LOGW("topic or cols is null\n");
    return -1;
  }
  cjson_ptr cols_json = tavo_json_parse(cols);
  cjson_ptr dat_json = tavo_json_parse(dat_str);
  const bool cols_array = cJSON_IsArray(cols_json.get());
  const bool dat_array = cJSON_IsArray(dat_json.get());
  cJSON* c = nullptr;
  cJSON* d = nullptr;
  if (cols_array && dat_array) {
    c = cols_json.release();
    d = dat_json.release();
  } else if (!cols_array && !dat_array) {
    c = cJSON_CreateArray();
    d = cJSON_CreateArray();
    cJSON_AddItemToArray(c, cJSON_CreateString(cols));
    cJSON_AddItemToArray(d, dat_str != nullptr ? cJSON_CreateString(dat_str) : cJSON_CreateNumber(dat_int));
  } else {
    TAVO_LOGW("parameter type illegal\n");
    return -1;
  }
  cJSON* body = event_msg_plaintext_aseemble(c, d);
  if (body == nullptr) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  const char* s = sub != nullptr ? sub : "";
  return publish_layers(topic, host_mac(), s, host_mid(), body, host_mac(), AES_KEY_TYPE_RANDOM, s, 0);
}

int event_type_7_publish(const tavo_subdev_list_t* dev, const tavo_subdev_list_t* record, int isnewly,
                         const char* topic, int retain) {
  if (record == nullptr) {
    TAVO_LOGW("topic or subdev is null\n");
    return -1;
  }
  tavo_register_guard reg;
  const std::string mac = dev != nullptr ? dev->mac : home_mac();
  cJSON* body = new_object();
  cJSON_AddStringToObject(body, "t", "devinfo");
  cJSON_AddNumberToObject(body, "newly", isnewly ? 1 : 0);
  cJSON* info = cJSON_AddArrayToObject(body, "infolist");
  // The positions the device information reader takes them back from.
  cJSON_AddItemToArray(info, cJSON_CreateString(record->mac));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->mid));
  cJSON_AddItemToArray(info, cJSON_CreateNumber(record->macId));
  cJSON_AddItemToArray(info, cJSON_CreateNumber(record->dev_type));
  cJSON_AddItemToArray(info, cJSON_CreateNumber(record->roomId));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->hid));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->ver));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->vender));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->key));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->name));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->devExt != nullptr ? static_cast<const char*>(record->devExt) : ""));
  cJSON_AddItemToArray(info, cJSON_CreateString(record->noteName));
  cJSON_AddItemToArray(info, cJSON_CreateNumber(record->f_register));
  const std::string t = topic != nullptr ? std::string(topic) : "devinfo/" + mac + "/" + record->mac;
  const int i = topic == nullptr ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return publish_layers(t.c_str(), mac.c_str(), record->mac, record->mid, body, host_mac(), i, record->mac, retain);
}

int event_room_set_publish(const char* mid, const char* mac, unsigned room) {
  if (mid == nullptr || mac == nullptr) {
    TAVO_LOGW("submid or  submac is null\n");
    return -1;
  }
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "mac", home_mac());
  cJSON_AddStringToObject(body.get(), "subMac", mac);
  cJSON_AddStringToObject(body.get(), "mid", mid);
  cJSON_AddNumberToObject(body.get(), "roomid", room);
  return publish_pack("room/set", host_mac(), AES_KEY_TYPE_RANDOM, mac, tavo_json_print(body.get()), 0);
}

int event_room_set_delay_publish(const char* mac, int send_now) {
  if (mac == nullptr && !send_now) {
    TAVO_LOGW("submac is null\n");
    return -1;
  }
  tavo_register_guard reg;
  std::lock_guard<std::mutex> lk(g_room_mutex);
  if (!g_macArray_json && send_now) return 0;
  if (!g_macArray_json) {
    g_macArray_json.reset(cJSON_CreateArray());
    if (!g_macArray_json) {
      TAVO_LOGW("macArray_json create fail\n");
      return -1;
    }
  }
  if (mac != nullptr) {
    if (product_get_subdev_form_host(mac) != nullptr) {
      cJSON_AddItemToArray(g_macArray_json.get(), cJSON_CreateString(mac));
    } else if (!send_now) {
      TAVO_LOGW("device isn't exist\n");
      return -1;
    }
  }
  if (!send_now) return 0;
  int rc = 0;
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, g_macArray_json.get()) {
    if (!cJSON_IsString(m)) continue;
    const tavo_subdev_list_t* e = product_get_subdev_form_host(m->valuestring);
    if (e == nullptr) continue;
    if (event_room_set_publish(e->mid, e->mac, e->roomId) != 0) rc = -1;
  }
  g_macArray_json.reset();
  return rc;
}

void tavo_uds_pub_init() {
  static const tavo_register_publishers_t table = {reg_subsub_devinfo, reg_subsub_events, reg_status_check};
  product_register_publishers_set(&table);
  product_register_observer_add(availability_observer);
  for (const auto& row : kPubRows) tavo_event_set_handle(row.event, row.func);
}

void tavo_uds_pub_reset() {
  product_register_publishers_set(nullptr);
  product_register_observer_remove(availability_observer);
  for (const auto& row : kPubRows) tavo_event_set_handle(row.event, nullptr);
  tavo_register_guard reg;
  std::lock_guard<std::mutex> lk(g_room_mutex);
  g_macArray_json.reset();
}
