// The event hub's output side: every event the host publishes on the local
// bus about its devices, rooms and itself (see tavo_uds_pub.h). Each event is
// a body wrapped in the payload layer {mac, sub, mid, plaintext} and the bus
// envelope; the bus only queues, so publishing never waits for the broker and
// may happen with the register locked.
#include "tavo_uds_pub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace {

// ---- the layers ---------------------------------------------------------------

constexpr const char* kEnergyCols[] = {"PVGenedPwt", "PSSGoCPwt", "PVPwtGen", "PSSPwtGen", "PSSPwtCons",
                                       "QuantityElectricity"};
constexpr std::size_t kEventReadSize = 5120;

const char* host_mac() { return product_get_host_mac_str(); }
const char* home_mac() { return product_get_mac_str(); }
const char* host_mid() { return product_get_mid_str(); }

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

std::string topic_of(const char* fmt, const char* a, const char* b = nullptr) {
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

// ---- device status and commands -----------------------------------------------

// The status columns of a record's status text: "opt"/"p" when it has "opt",
// else "cols"/"dat" (of the "jsonStatus" object inside it when present).
bool status_body(const tavo_subdev_list_t* e, cJSON* body) {
  if (e->data == nullptr) {
    TAVO_LOGW("'%s' dev_info->data is NULL!\n", e->mac);
    return false;
  }
  cjson_ptr status = tavo_json_parse(e->data);
  if (!status) {
    TAVO_LOGW("create json failed\n");
    return false;
  }
  const cJSON* src = cJSON_GetObjectItemCaseSensitive(status.get(), "jsonStatus");
  if (src == nullptr) src = status.get();
  const bool opt = cJSON_GetObjectItemCaseSensitive(src, "opt") != nullptr;
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(src, opt ? "opt" : "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(src, opt ? "p" : "dat");
  cJSON_AddItemToObject(body, "cols", cols != nullptr ? cJSON_Duplicate(cols, 1) : cJSON_CreateArray());
  cJSON_AddItemToObject(body, "dat", dat != nullptr ? cJSON_Duplicate(dat, 1) : cJSON_CreateArray());
  cJSON_AddNumberToObject(body, "r", 200);
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddStringToObject(body, "mid", e->mid);
  cJSON_AddStringToObject(body, "mac", e->mac);
  return true;
}

// The pairs of a record's {"opt","p"} status whose column is an energy value.
bool energy_body(const tavo_subdev_list_t* e, cJSON* body) {
  cjson_ptr status = tavo_json_parse(e->data);
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status.get(), "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    TAVO_LOGW("opt or  p json is NULL\n");
    return false;
  }
  cJSON* cols = cJSON_CreateArray();
  cJSON* dat = cJSON_CreateArray();
  int kept = 0;
  const cJSON* v = p->child;
  for (const cJSON* o = opt->child; o != nullptr && v != nullptr; o = o->next, v = v->next) {
    if (!cJSON_IsString(o) || !(cJSON_IsString(v) || cJSON_IsNumber(v))) continue;
    for (const char* name : kEnergyCols) {
      if (strcmp(o->valuestring, name) != 0) continue;
      cJSON_AddItemToArray(cols, cJSON_CreateString(name));
      cJSON_AddItemToArray(dat, cJSON_Duplicate(v, 0));
      ++kept;
      break;
    }
  }
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cols);
  cJSON_AddItemToObject(body, "dat", dat);
  return kept > 0;
}

bool opt_body(const tavo_subdev_list_t* e, cJSON* body) {
  cjson_ptr status = tavo_json_parse(e->data);
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status.get(), "p");
  if (opt == nullptr || p == nullptr) {
    TAVO_LOGW("opt or  p json is NULL\n");
    return false;
  }
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(body, "dat", cJSON_Duplicate(p, 1));
  return true;
}

int dev_ctrl_encrypted(const tavo_subdev_list_t* e, const std::string& topic) {
  if (e->binCmd == nullptr) {
    TAVO_LOGW("dev_info->binCmd is NULL!\n");
    return -1;
  }
  cjson_ptr cmd = tavo_json_parse(e->binCmd);
  if (!cmd) {
    TAVO_LOGW("plaintext_json parse is fail!\n");
    return -1;
  }
  std::string text = tavo_json_print(cmd.get());
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()) + 1);
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(e->key, buf.data(), &size) != 0) {
    TAVO_LOGW("'%s' command not encrypted\n", e->mac);
    return -1;
  }
  return publish_pack(topic.c_str(), host_mac(), AES_KEY_TYPE_NONE, e->mac,
                      std::string(buf.data(), static_cast<std::size_t>(size)), 0);
}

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

// ---- the publishers ---------------------------------------------------------------

int event_host_publish(const char* cols, const char* dat_str, int dat_int) {
  if (cols == nullptr) {
    TAVO_LOGW("cols is null\n");
    return -1;
  }
  return event_type_1_publish("/host", cols, dat_str, dat_int, nullptr);
}

int event_host_reset_publish() { return event_type_1_publish("/key", "key", "reset", 0, nullptr); }

int event_parameter_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/parameter", cols, dat_str, dat_int, nullptr);
}

int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/subDevList", cols, dat_str, dat_int, nullptr);
}

int uds_subdev_status_check_publish(int devtype, const char* cols, const char* submac) {
  if (cols == nullptr) {
    TAVO_LOGW("cols is null\n");
    return -1;
  }
  const char* topic = nullptr;
  switch (devtype) {
    case DEV_TYPE_CAN:
      topic = "can/check";
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      topic = "485/check";
      break;
    case DEV_TYPE_FASTCON:
      topic = "fastcon/check";
      break;
    case DEV_TYPE_OPGATEWAY:
      topic = "opGateway/check";
      break;
    case DEV_TYPE_OPDEV:
      topic = "opDevices/check";
      break;
    default:
      return 0;  // no bus process serves the others
  }
  const std::string c = "[" + tavo_json_print(cjson_ptr(cJSON_CreateString(cols)).get()) + "]";
  return event_type_1_publish(topic, c.c_str(), "[1]", 0, submac);
}

int event_sub_devinfo_publish(const tavo_subdev_list_t* record, int isnewly) {
  return event_type_7_publish(nullptr, record, isnewly, nullptr, 1);
}

int event_pub_http_devinfo_publish(const tavo_subdev_list_t* record, int isnewly) {
  if (record == nullptr) return event_type_7_publish(nullptr, nullptr, isnewly, nullptr, 1);
  tavo_register_guard reg;
  return event_type_7_publish(nullptr, record, isnewly, topic_of("devInfoHttp/%s/%s", home_mac(), record->mac).c_str(), 1);
}

int event_subsub_devinfo_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child) {
  if (child == nullptr) return event_type_7_publish(parent, nullptr, 0, nullptr, 1);
  tavo_register_guard reg;
  return event_type_7_publish(parent, child, 0, topic_of("devInfoHttp/%s/%s", home_mac(), child->mac).c_str(), 1);
}

int event_virtual_devinfo_publish(const tavo_subdev_list_t* record) {
  return event_type_7_publish(nullptr, record, 1, nullptr, 0);
}

int event_syncAckHttp_devListPush_publish(const tavo_subdev_list_t* record, int /*isnewly*/) {
  if (record == nullptr) {
    TAVO_LOGW("subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  return event_type_7_publish(nullptr, record, 0, topic_of("syncAckHttp/%s", record->mac).c_str(), 0);
}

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

int event_sub_subdev_status_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child) {
  if (parent == nullptr || child == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  cjson_ptr body = tavo_json_parse(child->data);
  if (!body) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  return publish_layers("lock/status", parent->mac, child->mac, child->mid, body.release(), parent->mac,
                        AES_KEY_TYPE_RANDOM, "", 0);
}

int event_scene_rsp_reqId_publish(const tavo_subdev_list_t* record, const char* reqId, int isfail) {
  if (reqId == nullptr) {
    TAVO_LOGW("Haven't reqId\n");
    return -1;
  }
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "reqId", reqId);
  cJSON_AddNumberToObject(body.get(), "r", isfail ? 500 : 200);
  return event_type_0_publish("scene/resp", nullptr, record, tavo_json_print(body.get()).c_str(), 0);
}

int event_scene_rsp_publish(const tavo_subdev_list_t* record, int isfail) {
  if (record == nullptr) {
    TAVO_LOGW("Haven't reqId\n");
    return -1;
  }
  tavo_register_guard reg;
  cjson_ptr cmd = tavo_json_parse(record->binCmd);
  return event_scene_rsp_reqId_publish(record, tavo_json_str(cmd.get(), "reqId"), isfail);
}

int event_update_roomId_publish(const cJSON* json) {
  if (json == nullptr) {
    TAVO_LOGW("topic or plaintext is null\n");
    return -1;
  }
  return event_type_0_publish("/updateRoomId", nullptr, nullptr, tavo_json_print(json).c_str(), 0);
}

int event_failDevHttp_publish(int kind, const char* requestId) {
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "t", "CheckRes");
  cJSON* online = cJSON_CreateArray();
  cJSON* offline = cJSON_CreateArray();
  {
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (!counted_device(e)) continue;
      cJSON_AddItemToArray(e->online ? online : offline, cJSON_CreateString(e->mac));
    }
  }
  if (kind != 0) {
    cJSON_Delete(online);
    cJSON_AddItemToObject(body.get(), "failDev", offline);
  } else {
    cJSON_AddItemToObject(body.get(), "online", online);
    cJSON_AddItemToObject(body.get(), "offline", offline);
  }
  cJSON_AddStringToObject(body.get(), "requestId", requestId != nullptr ? requestId : "");
  return event_type_0_publish("checkDevAckHttp", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int event_activationResHttp_send(const char* gnetKey, int r) {
  cjson_ptr body(new_object());
  if (gnetKey != nullptr) {
    cJSON_AddStringToObject(body.get(), "t", "activationResHttp");
    cJSON_AddStringToObject(body.get(), "GnetKey", gnetKey);
    cJSON_AddNumberToObject(body.get(), "r", r);
  } else if (r != -1) {
    cJSON_AddStringToObject(body.get(), "t", "activationPush");
    cJSON_AddNumberToObject(body.get(), "r", r);
  }
  return event_type_0_publish("activationResHttp", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int event_soUpdateRes_publish(int res) {
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "r", res);
  return event_type_0_publish("soUpdateRes", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int publish_cbackup_restart_event() {
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "t", "appInfo");
  if (publish_cbackup_restart_event(body.get()) != 0) return -1;
  return event_type_0_publish("/appInsInfo", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 1);
}

int publish_groupCtrl_event(const char* cmd) { return event_type_0_publish("/GroupCtrl", nullptr, nullptr, cmd, 0); }

int cloud_backup_result(int r, const char* fileId) {
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "r", r);
  cJSON_AddStringToObject(body.get(), "fileId", fileId != nullptr ? fileId : "");
  cJSON_AddStringToObject(body.get(), "t", "cloudReplaceRes");
  return event_type_0_publish("restore/cloud/result", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int event_switch_bind_publish(const cJSON* json) {
  if (json == nullptr) {
    TAVO_LOGW("topic or plaintext is null\n");
    return -1;
  }
  return event_type_0_publish("switchBindRes", nullptr, nullptr, tavo_json_print(json).c_str(), 0);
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

int event_host_onlinesub_publish() {
  std::string joined;
  {
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (!counted_device(e) || !e->online) continue;
      if (!joined.empty()) joined += '|';
      joined += e->mac;
    }
  }
  cJSON* body = cJSON_CreateString(joined.c_str());
  if (body == nullptr) tavo_progress_exit("malloc failed!!!");
  return publish_layers("/onlineSub", home_mac(), "", host_mid(), body, host_mac(), AES_KEY_TYPE_RANDOM, "", 0);
}

int even_dev_ctrl_publish(void* ctx, uds_pub_type_t pub_type) {
  if (ctx == nullptr) return -1;
  cjson_ptr body;
  std::string topic;
  const tavo_subdev_list_t* e = nullptr;
  int retain = 0;
  tavo_register_guard reg;
  switch (pub_type) {
    case UDS_TYPE_STATUS:
    case UDS_TYPE_CALCULATIONSTATUS:
    case UDS_TYPE_STATUS_MQTT: {
      e = static_cast<const tavo_subdev_list_t*>(ctx);
      body.reset(new_object());
      bool ok = pub_type == UDS_TYPE_STATUS             ? status_body(e, body.get())
                : pub_type == UDS_TYPE_CALCULATIONSTATUS ? (e->data != nullptr && energy_body(e, body.get()))
                                                         : (e->data != nullptr && opt_body(e, body.get()));
      if (!ok) return -1;
      if (pub_type == UDS_TYPE_CALCULATIONSTATUS) {
        topic = topic_of("calculationstatus/%s", e->mac);
      } else if (pub_type == UDS_TYPE_STATUS_MQTT && e->dev_type == DEV_TYPE_HOST && strcmp(e->mac, home_mac()) == 0) {
        topic = topic_of("/jsonStatus/%s", home_mac());
      } else {
        topic = topic_of("/jsonStatus/%s/%s", home_mac(), e->mac);
      }
      break;
    }
    case UDS_TYPE_CTRL:
      e = static_cast<const tavo_subdev_list_t*>(ctx);
      return dev_ctrl_encrypted(e, topic_of("/jsonRequest/%s/%s", home_mac(), e->mac));
    case UDS_TYPE_DELETEDEVINFO: {
      char* text = static_cast<char*>(ctx);
      topic = topic_of("/%s/%s", "/notice", text);
      free(text);
      body.reset(new_object());
      break;
    }
    case UDS_TYPE_TIMER_BROACSAST:
    case UDS_TYPE_TIMERINFO:
      body = tavo_json_parse(static_cast<const char*>(ctx));
      if (!body) {
        if (pub_type == UDS_TYPE_TIMER_BROACSAST) TAVO_LOGW("the broadcast text cjson parse fail!!!!!!!!!!!!!\n");
        else TAVO_LOGW("create json failed\n");
        return -1;
      }
      topic = topic_of(pub_type == UDS_TYPE_TIMERINFO ? "TimerInfo/%s" : "TimerBroadcast/%s", home_mac());
      retain = pub_type == UDS_TYPE_TIMERINFO ? 1 : 0;
      break;
    default:
      TAVO_LOGW("unknown publication kind %d\n", static_cast<int>(pub_type));
      return -1;
  }
  const char* rec_mac = e != nullptr ? e->mac : "";
  // A device's status goes out as this host (i 0, tcid the device): that is
  // how the hub knows its own status when it reads it back (tavo_uds.cpp),
  // and leaves it alone instead of storing and publishing it again.
  const char* cid = e != nullptr && strcmp(e->mac, home_mac()) == 0 ? home_mac() : host_mac();
  if (topic.rfind("/jsonStatus", 0) == 0 || topic.rfind("/jsonRequest", 0) == 0) {
    return publish_pack(topic.c_str(), cid, AES_KEY_TYPE_RANDOM, rec_mac, tavo_json_print(body.get()), retain);
  }
  return publish_layers(topic.c_str(), home_mac(), rec_mac, e != nullptr ? e->mid : "", body.release(), cid,
                        AES_KEY_TYPE_RANDOM, rec_mac, retain);
}

int event_syncAckHttp_send(int isRegisterList, tavo_subdev_info_list_t* list, dev_type_t devType) {
  if (!isRegisterList && list == nullptr) {
    TAVO_LOGW("dev or list is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  if (isRegisterList) {
    const tavo_host_info_t* host = product_get_host_list();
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

int hostInfo_response_publish() {
  char so_ver[16] = "V1.00.16";
  char found[16] = "";
  if (plugin_host_so_version(found, sizeof found) == 0 && found[0] != '\0') tavo_text_copy(so_ver, found);
  int can = 0;
  int unit = 0;
  {
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (e == nullptr || !e->online) continue;
      if (e->dev_type == DEV_TYPE_CAN) can = 1;
      // Type 14 devices sit on the RS-485 bus as well.
      if (e->dev_type == DEV_TYPE_485 || e->dev_type == DEV_TYPE_MJGATEWAY) unit = 1;
    }
  }
  long minutes = host_run_minutes();
  if (minutes < 1) minutes = 1;
  char run_time[64];
  snprintf(run_time, sizeof run_time, "%ld天%ld时%ld分", minutes / 1440, minutes / 60 % 24, minutes % 60);
  char ver[8];
  snprintf(ver, sizeof ver, "V%.4s", product_get_hidver());
  const char* ip = product_get_LwIP_ip();

  cjson_ptr cols(cJSON_CreateArray());
  cjson_ptr dat(cJSON_CreateArray());
  if (!cols || !dat) tavo_progress_exit("malloc failed!!!");
  auto add_text = [&](const char* name, const char* value) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateString(value));
  };
  auto add_flag = [&](const char* name, int value) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(value));
  };
  add_text("devMap", "HC-KR07");
  add_text("devModel", "HC-KR07");
  // The address is kept without the line end the interface tool printed,
  // so it goes out whole.
  add_text("ipv4", ip != nullptr ? ip : "");
  add_text("ver", ver);
  add_text("soVer", so_ver);
  add_flag("can", can);
  add_flag("485", unit);
  add_flag("net", mqtt_connect_state == 2 ? 1 : 0);
  add_flag("systemStatus", 1);
  add_text("runTime", run_time);
  return event_type_1_publish("host/info/resp", tavo_json_print(cols.get()).c_str(),
                              tavo_json_print(dat.get()).c_str(), 0, nullptr);
}

int evn_host_match_status_sync() {
  return event_host_publish("matching", product_get_match_status() != 0 ? "matched" : "unmatch", 0);
}

int event_availability_publish(const tavo_subdev_list_t* entry, const char* reason) {
  if (entry == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "online", entry->online ? 1 : 0);
  cJSON_AddStringToObject(body.get(), "reason", reason != nullptr ? reason : "");
  // A device that went on-line without a packet of its own taken in (a bus
  // report, a binding) was heard of just now.
  time_t seen = entry->last_seen;
  if (seen == 0 && entry->online) seen = time(nullptr);
  cJSON_AddNumberToObject(body.get(), "last_seen", static_cast<double>(seen));
  const std::string topic = topic_of("/availability/%s/%s", home_mac(), entry->mac);
  return event_type_0_publish(topic.c_str(), nullptr, entry, tavo_json_print(body.get()).c_str(), 1);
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
