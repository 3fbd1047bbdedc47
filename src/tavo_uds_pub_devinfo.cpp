// The event hub's publishers of device and room information: the device
// records ("devinfo", "devInfoHttp", "syncAckHttp", the bus gateways'
// "subInfo"), the room lists and a child device's stored events. Apart from
// the status and host publishers because the app's synchronisation and the
// register's restore read these back, and they change with the record's form.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "tavo_info.h"
#include "tavo_uds_pub.h"
#include "tavo_uds_pub_internal.h"
#include "utils/ovela_rudal/src/tavo_msglist.h"

using namespace uds_pub;

namespace {

// Size of the buffer each stored event is read into; the last byte is forced to NUL, so a longer
// event comes out cut to 5119 characters.
constexpr std::size_t kEventReadSize = 5120;

}  // namespace

// With no topic and no parent, the record goes out retained on "devinfo/<home MAC>/<record MAC>"
// under the default key, with the home MAC as the payload's `mac`.
int event_sub_devinfo_publish(const tavo_subdev_list_t* record, int isnewly) {
  return event_type_7_publish(nullptr, record, isnewly, nullptr, 1);
}

// A null record still reaches event_type_7_publish, which logs and returns -1. Otherwise the lock
// is held while the record's MAC is formatted into "devInfoHttp/<home MAC>/<MAC>". That is the
// retained topic the record-delete row clears, and it is sealed with the random key.
int event_pub_http_devinfo_publish(const tavo_subdev_list_t* record, int isnewly) {
  if (record == nullptr) return event_type_7_publish(nullptr, nullptr, isnewly, nullptr, 1);
  tavo_register_guard reg;
  return event_type_7_publish(nullptr, record, isnewly, topic_of("devInfoHttp/%s/%s", home_mac(), record->mac).c_str(), 1);
}

// The child's record goes out under the parent's MAC as the payload's `mac`, always with newly 0.
// A null parent falls back to the home MAC.
int event_subsub_devinfo_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child) {
  if (child == nullptr) return event_type_7_publish(parent, nullptr, 0, nullptr, 1);
  tavo_register_guard reg;
  return event_type_7_publish(parent, child, 0, topic_of("devInfoHttp/%s/%s", home_mac(), child->mac).c_str(), 1);
}

// Device information for a virtual device: always newly 1, not retained, on the default
// "devinfo/..." topic.
int event_virtual_devinfo_publish(const tavo_subdev_list_t* record) {
  return event_type_7_publish(nullptr, record, 1, nullptr, 0);
}

// `isnewly` is ignored: the answer always carries newly 0, is not retained, and goes on
// "syncAckHttp/<MAC>".
int event_syncAckHttp_devListPush_publish(const tavo_subdev_list_t* record, int /*isnewly*/) {
  if (record == nullptr) {
    TAVO_LOGW("subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  return event_type_7_publish(nullptr, record, 0, topic_of("syncAckHttp/%s", record->mac).c_str(), 0);
}

// Builds a zeroed register record from the linking-list entry. Fields it lacks (devExt, noteName,
// f_register) stay empty or zero, so their infolist positions go out as "", "" and 0.
int event_syncAckHttp_subdev_info_publish(const tavo_subdev_info_t* entry, int isnewly) {
  if (entry == nullptr) {
    TAVO_LOGW("subdev is NULL\n");
    return -1;
  }
  tavo_subdev_info_t in = *entry;
  tavo_subdev_list_t record{};
  tavo_text_copy(record.mac, in.mac);
  tavo_text_copy(record.mid, in.mid);
  record.macId = entry->macId;
  record.dev_type = entry->dev_type;
  record.roomId = entry->roomId;
  tavo_text_copy(record.hid, in.hid);
  tavo_text_copy(record.ver, in.ver);
  tavo_text_copy(record.vender, in.vender);
  tavo_text_copy(record.key, in.key);
  tavo_text_copy(record.name, in.name);
  return event_syncAckHttp_devListPush_publish(&record, isnewly);
}

// Gateways publish on one fixed topic with no parent MAC. Their own devices publish per device
// under the parent's MAC. Any other type returns -1 without a log line.
int event_opDevices_info_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* record,
                                 dev_type_t devType, int isNewly) {
  if (record == nullptr) return event_type_7_publish(parent, nullptr, isNewly, nullptr, 1);
  if (devType == DEV_TYPE_OPGATEWAY) {
    return event_type_7_publish(nullptr, record, isNewly != 0, "opGateway/subInfo", 1);
  }
  if (devType == DEV_TYPE_OPDEV) {
    tavo_register_guard reg;
    return event_type_7_publish(parent, record, isNewly != 0, topic_of("opDevices/subInfo/%s", record->mac).c_str(), 1);
  }
  return -1;
}

namespace {
// `fmt` takes one %s, the home MAC. The body is printed to text and parsed again by
// event_type_0_publish. With no devices given, it goes out under this host's MAC and model id,
// retained and sealed with the random key.
int room_list_publish(const char* fmt, const char* roomlist) {
  if (roomlist == nullptr) {
    TAVO_LOGW("roomlist is NULL\n");
    return -1;
  }
  cjson_ptr rooms = tavo_json_parse(roomlist);
  if (!rooms) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "t", "roomList");
  cJSON_AddItemToObject(body.get(), "roomList", rooms.release());
  return event_type_0_publish(topic_of(fmt, home_mac()).c_str(), nullptr, nullptr, tavo_json_print(body.get()).c_str(),
                              1);
}
}  // namespace

int event_roomListInfo_publish(const char* roomlist) { return room_list_publish("roominfo/%s", roomlist); }

int event_roomInfoHttp_publish(const char* roomlist) { return room_list_publish("roomInfoHttp/%s", roomlist); }

// Collects the child's queued events as strings, in queue order, while the register lock is held.
// A read that returns non-zero is skipped, and the buffer is cleared before each read so no text
// is left over from the previous event.
int event_event_persistent_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child) {
  if (parent == nullptr || child == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  cjson_ptr names(cJSON_CreateArray());
  if (!names) tavo_progress_exit("malloc failed!!!");
  if (child->event_list != nullptr) {
    std::vector<char> buf(kEventReadSize);
    const int n = getTheQueMsgNodeNumInList(child->event_list);
    for (int k = 0; k < n; ++k) {
      memset(buf.data(), 0, buf.size());
      if (readTheQueMsgLengInList(child->event_list, buf.data(), static_cast<long>(buf.size()), k) != 0) continue;
      buf.back() = '\0';
      cJSON_AddItemToArray(names.get(), cJSON_CreateString(buf.data()));
    }
  }
  const std::string topic = std::string("store4massage/event/") + child->mac;
  // Sent as this host (the parent stays the payload's `mac`): the bus seals
  // it with this host's random key, and the hub opens an envelope from this
  // host with that same key. Under the parent's MAC the hub would try the
  // parent's own key and never restore the events.
  return publish_layers(topic.c_str(), parent->mac, child->mac, child->mid, names.release(), host_mac(),
                        AES_KEY_TYPE_RANDOM, child->mac, 1);
}

// A retained copy of one device event on "device/event/<child MAC>". The payload's `mac` is the
// parent's MAC, or the home MAC when there is no parent.
int event_device_event_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child,
                               const char* event) {
  if (child == nullptr || event == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  cjson_ptr body = tavo_json_parse(event);
  if (!body) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  tavo_register_guard reg;
  const std::string topic = topic_of("device/event/%s", child->mac);
  return publish_layers(topic.c_str(), parent != nullptr ? parent->mac : home_mac(), child->mac, child->mid,
                        body.release(), host_mac(), AES_KEY_TYPE_RANDOM, child->mac, 1);
}

// Returns 0 once it has walked the list, whatever each publish returned. Entries that
// product_dev_type_isPaired reports non-zero for are skipped.
int event_syncAckHttp_send(int isRegisterList, tavo_subdev_info_list_t* list, dev_type_t devType) {
  if (!isRegisterList && list == nullptr) {
    TAVO_LOGW("dev or list is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  if (isRegisterList) {
    const tavo_host_info_t* host = product_get_host_list();
    // Each published entry is a copy of the register slot. When a list is given, `synced_index`
    // ends at the slot last published.
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (e == nullptr || product_dev_type_isPaired(e->dev_type, devType, e->mid) != 0) continue;
      tavo_subdev_list_t copy = *e;
      event_syncAckHttp_devListPush_publish(&copy, 0);
      if (list != nullptr) list->synced_index = i;
    }
    return 0;
  }
  TAVO_LOGI("will sync %d devices\n", static_cast<int>(list->subdev_count));
  // Each pass copies one entry under the list's semaphore and releases it before publishing. The
  // count and size are read again on every pass, and the loop stops at the first index past either
  // one. For example, with count 3, indexes 0 to 2 are tried and the loop ends at 3.
  for (unsigned i = 0;; ++i) {
    tavo_subdev_info_t entry{};
    sem_wait(&list->lock);
    const bool more = i < list->subdev_count && i < list->list_size;
    const bool present = more && list->list[i] != nullptr;
    if (present) entry = *list->list[i];
    sem_post(&list->lock);
    if (!more) break;
    if (!present || product_dev_type_isPaired(entry.dev_type, devType, entry.mid) != 0) continue;
    event_syncAckHttp_subdev_info_publish(&entry, 0);
    sem_wait(&list->lock);
    list->synced_index = i;
    sem_post(&list->lock);
  }
  return 0;
}
