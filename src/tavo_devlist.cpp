#include "tavo_devlist.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_text.h"
#include "tavo_info.h"
#include "tavo_init.h"

namespace {

// The register's start state: empty, with the host's model id.
constexpr tavo_host_info_t initial_host_info() {
  tavo_host_info_t h{};
  constexpr char kHostMid[] = "70503";
  for (std::size_t i = 0; i < sizeof kHostMid; i++) h.mid[i] = kHostMid[i];
  return h;
}

}  // namespace

constinit tavo_host_info_t host_info = initial_host_info();

namespace {

// The firmware text the register keeps for bus devices it updates, and the
// one given to bus devices announced on a linking list.
constexpr const char* kBusUpdateHid = TAVO_IMAGE_NAME;
constexpr const char* kBusDeviceHid = "7401938265510+QMR22C6V1.0.bin";
constexpr const char* kBusDeviceVer = "V3.2.MF";
constexpr const char* kBusDeviceVender = "1";
constexpr const char* kCurtainMid = "80501";

// Next short id for bus devices. Atomic: the request thread and the event-hub
// worker both hand out and restore ids.
std::atomic<int32_t> g_macid_next{TAVO_MACID_BUS_FIRST};

template <std::size_t N>
bool same_text(const char (&field)[N], const char* text) {
  return strncmp(field, text, N) == 0;
}

template <std::size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}


void* checked_calloc(std::size_t count, std::size_t size) {
  void* p = calloc(count, size);
  TAVO_CHECK_MALLOC(p, count * size);
  return p;
}

// ---- calls into services that are not part of the build yet -------------
// Each is the register's one call site for that service. Until the service
// lands nothing is sent: the call logs and reports failure.
namespace not_built {

// Announces a new device behind a gateway on the local bus (retained device
// information, so the device survives a restart).
int event_subsub_devinfo_publish(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  TAVO_LOGW("no local bus publisher: '%s' behind '%s' not announced\n", child->mac,
            parent != nullptr ? parent->mac : "");
  return -1;
}

// Publishes the queued events of a device behind a gateway (retained).
int event_event_persistent_publish(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  TAVO_LOGW("no local bus publisher: events of '%s' behind '%s' not published\n", child->mac,
            parent != nullptr ? parent->mac : "");
  return -1;
}

// Asks the bus process of `type` for the state of one of its devices.
int uds_subdev_status_check_publish(dev_type_t type, const char* cols, const char* submac) {
  TAVO_LOGW("no local bus publisher: %s check of '%s' (type %d) not sent\n", cols, submac, static_cast<int>(type));
  return -1;
}

}  // namespace not_built

// ---- entries ---------------------------------------------------------------

void free_entry(tavo_subdev_list_t* e) {
  if (e == nullptr) return;
  for (tavo_subdev_list_t*& child : e->sub_subdev_list) {
    free_entry(child);
    child = nullptr;
  }
  if (e->event_list != nullptr) {
    clearQueueMsgList(e->event_list);
    free(e->event_list);
  }
  free(e->data);
  free(e->binParam);
  free(e->binCmd);
  free(e->devExt);
  free(e);
}

// A fresh heap entry copied from a caller's record: its own zeroed status
// buffer, none of the caller's other buffers, and the record's extension
// (which moves to the entry).
tavo_subdev_list_t* new_entry_from(tavo_subdev_list_t* record) {
  auto* e = static_cast<tavo_subdev_list_t*>(checked_calloc(1, sizeof(tavo_subdev_list_t)));
  *e = *record;
  terminate(e->mac);
  terminate(e->mid);
  terminate(e->hid);
  terminate(e->ver);
  terminate(e->vender);
  terminate(e->key);
  terminate(e->name);
  terminate(e->noteName);
  terminate(e->dev_socket.topic);
  // Records built from stored or bus data are zeroed: descriptor 0 there
  // means "no connection", never standard input.
  if (e->dev_socket.type == SOCKET_CONNECT_TYPE_NONE) e->dev_socket.fd = -1;
  if (e->file_socket.fd == 0) e->file_socket.fd = -1;
  e->data = static_cast<char*>(checked_calloc(TAVO_SUBDEV_DATA_SIZE, 1));
  e->binParam = nullptr;
  e->binParam_size = 0;
  e->binCmd = nullptr;
  e->binCmd_size = 0;
  e->event_list = nullptr;
  for (auto*& child : e->sub_subdev_list) child = nullptr;
  record->devExt = nullptr;
  return e;
}

// The register owns whatever extension a record brings, even when the record
// is not stored; one that already belongs to `keeper` stays.
void drop_record_ext(tavo_subdev_list_t* record, const tavo_subdev_list_t* keeper) {
  if (keeper == nullptr || record->devExt != keeper->devExt) free(record->devExt);
  record->devExt = nullptr;
}

int find_exact(const char* mac) {
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && same_text(e->mac, mac)) return static_cast<int>(i);
  }
  return -1;
}

bool is_bus_class(dev_type_t t) { return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY; }

void count_added(const tavo_subdev_list_t* e) {
  host_info.devCnt++;
  switch (e->dev_type) {
    case DEV_TYPE_CAN:
      host_info.canCnt++;
      host_info.localCnt++;
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      host_info.d485Cnt++;
      host_info.localCnt++;
      break;
    case DEV_TYPE_FASTCON:
      host_info.fastconCnt++;
      break;
    case DEV_TYPE_CENTCTRL:
      host_info.centctrlCnt++;
      break;
    case DEV_TYPE_MINIPRO:
      host_info.minipro = 1;
      break;
    default:
      break;
  }
}

void decrement(unsigned& counter) {
  if (counter > 0) counter--;
}

// Deleting a bus device also lowers localCnt, so that the counter keeps
// saying how many bus devices are registered.
void count_removed(const tavo_subdev_list_t* e) {
  decrement(host_info.devCnt);
  switch (e->dev_type) {
    case DEV_TYPE_CAN:
      decrement(host_info.canCnt);
      decrement(host_info.localCnt);
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      decrement(host_info.d485Cnt);
      decrement(host_info.localCnt);
      break;
    case DEV_TYPE_FASTCON:
      decrement(host_info.fastconCnt);
      break;
    case DEV_TYPE_CENTCTRL:
      decrement(host_info.centctrlCnt);
      break;
    default:
      break;
  }
}

void update_entry(tavo_subdev_list_t* stored, tavo_subdev_list_t* record) {
  if (record->name[0] != '\0') {
    TAVO_LOGI("miniApp register.\n");
    tavo_text_copy(stored->mid, record->mid);
    stored->macId = record->macId;
    stored->MidType = record->MidType;
    stored->roomId = record->roomId;
    stored->lock = record->lock;
    stored->scene = record->scene;
    stored->msgId = record->msgId;
    tavo_text_copy(stored->hid, record->hid);
    tavo_text_copy(stored->ver, record->ver);
    tavo_text_copy(stored->vender, record->vender);
    tavo_text_copy(stored->key, record->key);
    tavo_text_copy(stored->name, record->name);
    tavo_text_copy(stored->noteName, record->noteName);
    stored->f_register = record->f_register;
    if (record->hb_ticks != 0) stored->hb_ticks = record->hb_ticks;
    if (record->devExt != stored->devExt) {
      free(stored->devExt);
      stored->devExt = record->devExt;
    }
    record->devExt = nullptr;
    return;
  }
  if (stored->dev_type != DEV_TYPE_CAN && stored->dev_type != DEV_TYPE_485) {
    tavo_text_copy(stored->hid, record->hid);
    stored->scene = record->scene;
  } else if (!same_text(stored->hid, kBusUpdateHid)) {
    tavo_text_copy(stored->hid, kBusUpdateHid);
  }
  drop_record_ext(record, stored);
}

// ---- classes -------------------------------------------------------------

// The model's object in the model configuration, null when it has none.
const cJSON* mid_config_item(const char* mid) {
  const cJSON* config = get_mid_config_json();
  if (config == nullptr || mid == nullptr || mid[0] == '\0') return nullptr;
  return cJSON_GetObjectItemCaseSensitive(config, mid);
}

// The class a configured model declares; -1 (and `out` untouched) when the
// value is missing, not a number or not a single class.
int config_type_value(const char* mid, const cJSON* item, dev_type_t* out) {
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "type_value");
  if (value == nullptr) {
    TAVO_LOGW("mid %s haven't type value\n", mid);
    return -1;
  }
  if (!cJSON_IsNumber(value)) {
    TAVO_LOGW("Is't number type\n");
    return -1;
  }
  int type = value->valueint;
  if (value->valuedouble < 0 || value->valuedouble >= static_cast<double>(DEV_TYPE_MAX)) {
    TAVO_LOGW("type value is illegal:%d\n", type);
    return -1;
  }
  *out = static_cast<dev_type_t>(type);
  return 0;
}

// Selector rules shared by the counting, the app pages and the pairing test;
// selector 0 is left to the callers.
bool selector_matches(dev_type_t cls, const char* mid, dev_type_t selector) {
  if (selector > DEV_TYPE_NONE && selector < DEV_TYPE_MAX) return cls == selector;
  switch (selector) {
    case DEV_TYPE_GROUP_UDP_CENTCTRL:
      return cls == DEV_TYPE_UDP || cls == DEV_TYPE_CENTCTRL;
    case DEV_TYPE_GROUP_UDP_CENTCTRL_GW:
      return cls == DEV_TYPE_UDP || cls == DEV_TYPE_CENTCTRL || cls == DEV_TYPE_GATEWAY;
    case DEV_TYPE_CURTAINER:
      return cls == DEV_TYPE_FASTCON && mid != nullptr && strcmp(mid, kCurtainMid) == 0;
    default:
      return false;
  }
}

bool entry_selected(const tavo_subdev_list_t* e, dev_type_t selector) {
  return e != nullptr && (selector == DEV_TYPE_NONE || selector_matches(e->dev_type, e->mid, selector));
}

// One device as the app's push pages carry it.
template <typename Record>
cJSON* app_device_object(const Record& r) {
  cJSON* o = cJSON_CreateObject();
  TAVO_CHECK_MALLOC(o, sizeof(cJSON));
  cJSON_AddStringToObject(o, "mac", r.mac);
  cJSON_AddNumberToObject(o, "macId", r.macId);
  cJSON_AddStringToObject(o, "name", r.name);
  cJSON_AddNumberToObject(o, "roomId", r.roomId);
  cJSON_AddStringToObject(o, "mid", r.mid);
  cJSON_AddStringToObject(o, "hid", r.hid);
  cJSON_AddStringToObject(o, "key", r.key);
  cJSON_AddStringToObject(o, "ver", r.ver);
  cJSON_AddStringToObject(o, "vender", r.vender);
  return o;
}

cJSON* new_array() {
  cJSON* a = cJSON_CreateArray();
  TAVO_CHECK_MALLOC(a, sizeof(cJSON));
  return a;
}

// ---- linking lists ---------------------------------------------------------

tavo_subdev_info_list_t* class_linking_list(dev_type_t type) {
  switch (type) {
    case DEV_TYPE_CAN:
      return host_info.list_can_linking;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      return host_info.list_485_linking;
    default:
      return nullptr;
  }
}

int list_find(const tavo_subdev_info_list_t* list, const char* mac) {
  for (unsigned i = 0; i < list->subdev_count; i++) {
    if (list->list[i] != nullptr && same_text(list->list[i]->mac, mac)) return static_cast<int>(i);
  }
  return -1;
}

// The class of the union record of `mac`, copied under the list's lock.
bool union_record_type(const char* mac, dev_type_t* out) {
  tavo_subdev_info_list_t* list = host_info.subLinkingList;
  if (list == nullptr) return false;
  tavo_sem_guard guard(&list->lock);
  int i = list_find(list, mac);
  if (i < 0) return false;
  *out = list->list[i]->dev_type;
  return true;
}

int linking_busdev_add(const char* mac, const char* mid, dev_type_t type) {
  tavo_subdev_info_t record{};
  record.macId = macId_allocate();
  tavo_text_copy(record.mac, mac);
  tavo_text_copy(record.mid, mid);
  tavo_text_copy(record.key, product_get_home_key());
  tavo_text_copy(record.hid, kBusDeviceHid);
  tavo_text_copy(record.ver, kBusDeviceVer);
  tavo_text_copy(record.vender, kBusDeviceVender);
  record.online = 1;
  record.dev_type = type;
  return tavo_linkinglist_dev_add(&record);
}

}  // namespace

// ---- the register ------------------------------------------------------------

tavo_host_info_t* product_get_host_list() { return &host_info; }

void product_host_list_reset() {
  for (tavo_subdev_list_t*& e : host_info.subList) {
    free_entry(e);
    e = nullptr;
  }
  product_subdev_info_list_free(&host_info.list_can_linking);
  product_subdev_info_list_free(&host_info.list_485_linking);
  product_subdev_info_list_free(&host_info.subLinkingList);
  host_info = initial_host_info();
  g_macid_next.store(TAVO_MACID_BUS_FIRST);
}

tavo_subdev_list_t* product_add_subdev_to_host(tavo_subdev_list_t* entry) {
  if (entry == nullptr) {
    TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)\n", "entry != NULL");
    return nullptr;
  }
  if (entry->mac[0] == '\0') {
    TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)\n", "entry->mac[0] != '\\0'");
    drop_record_ext(entry, nullptr);
    return nullptr;
  }
  if (host_info.mac[0] != '\0' && same_text(entry->mac, host_info.mac)) {
    TAVO_LOGW("'%s' is host,so it doesn't need to add to subdev!\n", entry->mac);
    drop_record_ext(entry, nullptr);
    return nullptr;
  }
  int found = find_exact(entry->mac);
  if (found >= 0) {
    tavo_subdev_list_t* stored = host_info.subList[found];
    if (stored != entry) update_entry(stored, entry);
    return stored;
  }
  if (host_info.devCnt >= TAVO_SUBDEV_MAX_COUNT) {
    TAVO_LOGW("the devices number is %d,the devices list is full,add failed\n", TAVO_SUBDEV_LIST_SIZE);
    drop_record_ext(entry, nullptr);
    return nullptr;
  }
  tavo_subdev_list_t* fresh = new_entry_from(entry);
  unsigned n = host_info.devCnt;
  // The app's entry stays last: a newcomer takes its slot and the app moves up.
  if (host_info.minipro == 1 && n > 0) {
    host_info.subList[n] = host_info.subList[n - 1];
    host_info.subList[n - 1] = fresh;
  } else {
    host_info.subList[n] = fresh;
  }
  count_added(fresh);
  return fresh;
}

tavo_subdev_list_t* product_get_subdev_form_host(const char* mac) {
  if (mac == nullptr) return nullptr;
  // Fastcon devices are stored under 14 characters but often named by the
  // first 12; a longer key never matches a shorter entry.
  // Stored MACs are always terminated inside their field, so a key that does
  // not fit the field matches nothing, and a fitting one is compared with its
  // terminator in one memcmp (the hot path of every packet).
  const std::size_t len = strnlen(mac, sizeof(tavo_subdev_list_t::mac));
  const bool fits = len < sizeof(tavo_subdev_list_t::mac);
  const bool short_key = len == 12;
  for (unsigned i = 0; fits && i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e == nullptr) continue;
    if (memcmp(e->mac, mac, len + 1) == 0) return e;
    if (short_key && e->mac[14] == '\0' && e->mac[13] != '\0' && e->mac[12] != '\0' && memcmp(e->mac, mac, 12) == 0)
      return e;
  }
  TAVO_LOGW("'%s' does not exist in the list!\n", mac);
  return nullptr;
}

tavo_subdev_list_t* product_get_indexdev_form_host(int index) {
  if (index < 0 || static_cast<unsigned>(index) >= host_info.devCnt) return nullptr;
  return host_info.subList[index];
}

int product_get_roomIddev_form_host(int start, unsigned roomId, tavo_subdev_list_t* out) {
  TAVO_CHECK_ARG(start >= 0 && roomId != 0);
  for (unsigned i = static_cast<unsigned>(start); i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e == nullptr || e->roomId != roomId) continue;
    if (out != nullptr) *out = *e;
    return static_cast<int>(i);
  }
  return -1;
}

tavo_subdev_list_t* product_get_dev_by_type(int* start, dev_type_t type) {
  if (start == nullptr || *start < 0) return nullptr;
  for (unsigned i = static_cast<unsigned>(*start); i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && e->dev_type == type) {
      *start = static_cast<int>(i) + 1;
      return e;
    }
  }
  *start = static_cast<int>(host_info.devCnt);
  return nullptr;
}

int product_delete_subdev_form_host(const char* mac) {
  TAVO_CHECK_ARG(mac != nullptr);
  int found = find_exact(mac);
  if (found < 0) {
    TAVO_LOGW("'%s' does not exist in the list!\n", mac);
    return -1;
  }
  tavo_subdev_list_t* e = host_info.subList[found];
  count_removed(e);
  free_entry(e);
  // Order is not kept: the last entry fills the hole.
  unsigned last = host_info.devCnt;
  host_info.subList[found] = host_info.subList[last];
  host_info.subList[last] = nullptr;
  return 0;
}

unsigned product_get_host_subdev_count() { return host_info.devCnt; }

namespace {
int32_t max_macid_of(dev_type_t type) {
  int32_t max = 0;
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && e->dev_type == type) max = std::max(max, e->macId);
  }
  return max;
}
}  // namespace

int32_t product_get_fastcon_max_Id() { return max_macid_of(DEV_TYPE_FASTCON); }
int32_t product_get_udpDev_max_Id() { return max_macid_of(DEV_TYPE_UDP); }

cJSON* product_get_fastcon_Id_List() {
  cJSON* ids = new_array();
  cJSON_AddItemToArray(ids, cJSON_CreateNumber(host_info.GnetID));
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && (e->dev_type == DEV_TYPE_FASTCON || e->dev_type == DEV_TYPE_CENTCTRL))
      cJSON_AddItemToArray(ids, cJSON_CreateNumber(e->macId));
  }
  return ids;
}

cJSON* product_get_BLE_Id_List() {
  cJSON* ids = new_array();
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && e->dev_type == DEV_TYPE_UDP && e->macId != 0)
      cJSON_AddItemToArray(ids, cJSON_CreateNumber(e->macId));
  }
  return ids;
}

long product_get_roomId_form_rooomlist(uint8_t sId) {
  for (const dev_roomlist_t& room : host_info.roomlist) {
    if (room.name[0] == '\0') break;
    if (room.sId == sId) return static_cast<long>(room.id);
  }
  TAVO_LOGW("'%d' sId is vaild!\n", sId);
  return -1;
}

int product_set_host_info_gnetkey(const char* key) {
  TAVO_CHECK_ARG(key != nullptr);
  // The field holds 8 characters and its terminator; a longer key is refused
  // rather than cut, since a cut network key is a different key.
  if (strlen(key) >= sizeof host_info.Gnetkey) {
    TAVO_LOGW("setting gnetkey is too biggrt\n");
    return -1;
  }
  tavo_text_copy(host_info.Gnetkey, key);
  return 0;
}

#define TAVO_HOST_INFO_TEXT_SETTER(name, field)  \
  int product_set_host_info_##name(const char* text) { \
    TAVO_CHECK_ARG(text != nullptr);             \
    tavo_text_copy(host_info.field, text);            \
    return 0;                                    \
  }
TAVO_HOST_INFO_TEXT_SETTER(province, province)
TAVO_HOST_INFO_TEXT_SETTER(city, city)
TAVO_HOST_INFO_TEXT_SETTER(domain, APIDomain)
TAVO_HOST_INFO_TEXT_SETTER(lng, lng)
TAVO_HOST_INFO_TEXT_SETTER(lat, lat)
TAVO_HOST_INFO_TEXT_SETTER(orderID, orderID)
TAVO_HOST_INFO_TEXT_SETTER(ssid, ssid)
TAVO_HOST_INFO_TEXT_SETTER(wifiPsw, wifiPsw)
#undef TAVO_HOST_INFO_TEXT_SETTER

int product_set_host_info_GnetID(unsigned id) {
  host_info.GnetID = id;
  return 0;
}

// ---- classes and selectors ---------------------------------------------------

const char* product_get_subdev_type_str(dev_type_t type) {
  static const char* const names[] = {"NONE",     "CAN",  "485",        "UDP",     "FASTCON", "MINIPRO",
                                      "CENTCTRL", "HOST", "PWRGATEWAY", "GATEWAY", "BLE",     "WIFI"};
  auto i = static_cast<unsigned>(type);
  return i < sizeof names / sizeof names[0] ? names[i] : "NONE";
}

int product_subdev_type_adapter(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  if (entry->mid[0] == '\0') {
    TAVO_LOGW("%s device mid is null\n", entry->mac);
    return -1;
  }
  if (const cJSON* item = mid_config_item(entry->mid)) {
    dev_type_t type;
    if (config_type_value(entry->mid, item, &type) != 0) return -1;
    entry->dev_type = type;
    TAVO_LOGI("mid %s is adpted to type %d\n", entry->mid, static_cast<int>(type));
    return 0;
  }
  TAVO_LOGW("mid %s isn't existed in mid config\n", entry->mid);
  // Bus devices the app pairs before their model is configured keep the class
  // their bus process announced.
  dev_type_t type = DEV_TYPE_NONE;
  if (!union_record_type(entry->mac, &type)) return -1;
  if (type == DEV_TYPE_NONE) {
    TAVO_LOGW("type error!\n");
    return -1;
  }
  entry->dev_type = type;
  return 0;
}

dev_type_t product_get_subdev_type_by_config(const char* mid) {
  const cJSON* item = mid_config_item(mid);
  dev_type_t type = DEV_TYPE_NONE;
  if (item == nullptr || config_type_value(mid, item, &type) != 0) return DEV_TYPE_NONE;
  return type;
}

int get_dev_class_type_by_mid(const char* mid) {
  const cJSON* item = mid_config_item(mid);
  if (item == nullptr) {
    TAVO_LOGW("mid unpair!\n");
    return 0;
  }
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "class_value");
  if (!cJSON_IsNumber(value)) {
    TAVO_LOGW("get class_value failed!\n");
    return 0;
  }
  return value->valueint;
}

int product_dev_type_isPaired(dev_type_t src, dev_type_t pair, const char* mid) {
  if (static_cast<int>(src) < 0 || src > DEV_TYPE_CURTAINER || static_cast<int>(pair) < 0 ||
      pair > DEV_TYPE_CURTAINER) {
    TAVO_LOGW("parameters illegal: %d %d\n", static_cast<int>(src), static_cast<int>(pair));
    return -1;
  }
  // Selector 0 stands for the bus devices here.
  if (pair == DEV_TYPE_NONE) return src == DEV_TYPE_CAN || src == DEV_TYPE_485 ? 0 : -1;
  return selector_matches(src, mid, pair) ? 0 : -1;
}

int product_subDevList_devType_count(tavo_subdev_list_t* const* list, unsigned size, dev_type_t selector) {
  TAVO_CHECK_ARG(list != nullptr);
  int count = 0;
  for (unsigned i = 0; i < size; i++) {
    if (entry_selected(list[i], selector)) count++;
  }
  return count;
}

cJSON* product_devList_info_jsonArry_get(tavo_subdev_info_list_t* list, unsigned start, unsigned max,
                                         dev_type_t type) {
  if (list == nullptr) return nullptr;
  tavo_sem_guard guard(&list->lock);
  if (start >= list->subdev_count) {
    TAVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* page = new_array();
  unsigned taken = 0;
  for (unsigned i = start; i < list->subdev_count && taken < max; i++) {
    const tavo_subdev_info_t* r = list->list[i];
    if (r == nullptr) continue;
    bool wanted = type == DEV_TYPE_NONE ? (r->dev_type == DEV_TYPE_CAN || r->dev_type == DEV_TYPE_485)
                                        : r->dev_type == type;
    if (!wanted) continue;
    cJSON_AddItemToArray(page, app_device_object(*r));
    taken++;
  }
  return page;
}

cJSON* product_devList_subdev_jsonArry_get(tavo_host_info_t* host, unsigned start, unsigned max,
                                           dev_type_t selector) {
  if (host == nullptr) return nullptr;
  int count = product_subDevList_devType_count(host->subList, host->devCnt, selector);
  if (count < 0 || start >= static_cast<unsigned>(count)) {
    TAVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* page = new_array();
  unsigned skipped = 0;
  unsigned taken = 0;
  for (unsigned i = 0; i < host->devCnt && taken < max; i++) {
    const tavo_subdev_list_t* e = host->subList[i];
    if (!entry_selected(e, selector)) continue;
    if (skipped < start) {
      skipped++;
      continue;
    }
    cJSON_AddItemToArray(page, app_device_object(*e));
    taken++;
  }
  return page;
}

// ---- short ids -------------------------------------------------------------

int assign_macId(tavo_subdev_list_t* entry) {
  if (entry == nullptr) return 0;
  bool used[256] = {};
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e == nullptr || e == entry || same_text(e->mac, entry->mac)) continue;
    if (e->macId >= 2 && e->macId <= 255) used[e->macId] = true;
  }
  auto lowest_free = [&used](int from, int to) {
    for (int id = from; id <= to; id++) {
      if (!used[id]) return id;
    }
    return -1;
  };
  // BLE devices have their own band; everything else avoids it.
  int id = -1;
  if (entry->dev_type == DEV_TYPE_BLE) {
    id = lowest_free(100, 144);
  } else {
    id = lowest_free(2, 99);
    if (id < 0) id = lowest_free(145, 255);
  }
  if (id < 0) {
    TAVO_LOGW("no free short id for '%s'\n", entry->mac);
    return 0;
  }
  entry->macId = id;
  return 1;
}

int32_t macId_allocate() { return g_macid_next.fetch_add(1); }

// A restored id is in use: the next one handed out is above it, so a bus
// device announced after a restart never shares the id of a restored one.
void macId_set(int32_t v) {
  int32_t next = g_macid_next.load();
  while (v >= next && !g_macid_next.compare_exchange_weak(next, v + 1)) {
  }
}

int32_t macId_get() { return g_macid_next.load(); }

void release_macId(tavo_subdev_list_t* entry) {
  if (entry != nullptr) entry->macId = -1;
}

// ---- sub-sub-devices ---------------------------------------------------------

tavo_subdev_list_t* product_add_subsubdev_to_host(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  if (parent == nullptr || child == nullptr || child->mac[0] == '\0') {
    TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)\n", "parent && child && child->mac[0]");
    if (child != nullptr) drop_record_ext(child, nullptr);
    return nullptr;
  }
  tavo_subdev_list_t** free_slot = nullptr;
  for (tavo_subdev_list_t*& slot : parent->sub_subdev_list) {
    if (slot != nullptr && same_text(slot->mac, child->mac)) {
      if (slot != child) drop_record_ext(child, slot);
      return slot;
    }
    if (slot == nullptr && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) {
    TAVO_LOGW("The sub_sub device nodes have reached the maximum of %d.\n", TAVO_SUBSUBDEV_MAX);
    drop_record_ext(child, nullptr);
    return nullptr;
  }
  tavo_subdev_list_t* fresh = new_entry_from(child);
  fresh->event_list = static_cast<queue_msg_list*>(checked_calloc(1, sizeof(queue_msg_list)));
  if (queueMsgListInit(fresh->event_list) != 0) {
    free_entry(fresh);
    return nullptr;
  }
  *free_slot = fresh;
  not_built::event_subsub_devinfo_publish(parent, fresh);
  return fresh;
}

tavo_subdev_list_t* product_get_subsubdev_form_host(const char* mac, const char* submac) {
  if (mac == nullptr || submac == nullptr) return nullptr;
  tavo_subdev_list_t* parent = product_get_subdev_form_host(mac);
  if (parent == nullptr) return nullptr;
  for (tavo_subdev_list_t* child : parent->sub_subdev_list) {
    if (child != nullptr && same_text(child->mac, submac)) return child;
  }
  return nullptr;
}

int product_subsubdev_event_insert(tavo_subdev_list_t* parent, tavo_subdev_list_t* child, const char* event,
                                   int toPublish) {
  TAVO_CHECK_ARG(child != nullptr && event != nullptr);
  if (child->event_list == nullptr) {
    TAVO_LOGW("%s device isn't sub-sub device\n", child->mac);
    return -1;
  }
  // Only the newest events are kept.
  while (getTheQueMsgNodeNumInList(child->event_list) >= TAVO_SUBSUBDEV_EVENT_MAX) {
    char dropped = 0;
    if (getTheQueMsgLengInList(child->event_list, &dropped, 1) != 0) break;
  }
  if (insertQueMsgNodeToList(child->event_list, event) != 0) return -1;
  if (toPublish) not_built::event_event_persistent_publish(parent, child);
  return 0;
}

// ---- linking lists -----------------------------------------------------------

int product_subdev_info_list_init(tavo_subdev_info_list_t** list, unsigned capacity) {
  TAVO_CHECK_ARG(list != nullptr && capacity > 0);
  if (*list != nullptr) return 0;
  auto* l = static_cast<tavo_subdev_info_list_t*>(checked_calloc(1, sizeof(tavo_subdev_info_list_t)));
  l->list = static_cast<tavo_subdev_info_t**>(checked_calloc(capacity, sizeof(tavo_subdev_info_t*)));
  if (sem_init(&l->lock, 0, 1) != 0) {
    free(l->list);
    free(l);
    return -1;
  }
  l->list_size = capacity;
  *list = l;
  return 0;
}

void product_subdev_info_list_free(tavo_subdev_info_list_t** list) {
  if (list == nullptr || *list == nullptr) return;
  tavo_subdev_info_list_t* l = *list;
  for (unsigned i = 0; i < l->subdev_count; i++) free(l->list[i]);
  sem_destroy(&l->lock);
  free(l->list);
  free(l);
  *list = nullptr;
}

tavo_subdev_info_t* product_subdev_info_list_get(tavo_subdev_info_list_t* list, const char* mac) {
  if (list == nullptr || mac == nullptr) return nullptr;
  tavo_sem_guard guard(&list->lock);
  int i = list_find(list, mac);
  return i < 0 ? nullptr : list->list[i];
}

int product_subdev_info_list_add(tavo_subdev_info_list_t* list, const tavo_subdev_info_t* record) {
  TAVO_CHECK_ARG(list != nullptr && record != nullptr);
  tavo_sem_guard guard(&list->lock);
  if (list->subdev_count >= list->list_size) {
    TAVO_LOGW("list is full!\n");
    return -1;
  }
  if (list_find(list, record->mac) >= 0) {
    TAVO_LOGW("%s device is existing\n", record->mac);
    return -1;
  }
  auto* copy = static_cast<tavo_subdev_info_t*>(checked_calloc(1, sizeof(tavo_subdev_info_t)));
  *copy = *record;
  terminate(copy->mac);
  terminate(copy->name);
  terminate(copy->mid);
  terminate(copy->hid);
  terminate(copy->key);
  terminate(copy->ver);
  terminate(copy->vender);
  unsigned index = list->subdev_count++;
  list->list[index] = copy;
  return static_cast<int>(index);
}

int product_subdev_info_list_remove(tavo_subdev_info_list_t* list, const char* mac) {
  TAVO_CHECK_ARG(list != nullptr && mac != nullptr);
  tavo_sem_guard guard(&list->lock);
  if (list->subdev_count == 0) {
    TAVO_LOGI("list is empty!\n");
    return 0;
  }
  int i = list_find(list, mac);
  if (i < 0) {
    TAVO_LOGI("target isn't exist!\n");
    return 0;
  }
  free(list->list[i]);
  unsigned last = --list->subdev_count;
  list->list[i] = list->list[last];
  list->list[last] = nullptr;
  return 0;
}

int product_host_linkinglist_init() {
  int rc = 0;
  if (product_subdev_info_list_init(&host_info.list_can_linking, TAVO_LINKING_CAN_SIZE) != 0) {
    TAVO_LOGW("host_list->list_can_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&host_info.list_485_linking, TAVO_LINKING_485_SIZE) != 0) {
    TAVO_LOGW("host_list->list_485_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&host_info.subLinkingList, TAVO_LINKING_ALL_SIZE) != 0) {
    TAVO_LOGW("host_list->subLinkingList  init fail\n");
    rc = -1;
  }
  return rc;
}

int tavo_linkinglist_dev_add(const tavo_subdev_info_t* record) {
  TAVO_CHECK_ARG(record != nullptr);
  tavo_subdev_info_list_t* list = class_linking_list(record->dev_type);
  if (list == nullptr) {
    TAVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int index = product_subdev_info_list_add(list, record);
  if (index < 0) return -1;
  if (host_info.subLinkingList == nullptr || product_subdev_info_list_add(host_info.subLinkingList, record) < 0)
    TAVO_LOGW("'%s' not added to the sub-linking list\n", record->mac);
  return index;
}

int tavo_linkinglist_dev_remove(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  tavo_subdev_info_list_t* list = class_linking_list(type);
  if (list == nullptr) {
    TAVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int rc = product_subdev_info_list_remove(list, mac);
  if (rc == 0 && host_info.subLinkingList != nullptr) product_subdev_info_list_remove(host_info.subLinkingList, mac);
  return rc;
}

tavo_subdev_info_t* product_linkinglist_dev_get(const char* mac, dev_type_t type, int from_union) {
  return product_subdev_info_list_get(from_union ? host_info.subLinkingList : class_linking_list(type), mac);
}

int product_linkinglist_candev_add(const char* mac, const char* mid) {
  TAVO_CHECK_ARG(mac != nullptr && mid != nullptr);
  return linking_busdev_add(mac, mid, DEV_TYPE_CAN);
}

int product_linkinglist_485dev_add(const char* mac, const char* mid) {
  TAVO_CHECK_ARG(mac != nullptr && mid != nullptr);
  dev_type_t type = product_get_subdev_type_by_config(mid);
  return linking_busdev_add(mac, mid, type == DEV_TYPE_NONE ? DEV_TYPE_485 : type);
}

int product_linkinglist_linedev_online(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  if (!is_bus_class(type)) return 0;
  if (product_linkinglist_dev_get(mac, type, 0) != nullptr) return 0;
  return not_built::uds_subdev_status_check_publish(type, "status", mac);
}

int product_linkinglist_linedev_offline(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  if (!is_bus_class(type)) return 0;
  return tavo_linkinglist_dev_remove(mac, type);
}

// ---- the register's lock and its observers ------------------------------

namespace {

std::recursive_mutex g_register_mutex;
constexpr int kObserversMax = 8;
tavo_register_observer_t g_observers[kObserversMax];

void register_notify(tavo_register_change_t change, const tavo_subdev_list_t* entry, const char* reason) {
  for (tavo_register_observer_t fn : g_observers) {
    if (fn != nullptr) fn(change, entry, reason != nullptr ? reason : "");
  }
}

}  // namespace

tavo_register_guard::tavo_register_guard() { g_register_mutex.lock(); }
tavo_register_guard::~tavo_register_guard() { g_register_mutex.unlock(); }

int product_register_observer_add(tavo_register_observer_t observer) {
  TAVO_CHECK_ARG(observer != nullptr);
  tavo_register_guard lk;
  for (tavo_register_observer_t fn : g_observers) {
    if (fn == observer) return 0;
  }
  for (tavo_register_observer_t& fn : g_observers) {
    if (fn == nullptr) {
      fn = observer;
      return 0;
    }
  }
  return -1;
}

int product_register_observer_remove(tavo_register_observer_t observer) {
  tavo_register_guard lk;
  for (tavo_register_observer_t& fn : g_observers) {
    if (fn == observer) fn = nullptr;
  }
  return 0;
}

int product_subdev_online_set(tavo_subdev_list_t* entry, uint8_t online, const char* reason) {
  TAVO_CHECK_ARG(entry != nullptr);
  tavo_register_guard lk;
  online = online ? 1 : 0;
  if (entry->online == online) return 0;
  entry->online = online;
  register_notify(online ? TAVO_REGISTER_ONLINE : TAVO_REGISTER_OFFLINE, entry, reason);
  return 1;
}
