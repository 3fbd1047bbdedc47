// Senders and handlers of the binding group: discovery of devices, the
// multicast reachability test, binding, heart-beats, the connection status
// lists, the app's login information and bus device pages, and the Bluetooth
// dialogue that gives the host its home identity, network key and Wi-Fi.
#include "tavo_handle_bind.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_cloud_app.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds.h"
#include "utils/wireless/src/tavo_wifi_manager.h"
#include "tavo_uds_pub.h"

namespace {

// Set by whoever starts a full scan, read once by the request thread.
std::atomic<int> scan_allRange{0};
// Only the request thread sends the test.
int mulcast_counter = 0;

// UBind recognises the app's own entry by this text in its mac field, then gives that entry the
// app class and the home key in place of any key it sent.
constexpr const char* kAppMac = "miniApp";
// request_handle_activation stores this value once the network key is on its way, and
// activation_pending turns false from then on.
constexpr int kActivated = 2;               // activation state once the app has the network key
constexpr uint16_t kDisServerPort = 1812;   // the discovery server named over Bluetooth
// request_handle_subDev stops adding records at this count but keeps counting the records after
// it, so its "c" member still gives the full total.
constexpr unsigned kSubDevPage = 32;        // bus devices per "subDev" page
// request_subBDev_handle reads no record at or past this index, whatever the list's count.
constexpr unsigned kSubBDevRecords = 200;   // union records a "subBList" text covers
// The delay handed to tavo_event_trig_delay once the app has been told the Wi-Fi join succeeded.
constexpr long kMatchDoneDelayMs = 3000;
constexpr long long kHomeIdMax = 99999999;  // eight digits: the made-up home MAC keeps 16 characters

// Calls into units this program does not have yet go to tavo_pending.h.

// ---- small helpers ------------------------------------------------------------

// Whether `e` is a stored entry (not a stand-in for one request). Called with
// the register locked.
bool in_register(const tavo_subdev_list_t* e) {
  // Compares pointers, not MACs: a separate object carrying a registered MAC does not count. The
  // loop stops at devCnt or the array size, whichever comes first, so a devCnt above
  // TAVO_SUBDEV_LIST_SIZE cannot index past subList.
  const tavo_host_info_t* host = product_get_host_list();
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    if (host->subList[i] == e) return true;
  }
  return false;
}

// The stored entry of exactly `mac`, without the look-up's warning (the bus
// device walks ask about every unregistered device). Register locked.
bool mac_registered(const char* mac) {
  // Unlike in_register, this matches by MAC text. The compare stops at the field's size, so a MAC
  // that fills the whole field without a terminator still compares within bounds.
  const tavo_host_info_t* host = product_get_host_list();
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    const tavo_subdev_list_t* e = host->subList[i];
    if (e != nullptr && strncmp(e->mac, mac, sizeof e->mac) == 0) return true;
  }
  return false;
}

// An empty MAC never matches, even when one of the host's own MAC strings is empty too.
bool is_host_mac(const char* mac) {
  return mac[0] != '\0' && (strcmp(mac, product_get_host_mac_str()) == 0 || strcmp(mac, product_get_mac_str()) == 0);
}

// The host has its network key but the app has not enrolled it yet.
bool activation_pending() { return product_get_activation() != kActivated && product_get_Gnetkey()[0] != '\0'; }

// Prints the object to text and passes it on with the key type; the result is request_reply_set's.
int reply(request_data_t* req, cJSON* obj, aes_key_t key) { return request_reply_set(req, tavo_json_print(obj), key); }

// Copies a text member into a fixed field when present; true when the field
// changed.
template <std::size_t N>
bool text_member(const cJSON* body, const char* key, char (&field)[N]) {
  // An absent member leaves the field as it is and reports no change; a present empty string is
  // copied like any other text.
  const char* v = tavo_json_str(body, key);
  if (v == nullptr) {
    TAVO_LOGD("'%s' key is not exist\n", key);
    return false;
  }
  // The value is first cut to the field's size in a scratch buffer. So an over-long value that
  // matches the stored text after the cut does not count as a change.
  char next[N];
  tavo_text_copy(next, v);
  if (strcmp(field, next) == 0) return false;
  tavo_text_copy(field, next);
  return true;
}

// The numbers a "UBind" may carry, checked before anything is changed.
struct bind_numbers_t {
  // Each item pointer is set only when its member was present and in range. The matching _v value
  // means something only when its pointer is non-null.
  const cJSON* lock = nullptr;
  const cJSON* scene = nullptr;
  const cJSON* devCnt = nullptr;
  const cJSON* gnetId = nullptr;
  long long lock_v = 0, scene_v = 0, devCnt_v = 0, gnetId_v = 0;
  bool id_sync = false;
};

// Every member present must be a whole number from 0 to its bound; absent members are skipped. One
// bad member fails the whole read before UBind changes anything. For example, "lock":300 is above
// UINT8_MAX, so UBind returns -1 and the entry stays as it was.
bool bind_numbers_read(const cJSON* body, bind_numbers_t* n) {
  struct {
    const char* key;
    double hi;
    const cJSON** item;
    long long* value;
  } const rules[] = {
      {"lock", UINT8_MAX, &n->lock, &n->lock_v},
      {"scene", UINT8_MAX, &n->scene, &n->scene_v},
      {"devCnt", UINT32_MAX, &n->devCnt, &n->devCnt_v},
      // The short id is the low 16 bits of whatever the app hands out.
      {"GnetID", UINT32_MAX, &n->gnetId, &n->gnetId_v},
  };
  for (const auto& r : rules) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, r.key);
    if (item == nullptr) {
      TAVO_LOGD("'%s' key is not exist\n", r.key);
      continue;
    }
    if (!tavo_json_whole(item, 0, r.hi, r.value)) {
      TAVO_LOGW("UBind packet '%s' is illegal!\n", r.key);
      return false;
    }
    *r.item = item;
  }
  const cJSON* sync = cJSON_GetObjectItemCaseSensitive(body, "idSync");
  // idSync counts only when it is the number 1. Any other value or type, or no member, leaves it
  // false.
  n->id_sync = cJSON_IsNumber(sync) && sync->valuedouble == 1;
  return true;
}

// Step 2 of a bind: a device the cloud is releasing. True when it is an old
// device that must be reset instead of answered.
bool bind_release_check(const cJSON* body, const bind_numbers_t& n, tavo_subdev_list_t* e) {
  // Applies only to an entry in SERVER_RELEASE whose body carries a devkey, and only to the UDP
  // and central-controller classes. A UDP device with the same key is reset. A central controller
  // is reset only when its short id also matches: GnetID 70000 gives 70000 & 0xFFFF = 4464. Every
  // other case unregisters the entry, frees its short id, queues the deletion of its record, and
  // lets the bind go on.
  const char* devkey = tavo_json_str(body, "devkey");
  if (e->f_register != SERVER_RELEASE || devkey == nullptr) return false;
  if (e->dev_type != DEV_TYPE_UDP && e->dev_type != DEV_TYPE_CENTCTRL) return false;
  const bool same_key = strncmp(e->key, devkey, sizeof e->key) == 0;
  if (e->dev_type == DEV_TYPE_UDP && same_key) {
    TAVO_LOGW("key paired,old devices,reset it.\n");
    subdev_udp_reset_command_send(e);
    return true;
  }
  if (e->dev_type == DEV_TYPE_CENTCTRL && same_key && n.gnetId != nullptr && e->macId == (n.gnetId_v & 0xFFFF)) {
    TAVO_LOGW("key and short id paired,old devices,reset it.\n");
    subdev_udp_reset_command_send(e);
    return true;
  }
  TAVO_LOGW("key unpaired,%s devices change to unregister!\n", e->mac);
  e->f_register = SERVER_UNREGISTER;
  release_macId(e);
  // The copy belongs to the event loop once it is queued; it is freed here only when queuing
  // fails.
  char* mac = strdup(e->mac);
  TAVO_CHECK_MALLOC(mac, sizeof e->mac);
  if (tavo_event_loop_send(TAVO_EVENT_DEV_RECORD_DELETE, mac) != 0) free(mac);
  return false;
}

// Registered devices, never below 0.
long count_less(unsigned count, unsigned minus) { return count > minus ? static_cast<long>(count - minus) : 0; }

// Adds the members that depend on the stored entry's class. Every class except the app gets
// roomId. The app gets keys and counts, plus the id lists when idSync asked for them. A central
// controller gets the home's key, location and NLU server when they are known. A UDP device gets
// only udpVer.
void bind_reply_class_members(cJSON* obj, const tavo_subdev_list_t* e, bool id_sync) {
  const tavo_host_info_t* host = product_get_host_list();
  if (e->dev_type != DEV_TYPE_MINIPRO) cJSON_AddNumberToObject(obj, "roomId", e->roomId);
  if (e->dev_type == DEV_TYPE_MINIPRO) {
    cJSON_AddStringToObject(obj, "fastconMac", fastcon_module_mac());
    cJSON_AddStringToObject(obj, "key", product_get_home_key());
    // The app's own entry is left out of the count: devCnt 1 or 0 both give 0.
    cJSON_AddNumberToObject(obj, "devCnt", static_cast<double>(count_less(host->devCnt, 1)));
    cJSON_AddStringToObject(obj, "Gnetkey", product_get_Gnetkey());
    if (id_sync) {
      cJSON* f = product_get_fastcon_Id_List();
      cJSON* b = product_get_BLE_Id_List();
      // When a getter returns null, an empty array is sent instead, so both members are present
      // whenever idSync asked for them.
      cJSON_AddItemToObject(obj, "fIdList", f != nullptr ? f : cJSON_CreateArray());
      cJSON_AddItemToObject(obj, "bIdList", b != nullptr ? b : cJSON_CreateArray());
    }
    const int match = product_get_match_status();
    // "enable":0 is added only while activation is pending and the match status is 2 or 3.
    if (activation_pending() && (match == 2 || match == 3)) cJSON_AddNumberToObject(obj, "enable", 0);
    cJSON_AddNumberToObject(obj, "mappVer", 2);
  } else if (e->dev_type == DEV_TYPE_CENTCTRL) {
    cJSON_AddStringToObject(obj, "key", product_get_home_key());
    if (product_get_Gnetkey()[0] != '\0') cJSON_AddStringToObject(obj, "Gnetkey", product_get_Gnetkey());
    else TAVO_LOGW("Gnetkey not found!\n");
    // Leaves out the app entries and one more. With devCnt 10 and minipro 2, the count sent is 10
    // - 3 = 7; any result below zero becomes 0.
    cJSON_AddNumberToObject(obj, "devCnt", static_cast<double>(count_less(host->devCnt, host->minipro + 1u)));
    if (product_get_nlu_host()[0] != '\0' && product_get_nlu_port() != 0) {
      cJSON* nlu = cJSON_AddObjectToObject(obj, "nluInfo");
      cJSON_AddStringToObject(nlu, "nluHost", product_get_nlu_host());
      cJSON_AddNumberToObject(nlu, "nluPort", product_get_nlu_port());
    } else {
      TAVO_LOGW("nlu not found!\n");
    }
    if (host->province[0] != '\0') cJSON_AddStringToObject(obj, "province", host->province);
    if (host->city[0] != '\0') cJSON_AddStringToObject(obj, "city", host->city);
    cJSON_AddNumberToObject(obj, "homeId", product_get_homeId());
    cJSON_AddNumberToObject(obj, "udpVer", 1);
  } else if (e->dev_type == DEV_TYPE_UDP) {
    cJSON_AddNumberToObject(obj, "udpVer", 1);
  }
}

// Copies `n` characters at most of a fixed field that may lack its terminator.
template <std::size_t N>
std::string field_text(const char (&field)[N], std::size_t n) {
  // Reads at most the smaller of n and the field's size. So asking for 16 characters of a field
  // holding 17 bytes stops at the first terminator or after 16 bytes.
  return std::string(field, strnlen(field, n < N ? n : N));
}

}  // namespace

// ---- discovery ------------------------------------------------------------------

int tavo_send_scan(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "scan");
  // exchange reads and clears the flag in one step. A full range set once applies to exactly one
  // scan, even when it is set again from another thread.
  cJSON_AddNumberToObject(obj.get(), "allRange", scan_allRange.exchange(0));
  return reply(req, obj.get(), AES_KEY_TYPE_DEFAULT);
}

int tavo_send_multicast_test(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "mulcastTst");
  // Post-increment: the first test carries 0, and each later test carries one more. The packet
  // goes without encryption.
  cJSON_AddNumberToObject(obj.get(), "i", mulcast_counter++);
  return reply(req, obj.get(), AES_KEY_TYPE_NONE);
}

void tavo_send_scan_allRange_set(int all) { scan_allRange = all; }

// ---- binding and heart-beats ------------------------------------------------------

int request_handle_UBind(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  // A bind needs the sender's entry to update; without one nothing is answered.
  if (entry == nullptr) return -1;
  bind_numbers_t n;
  if (!bind_numbers_read(body, &n)) return -1;
  const char* devkey = tavo_json_str(body, "devkey");
  // A cut key is another key: every answer would be sealed with it.
  if (devkey != nullptr && strlen(devkey) >= sizeof entry->key) {
    TAVO_LOGW("UBind packet 'devkey' is illegal!\n");
    return -1;
  }

  // The register stays locked until the reply is built. in_register, bind_release_check and
  // product_add_subdev_to_host all expect that lock.
  tavo_register_guard reg;
  tavo_host_info_t* host = product_get_host_list();
  const bool registered = in_register(entry);
  const bool is_app = strcmp(entry->mac, kAppMac) == 0;
  // The class is forced before any class-based step below. The online, heart-beat and reply rules
  // then treat the entry as the app.
  if (is_app) entry->dev_type = DEV_TYPE_MINIPRO;
  // A device that the release check resets gets no answer at all, and the call still returns 0.
  if (registered && !is_app && bind_release_check(body, n, entry)) return 0;

  // `updated` stands to the right of each ||, so every text_member call runs. All the members are
  // copied even after an earlier one has already changed.
  bool updated = text_member(body, "mid", entry->mid);
  updated = text_member(body, "ver", entry->ver) || updated;
  updated = text_member(body, "devkey", entry->key) || updated;
  if (n.lock != nullptr) entry->lock = static_cast<uint8_t>(n.lock_v);
  updated = text_member(body, "hid", entry->hid) || updated;
  // A bind carrying devCnt resets the current count to 0 along with the new total.
  if (n.devCnt != nullptr) {
    host->miniproCnt = static_cast<unsigned>(n.devCnt_v);
    host->miniprocurCnt = 0;
  }
  if (n.scene != nullptr && entry->scene != n.scene_v) {
    entry->scene = static_cast<uint8_t>(n.scene_v);
    updated = true;
  }
  // Only the low 16 bits of GnetID are kept, matching the compare in bind_release_check.
  if (n.gnetId != nullptr) entry->macId = static_cast<int32_t>(n.gnetId_v & 0xFFFF);

  // The class is read before product_subdev_type_adapter can change it, so the upload decision
  // uses the class the entry arrived with. Only offline UDP, power-gateway and Wi-Fi devices
  // trigger it.
  const dev_type_t was = entry->dev_type;
  bool upload_due = (was == DEV_TYPE_UDP || was == DEV_TYPE_PWRGATEWAY || was == DEV_TYPE_WIFI) && !entry->online;
  // Central controllers are not marked online here. A stored entry goes through
  // product_subdev_online_set, while a new one only has its field set, since it is not stored yet.
  if (was != DEV_TYPE_CENTCTRL) {
    if (registered) product_subdev_online_set(entry, 1, "bound");
    else entry->online = 1;
  }

  if (!is_app) {
    product_subdev_type_adapter(entry);
  } else if (strcmp(entry->key, product_get_home_key()) != 0) {
    tavo_text_copy(entry->key, product_get_home_key());
    updated = true;
  }

  const unsigned long now = static_cast<unsigned long>(tavo_get_ticks());
  // A registered central controller keeps its heart-beat time. A new one starts at
  // TAVO_HB_TICKS_NEVER, and every other class starts at the current tick.
  if (registered) {
    if (entry->dev_type != DEV_TYPE_CENTCTRL) entry->hb_ticks = now;
  } else {
    entry->hb_ticks = entry->dev_type == DEV_TYPE_CENTCTRL ? TAVO_HB_TICKS_NEVER : now;
  }

  tavo_subdev_list_t* stored = entry;
  // The entry is stored only when it is new or changed. The stored object may differ from `entry`,
  // so the reply is built from `stored`. A class of none is refused before anything is stored.
  if (!registered || updated) {
    if (entry->dev_type == DEV_TYPE_NONE) {
      TAVO_LOGW("device type is none,ignore\n");
      return -1;
    }
    stored = product_add_subdev_to_host(entry);
    if (stored == nullptr) return -1;
    // Only a newly registered UDP device has its room id pushed.
    if (!registered && stored->dev_type == DEV_TYPE_UDP) tavo_udpdev_set_roomId(stored, stored->roomId);
  }

  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "UBindok");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_str());
  cJSON_AddStringToObject(obj.get(), "mid", product_get_homeHost_mid_str());
  cJSON_AddStringToObject(obj.get(), "ver", product_get_protocol_ver());
  cJSON_AddStringToObject(obj.get(), "hid", product_get_hid());
  bind_reply_class_members(obj.get(), stored, n.id_sync);
  // The app's answer is sealed with the default key; every other device's answer uses the random
  // key.
  int rc = reply(req, obj.get(), is_app ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
  // The upload event is queued only after the reply is set, whatever the reply returned.
  if (upload_due) tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr);
  return rc;
}

int request_handle_hb(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  // Checks run in this order: cid present, entry bound (mid not empty), cid equal to the entry's
  // MAC, and RSSI, when present, a whole 32-bit number. Each failure returns -1 with no answer.
  if (entry == nullptr) return -1;
  const char* cid = tavo_json_str(body, "cid");
  if (cid == nullptr) {
    TAVO_LOGW("hb packet have not 'cid' key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (entry->mid[0] == '\0') {
    TAVO_LOGW("'%s' device may not be bound. It Rebinding required.\n", entry->mac);
    return -1;
  }
  if (strncmp(cid, entry->mac, sizeof entry->mac) != 0) {
    TAVO_LOGW("hb packet cid is err!\n");
    return -1;
  }
  const cJSON* rssi = cJSON_GetObjectItemCaseSensitive(body, "RSSI");
  long long rssi_v = 0;
  if (rssi != nullptr && !tavo_json_whole(rssi, INT32_MIN, INT32_MAX, &rssi_v)) {
    TAVO_LOGW("hb packet RSSI is err!\n");
    return -1;
  }
  // A UDP device awaiting release is sent a reset instead of "hbok", and nothing on the entry
  // changes.
  if (entry->dev_type == DEV_TYPE_UDP && entry->f_register == SERVER_RELEASE) {
    TAVO_LOGW("this device is waitting release,send the reset command and do not responese the hbok!\n");
    subdev_udp_reset_command_send(entry);
    return 0;
  }
  // RSSI and the heart-beat time are stored only after every check has passed.
  if (rssi != nullptr) entry->RSSI = static_cast<int>(rssi_v);
  entry->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());
  int rc = request_reply_set(req, R"({"t":"hbok"})", AES_KEY_TYPE_DEFAULT);
  // A UDP device without binary parameters is asked for a status check after its "hbok" reply is
  // set.
  if (entry->dev_type == DEV_TYPE_UDP && entry->binParam == nullptr) subdev_udp_statusCheck_send(entry);
  return rc;
}

// Answers any sender with the system time, sealed with the random key.
int request_handle_Utm(cJSON*, request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "resUtm");
  cJSON_AddStringToObject(obj.get(), "time", product_get_systime());
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// ---- connection status ------------------------------------------------------------

namespace {

// The class of the union linking list record of `mac`, read under the list's
// lock; false when there is none.
bool union_record_class(const char* mac, dev_type_t* out) {
  // Returns the class of the first record with this MAC. The list's lock is released on return,
  // before the caller removes the record.
  tavo_subdev_info_list_t* list = product_get_host_list()->subLinkingList;
  if (list == nullptr) return false;
  tavo_sem_guard guard(&list->lock);
  for (unsigned i = 0; i < list->subdev_count; ++i) {
    if (list->list[i] != nullptr && strncmp(list->list[i]->mac, mac, sizeof list->list[i]->mac) == 0) {
      *out = list->list[i]->dev_type;
      return true;
    }
  }
  return false;
}

// The app, none, UDP, Wi-Fi and gateway classes are left out of both connect lists; every other
// class is listed.
bool listed_in_connect(const tavo_subdev_list_t* e) {
  switch (e->dev_type) {
    case DEV_TYPE_MINIPRO:
    case DEV_TYPE_NONE:
    case DEV_TYPE_UDP:
    case DEV_TYPE_WIFI:
    case DEV_TYPE_GATEWAY:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Both arrays must be present before anything changes. Offline names mark their registered devices
// offline and drop their linking records; online names mark only registered devices online.
// Non-string items are skipped. The reply then lists the register's devices by state and publishes
// the change after the reply is set.
int request_handle_connect(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const cJSON* offline = cJSON_GetObjectItemCaseSensitive(body, "offlineSub");
  if (!cJSON_IsArray(offline)) {
    TAVO_LOGW("connect packet have not 'joffline' key, or cjson type is err!\n");
    return -1;
  }
  const cJSON* online = cJSON_GetObjectItemCaseSensitive(body, "onlineSub");
  if (!cJSON_IsArray(online)) {
    TAVO_LOGW("connect packet have not 'jonline' key, or cjson type is err!\n");
    return -1;
  }
  tavo_register_guard reg;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, offline) {
    if (!cJSON_IsString(item)) continue;
    if (tavo_subdev_list_t* e = product_get_subdev_form_host(item->valuestring)) {
      product_subdev_online_set(e, 0, "connect");
    }
    dev_type_t cls = DEV_TYPE_NONE;
    // union_record_class has already released the list lock here, so the removal runs without this
    // unit holding it.
    if (union_record_class(item->valuestring, &cls)) {
      if (tavo_linkinglist_dev_remove(item->valuestring, cls) == 0) TAVO_LOGI("delete success\n");
      else TAVO_LOGW("delete failure\n");
    }
  }
  cJSON_ArrayForEach(item, online) {
    if (!cJSON_IsString(item)) continue;
    tavo_subdev_list_t* e = product_get_subdev_form_host(item->valuestring);
    if (e == nullptr) continue;
    product_subdev_online_set(e, 1, "connect");
    product_linkinglist_linedev_online(e->mac, e->dev_type);
  }

  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "connect");
  cJSON_AddNumberToObject(obj.get(), "online", 1);
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  cJSON* on = cJSON_AddArrayToObject(obj.get(), "onlineSub");
  cJSON* off = cJSON_AddArrayToObject(obj.get(), "offlineSub");
  const tavo_host_info_t* host = product_get_host_list();
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    const tavo_subdev_list_t* e = host->subList[i];
    if (e == nullptr || !listed_in_connect(e)) continue;
    // The host's own entry is skipped in the register walk and added to the online list explicitly
    // just below.
    if (is_host_mac(e->mac)) {
      TAVO_LOGW("'%s' is the host's own mac, skip it!\n", e->mac);
      continue;
    }
    cJSON_AddItemToArray(e->online ? on : off, cJSON_CreateString(e->mac));
  }
  // The host always reports itself online, whatever its own entry says.
  cJSON_AddItemToArray(on, cJSON_CreateString(product_get_host_mac_text().c_str()));
  int rc = reply(req, obj.get(), AES_KEY_TYPE_DEFAULT);
  event_host_onlinesub_publish();
  return rc;
}

// ---- the app's pages and login information -----------------------------------------

int request_handle_subDev(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  // Every one of mac, cid and t must be present, and i must be a whole number up to UINT32_MAX, or
  // nothing is answered.
  long long start = 0;
  if (tavo_json_str(body, "mac") == nullptr || tavo_json_str(body, "cid") == nullptr ||
      tavo_json_str(body, "t") == nullptr ||
      !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "i"), 0, UINT32_MAX, &start)) {
    TAVO_LOGW("parameters invalid!\n");
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "subList");
  cJSON* list = cJSON_CreateArray();
  // Paging example: with 40 unregistered records and i 0, 32 are listed with "i":32 and "c":40. A
  // second request with i 32 lists 8 with "i":40. A start past the total lists none and sends back
  // the start.
  unsigned long long unregistered = 0;
  unsigned long long next = static_cast<unsigned long long>(start);
  {
    tavo_register_guard reg;
    tavo_subdev_info_list_t* linking = product_get_host_list()->subLinkingList;
    if (linking != nullptr) {
      tavo_sem_guard guard(&linking->lock);
      unsigned collected = 0;
      for (unsigned i = 0; i < linking->subdev_count; ++i) {
        const tavo_subdev_info_t* r = linking->list[i];
        // mac_registered walks the register, so the register lock taken above must be held first,
        // and then the list's lock.
        if (r == nullptr || mac_registered(r->mac)) continue;
        if (unregistered++ < static_cast<unsigned long long>(start)) continue;
        if (collected == kSubDevPage) continue;  // still counted
        cJSON* o = cJSON_CreateObject();
        // The MAC is cut to 16 characters and the mid to 15, whatever the field sizes.
        cJSON_AddStringToObject(o, "mac", field_text(r->mac, 16).c_str());
        cJSON_AddNumberToObject(o, "on", r->online);
        cJSON_AddStringToObject(o, "mid", field_text(r->mid, 15).c_str());
        cJSON_AddItemToArray(list, o);
        if (++collected == kSubDevPage) TAVO_LOGI("devices insert %u devices!\n", kSubDevPage);
        next = unregistered;
      }
    }
  }
  cJSON_AddNumberToObject(obj.get(), "i", static_cast<double>(next));
  cJSON_AddNumberToObject(obj.get(), "c", static_cast<double>(unregistered));
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  cJSON_AddStringToObject(obj.get(), "tcid", "0");
  cJSON_AddStringToObject(obj.get(), "cid", product_get_mac_str());
  cJSON_AddItemToObject(obj.get(), "list", list);
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// An unregistered entry gets "r":404 and an empty loginInfo. Each known name adds its value. The
// first unknown name, or a non-string item read as an empty name, sets "r":406 and stops, keeping
// the members already added.
int request_handle_getLoginInfo(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr) return -1;
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(body, "loginInfo");
  if (names == nullptr) {
    TAVO_LOGW("json_login is NULL\n");
    return -1;
  }
  if (!cJSON_IsArray(names)) {
    TAVO_LOGW("getLoginInfo type isn't cjson_array\n");
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "loginInfoRes");
  cJSON* r = cJSON_AddNumberToObject(obj.get(), "r", 200);
  cJSON* info = cJSON_AddObjectToObject(obj.get(), "loginInfo");
  tavo_register_guard reg;
  if (entry->f_register != SERVER_REGISTERED) {
    TAVO_LOGW("dev_list is not register \n");
    cJSON_SetNumberValue(r, 404);
    return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
  }
  const cJSON* name = nullptr;
  cJSON_ArrayForEach(name, names) {
    const char* n = cJSON_IsString(name) ? name->valuestring : "";
    if (strcmp(n, "mqttUser") == 0) {
      cJSON_AddStringToObject(info, n, product_get_mqttuser());
    } else if (strcmp(n, "mqttPsw") == 0) {
      cJSON_AddStringToObject(info, n, product_get_mqttpsw());
    } else if (strcmp(n, "redisPsw") == 0) {
      cJSON_AddStringToObject(info, n, product_get_redispsw());
    } else if (strcmp(n, "mqttPort") == 0) {
      cJSON_AddNumberToObject(info, n, 1883);
    } else if (strcmp(n, "GnetID") == 0) {
      // An id below 1 is none: one is handed out first. With every id taken
      // there is nothing true to tell, so the member is left out.
      if (entry->macId < 1 && assign_macId(entry) != 1) continue;
      cJSON_AddNumberToObject(info, n, entry->macId);
    } else {
      TAVO_LOGW("option invalid\n");
      cJSON_SetNumberValue(r, 406);
      break;
    }
  }
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Acts only while activation is pending. A failed send leaves the state as it is, so the app can
// ask again.
int request_handle_activation(cJSON*, request_data_t*, tavo_subdev_list_t*) {
  if (!activation_pending()) {
    TAVO_LOGW("host isn't need to activated!\n");
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "activationRes");
  cJSON_AddStringToObject(obj.get(), "Gnetkey", product_get_Gnetkey());
  // The answer goes by the app's resend channel, not the reply path. The host
  // counts as enrolled only once the key is on its way: otherwise the app
  // could never ask again.
  if (miniApp_retry_response_send(nullptr, tavo_json_print(obj.get()).c_str()) != 0) return -1;
  // The result is whatever storing the activation state returns.
  return product_set_activation(kActivated, 1);
}

// ---- the Bluetooth dialogue --------------------------------------------------------

int request_bind_handle(cJSON*, request_data_t* req, tavo_subdev_list_t*) {
  // The device count comes from the union linking list under its lock, and is 0 when there is no
  // list. The reply is sealed with the default key.
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "blekey");
  cJSON_AddStringToObject(obj.get(), "key", product_get_random_key());
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_text().c_str());
  cJSON_AddNumberToObject(obj.get(), "IsCP", 1);
  unsigned count = 0;
  if (tavo_subdev_info_list_t* linking = product_get_host_list()->subLinkingList) {
    tavo_sem_guard guard(&linking->lock);
    count = linking->subdev_count;
  }
  cJSON_AddNumberToObject(obj.get(), "subCnt", count);
  cJSON_AddNumberToObject(obj.get(), "Gnet", 2);
  return reply(req, obj.get(), AES_KEY_TYPE_DEFAULT);
}

// Records run from index i up to 200 or the list's count, whichever is lower, joined as mac|mid
// with '#' between them. Null slots are skipped. An i at or past the end gives an empty text, and
// the reply's "i" is always 0.
int request_subBDev_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  long long start = 0;
  if (!tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "i"), 0, UINT32_MAX, &start)) {
    TAVO_LOGW("subBDev packet 'i' is invalid!\n");
    return -1;
  }
  std::string text;
  if (tavo_subdev_info_list_t* linking = product_get_host_list()->subLinkingList) {
    tavo_sem_guard guard(&linking->lock);
    const unsigned end = linking->subdev_count < kSubBDevRecords ? linking->subdev_count : kSubBDevRecords;
    for (unsigned long long i = static_cast<unsigned long long>(start); i < end; ++i) {
      const tavo_subdev_info_t* r = linking->list[i];
      if (r == nullptr) continue;
      if (!text.empty()) text += '#';
      text += field_text(r->mac, 16) + "|" + field_text(r->mid, 15);
    }
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "subBList");
  cJSON_AddNumberToObject(obj.get(), "i", 0);
  cJSON_AddStringToObject(obj.get(), "list", text.c_str());
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Every check passes before anything is stored; an invalid package returns 0 with no answer. The
// key goes to the host record, the product and the AT queue, and the id, SSID and password are
// saved. Then the Wi-Fi join is started, before "GnetOK" is built.
int request_GnetDev_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const tavo_host_info_t* host = product_get_host_list();
  long long id = 0;
  const char* key = tavo_json_str(body, "GnetKey");
  const char* ssid = tavo_json_str(body, "ssid");
  const char* psw = tavo_json_str(body, "psw");
  const char* dis = tavo_json_str(body, "host");
  // Every text must fit where it is kept: a cut network key, SSID, password
  // or server name is a different one, and the host would be lost to the
  // home until it is paired again. The id is kept as a 32-bit parameter.
  if (!tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "GnetID"), 0, INT32_MAX, &id) || key == nullptr ||
      !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(body, "BleinfoSend")) || ssid == nullptr || psw == nullptr ||
      dis == nullptr || key[0] == '\0' || strlen(key) >= sizeof host->Gnetkey || strlen(ssid) >= sizeof host->ssid ||
      strlen(psw) >= sizeof host->wifiPsw || dis[0] == '\0' || strlen(dis) >= sizeof tavo_dev_info.dishost) {
    TAVO_LOGW("package is invalid!\n");
    return 0;
  }
  product_set_host_info_gnetkey(key);
  product_set_Gnetkey(key);
  at_setinfo_msg_add_queue(key);
  // Cutting is exact here, since the check above allows no id above INT32_MAX.
  const int32_t gnet_id = static_cast<int32_t>(id);
  product_set_host_info_GnetID(static_cast<unsigned>(gnet_id));
  tavo_info_save("GnetID", &gnet_id, sizeof gnet_id, TYPE_NUMBER);
  product_set_host_info_ssid(ssid);
  tavo_info_save("ssid", ssid, 0, TYPE_STRING);
  product_set_host_info_wifiPsw(psw);
  tavo_info_save("wifiPsw", psw, 0, TYPE_STRING);
  product_set_dis_server_info(dis, kDisServerPort);
  tavo_wifi_on();
  wifi_connect(ssid, psw);
  tavo_wifi_connect_confirm();

  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "GnetOK");
  cJSON_AddNumberToObject(obj.get(), "GNetID", gnet_id);
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_text().c_str());
  cJSON_AddStringToObject(obj.get(), "mid", product_get_mid_str());
  cJSON_AddStringToObject(obj.get(), "ver", product_get_protocol_ver());
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Only logs the body: no state changes and no answer.
int request_bleCheck_handle(cJSON* body, request_data_t*, tavo_subdev_list_t*) {
  TAVO_LOGI("bleCheck: %s\n", tavo_json_print(body).c_str());
  return 0;
}

// With both homeMac and homeKey non-empty, the host joins that home. Otherwise, including when
// only one of them is given, it makes a home of its own: a MAC built from homeId and a random key.
// The key must be empty or exactly as long as the field allows.
int request_homeBind_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const char* t = tavo_json_str(body, "t");
  const char* home_mac = tavo_json_str(body, "homeMac");
  const char* home_key = tavo_json_str(body, "homeKey");
  long long home_id = 0;
  // The made-up home MAC has room for eight digits of the id; a joined
  // home's MAC and key must fit their fields whole (a key is 16 characters).
  if (t == nullptr || strcmp(t, "homeBind") != 0 || home_mac == nullptr || home_key == nullptr ||
      !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "homeId"), 0, kHomeIdMax, &home_id) ||
      strlen(home_mac) >= sizeof tavo_dev_info.home_mac_str ||
      (home_key[0] != '\0' && strlen(home_key) != sizeof tavo_dev_info.home_key - 1)) {
    TAVO_LOGW("data illegal!\n");
    return -1;
  }
  const cJSON* active = cJSON_GetObjectItemCaseSensitive(body, "isActive");
  long long active_v = 0;
  // isActive is checked only when it is a number; a member of any other type is ignored.
  if (active != nullptr && cJSON_IsNumber(active) && !tavo_json_whole(active, INT32_MIN, INT32_MAX, &active_v)) {
    TAVO_LOGW("data illegal!\n");
    return -1;
  }
  if (home_mac[0] != '\0' && home_key[0] != '\0') {
    TAVO_LOGI("it's not first host refister\n");
    product_set_mac_str(home_mac);
    product_set_home_key(home_key);
  } else {
    TAVO_LOGI("first host register\n");
    char made[sizeof tavo_dev_info.home_mac_str];
    // %08lld pads the id with zeros to eight digits, so homeId 42 ends the MAC in "00000042".
    snprintf(made, sizeof made, "001AB604%08lld", home_id);
    product_set_home_key(product_get_random_key());
    product_set_mac_str(made);
  }
  product_set_homeId(static_cast<int>(home_id));
  // The domain is optional; when present, it is stored, saved and published.
  if (const char* domain = tavo_json_str(body, "domain")) {
    product_set_host_info_domain(domain);
    tavo_info_save("domain", domain, 0, TYPE_STRING);
    event_parameter_publish("domain", domain, 0);
  }
  if (cJSON_IsNumber(active)) product_set_active_status(static_cast<int>(active_v));

  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "homeBindOk");
  // The reply reads the values back after they were set, so it reports what the host kept.
  cJSON_AddStringToObject(obj.get(), "homeMac", product_get_mac_str());
  cJSON_AddStringToObject(obj.get(), "homeKey", product_get_home_key());
  cJSON_AddStringToObject(obj.get(), "homeMid", product_get_homeHost_mid_str());
  return reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int tavo_send_bleinfo(request_data_t* req, tavo_subdev_list_t*) {
  // The Wi-Fi outcome arrives as an integer carried in the request's ctx pointer. Only
  // TAVO_BLEINFO_WIFI_CONNECTED counts as joined and sends "wificon":1; anything else sends -1.
  const bool connected = reinterpret_cast<intptr_t>(req->ctx) == TAVO_BLEINFO_WIFI_CONNECTED;
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "bleinfo");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_text().c_str());
  cJSON_AddStringToObject(obj.get(), "mid", product_get_mid_str());
  cJSON_AddStringToObject(obj.get(), "ver", product_get_protocol_ver());
  cJSON_AddNumberToObject(obj.get(), "wificon", connected ? 1 : -1);
  int rc = reply(req, obj.get(), AES_KEY_TYPE_RANDOM);
  // Pairing completes a little after the app has heard of the join.
  if (connected) tavo_event_trig_delay(kMatchDoneDelayMs);
  return rc;
}
