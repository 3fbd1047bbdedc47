/*
 * Keeps the process's one device register in host_info: a dense array of heap entries with
 * per-class counters, guarded by one recursive mutex that every entry point takes through
 * tavo_register_guard. Insertion copies a caller's record into a fresh entry, or updates the
 * stored entry of the same MAC. Deletion frees the entry and moves the last entry into its slot.
 * Additions, removals and on-line changes are passed to up to eight observers while the lock is
 * held. Short ids come from two sources: assign_macId picks the lowest id in a band that no other
 * entry uses, while bus devices draw from an atomic counter that restored ids push upward.
 */
#include "tavo_devlist.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_devlist_internal.h"

using tavo_register::same_text;
using tavo_register::terminate;

namespace {

// The register's start state: empty, with the host's model id.
constexpr tavo_host_info_t initial_host_info() {
  tavo_host_info_t h{};
  constexpr char kHostMid[] = "70503";
  // sizeof counts the terminator, so mid receives "70503" followed by its NUL; the 9-byte field
  // has room for these six bytes.
  for (std::size_t i = 0; i < sizeof kHostMid; i++) h.mid[i] = kHostMid[i];
  return h;
}

}  // namespace

// constinit forces constant initialisation, so the register already holds its start state before
// any dynamic initialiser runs or any thread starts.
constinit tavo_host_info_t host_info = initial_host_info();

// ---- the lock, the observers and what the start sequence hands in ---------

namespace {

// Recursive so that an entry point may call another while the lock is held, as
// product_get_subsubdev_form_host does with product_get_subdev_form_host.
std::recursive_mutex g_register_mutex;
constexpr int kObserversMax = 8;
// Guarded by the register's lock, like everything below.
tavo_register_observer_t g_observers[kObserversMax];
tavo_register_publishers_t g_publishers{};
// Firmware text of updated CAN / RS-485 entries: the host's image name.
char g_bus_update_hid[sizeof(tavo_subdev_list_t::hid)];
tavo_home_key_provider_t g_home_key = nullptr;

// Runs on the calling thread in slot order with the register locked, and skips empty slots. A null
// reason is passed on as "", so observers never receive null.
void register_notify(tavo_register_change_t change, const tavo_subdev_list_t* entry, const char* reason) {
  for (tavo_register_observer_t fn : g_observers) {
    if (fn != nullptr) fn(change, entry, reason != nullptr ? reason : "");
  }
}

}  // namespace

namespace tavo_register {

// Zeroed allocation; the result and the requested byte count go to TAVO_CHECK_MALLOC before the
// pointer is returned.
void* checked_calloc(std::size_t count, std::size_t size) {
  void* p = calloc(count, size);
  TAVO_CHECK_MALLOC(p, count * size);
  return p;
}

// Returns a copy taken under the lock, so a caller can use a member after releasing it;
// status_check is meant to be called that way.
tavo_register_publishers_t publishers() {
  tavo_register_guard lk;
  return g_publishers;
}

// The provider pointer is read under the lock but called after the lock is released. A null
// provider and a null result both give "".
const char* home_key() {
  tavo_home_key_provider_t provider;
  {
    tavo_register_guard lk;
    provider = g_home_key;
  }
  const char* key = provider != nullptr ? provider() : nullptr;
  return key != nullptr ? key : "";
}

}  // namespace tavo_register

tavo_register_guard::tavo_register_guard() { g_register_mutex.lock(); }
tavo_register_guard::~tavo_register_guard() { g_register_mutex.unlock(); }

// The first pass treats an observer already present as success; the second pass fills the first
// empty slot. With all eight slots taken it returns -1.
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

// Clears every slot holding the observer. An observer that is absent still returns 0.
int product_register_observer_remove(tavo_register_observer_t observer) {
  tavo_register_guard lk;
  for (tavo_register_observer_t& fn : g_observers) {
    if (fn == observer) fn = nullptr;
  }
  return 0;
}

// Any nonzero value is normalised to 1 before comparing. Example: online 5 on an entry whose
// online is 1 returns 0, and no notice goes out.
int product_subdev_online_set(tavo_subdev_list_t* entry, uint8_t online, const char* reason) {
  TAVO_CHECK_ARG(entry != nullptr);
  tavo_register_guard lk;
  online = online ? 1 : 0;
  if (entry->online == online) return 0;
  entry->online = online;
  register_notify(online ? TAVO_REGISTER_ONLINE : TAVO_REGISTER_OFFLINE, entry, reason);
  return 1;
}

// Null resets every member to null, so later requests through the table only log.
void product_register_publishers_set(const tavo_register_publishers_t* table) {
  tavo_register_guard lk;
  g_publishers = table != nullptr ? *table : tavo_register_publishers_t{};
}

// A null image name stores "", which update_entry takes as leaving the firmware text of CAN and
// RS-485 entries alone.
void product_register_host_set(const char* image_name, tavo_home_key_provider_t home_key) {
  tavo_register_guard lk;
  tavo_text_copy(g_bus_update_hid, image_name != nullptr ? image_name : "");
  g_home_key = home_key;
}

// ---- entries ---------------------------------------------------------------

namespace {

// Next short id for bus devices. Atomic: the request thread and the event-hub
// worker both hand out and restore ids.
std::atomic<int32_t> g_macid_next{TAVO_MACID_BUS_FIRST};

// Recursive: each child is freed first and its slot cleared. The event queue is drained with
// clearQueueMsgList before its own block is freed.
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
  auto* e = static_cast<tavo_subdev_list_t*>(tavo_register::checked_calloc(1, sizeof(tavo_subdev_list_t)));
  *e = *record;
  // Every text field is passed through terminate; the single-memcmp comparison in the lookup
  // relies on a stored MAC ending inside its field.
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
  // file_socket has no type, so its descriptor 0 is read directly as unset.
  if (e->file_socket.fd == 0) e->file_socket.fd = -1;
  // The pointer copied from the record is replaced by a fresh zeroed buffer, so the register never
  // frees a status buffer that belongs to the caller.
  e->data = static_cast<char*>(tavo_register::checked_calloc(TAVO_SUBDEV_DATA_SIZE, 1));
  e->binParam = nullptr;
  e->binParam_size = 0;
  e->binCmd = nullptr;
  e->binCmd_size = 0;
  e->event_list = nullptr;
  // Children are not copied. Clearing the copied pointers keeps free_entry from freeing the
  // caller's children.
  for (auto*& child : e->sub_subdev_list) child = nullptr;
  e->online = e->online ? 1 : 0;
  // The extension now belongs to the entry; clearing it in the record stops the caller from
  // freeing it as well.
  record->devExt = nullptr;
  return e;
}

// The register owns whatever extension a record brings, even when the record
// is not stored; one that already belongs to `keeper` stays.
void drop_record_ext(tavo_subdev_list_t* record, const tavo_subdev_list_t* keeper) {
  // Example: a record carrying the same extension pointer as its stored entry leaves it in place;
  // any other pointer is freed.
  if (keeper == nullptr || record->devExt != keeper->devExt) free(record->devExt);
  record->devExt = nullptr;
}

// Exact whole-text match, unlike product_get_subdev_form_host. Insertion and deletion use it, so a
// 12-character MAC never updates or deletes a 14-character entry.
int find_exact(const char* mac) {
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && same_text(e->mac, mac)) return static_cast<int>(i);
  }
  return -1;
}

// devCnt counts every entry, and localCnt counts CAN plus RS-485 and MJ gateway entries. The app's
// entry only sets minipro, which count_removed never clears.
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

// Floors at 0, so a removal with no matching addition cannot wrap the unsigned counter.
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

// A record with a name is a full registration: descriptive fields, key, f_register and extension
// overwrite the stored ones, while a zero hb_ticks keeps the stored heart-beat time. dev_type,
// connection, online and the buffers are never taken from the record.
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
  // A nameless record only refreshes. Classes other than CAN and RS-485 take its hid and scene,
  // while CAN and RS-485 entries take the host's image name when one is set and differs.
  if (stored->dev_type != DEV_TYPE_CAN && stored->dev_type != DEV_TYPE_485) {
    tavo_text_copy(stored->hid, record->hid);
    stored->scene = record->scene;
  } else if (g_bus_update_hid[0] != '\0' && !same_text(stored->hid, g_bus_update_hid)) {
    tavo_text_copy(stored->hid, g_bus_update_hid);
  }
  drop_record_ext(record, stored);
}

// Starts at 0, so a class with no entries, or with only released (-1) ids, gives 0.
int32_t max_macid_of(dev_type_t type) {
  tavo_register_guard lk;
  int32_t max = 0;
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && e->dev_type == type) max = std::max(max, e->macId);
  }
  return max;
}

}  // namespace

// ---- the register ------------------------------------------------------------

tavo_host_info_t* product_get_host_list() { return &host_info; }

// The linking lists go through their own free function. The whole struct, counters and minipro
// included, then returns to its start state, and the bus id counter returns to
// TAVO_MACID_BUS_FIRST.
void product_host_list_reset() {
  tavo_register_guard lk;
  for (tavo_subdev_list_t*& e : host_info.subList) {
    free_entry(e);
    e = nullptr;
  }
  product_subdev_info_list_free(&host_info.list_can_linking);
  product_subdev_info_list_free(&host_info.list_485_linking);
  product_subdev_info_list_free(&host_info.subLinkingList);
  host_info = initial_host_info();
  g_macid_next.store(TAVO_MACID_BUS_FIRST);
  g_bus_update_hid[0] = '\0';
  g_home_key = nullptr;
}

// The argument checks run before the lock is taken. Each refusal path drops the record's
// extension, so its ownership rule holds on failure too.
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
  tavo_register_guard lk;
  if (host_info.mac[0] != '\0' && same_text(entry->mac, host_info.mac)) {
    TAVO_LOGW("'%s' is host,so it doesn't need to add to subdev!\n", entry->mac);
    drop_record_ext(entry, nullptr);
    return nullptr;
  }
  int found = find_exact(entry->mac);
  if (found >= 0) {
    tavo_subdev_list_t* stored = host_info.subList[found];
    // Passing a pointer that is already stored returns it untouched.
    if (stored != entry) update_entry(stored, entry);
    return stored;
  }
  // Refused at 999 entries, so n below is at most 998 and subList[n] stays within the 1000 slots.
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
  register_notify(TAVO_REGISTER_ADDED, fresh, "");
  if (fresh->online) register_notify(TAVO_REGISTER_ONLINE, fresh, "bound");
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
  // len reaches 17 only when the key does not end inside the 17-byte field; the loop is then
  // skipped and nothing matches.
  const bool fits = len < sizeof(tavo_subdev_list_t::mac);
  const bool short_key = len == 12;
  {
    tavo_register_guard lk;
    for (unsigned i = 0; fits && i < host_info.devCnt; i++) {
      tavo_subdev_list_t* e = host_info.subList[i];
      if (e == nullptr) continue;
      // len + 1 bytes include the key's terminator, so "abc" never matches a stored "abcd".
      if (memcmp(e->mac, mac, len + 1) == 0) return e;
      // The entry must be exactly 14 characters long (mac[14] NUL, mac[12] and mac[13] set).
      // Example: the key "a1b2c3d4e5f6" finds "a1b2c3d4e5f6ab".
      if (short_key && e->mac[14] == '\0' && e->mac[13] != '\0' && e->mac[12] != '\0' &&
          memcmp(e->mac, mac, 12) == 0)
        return e;
    }
  }
  // Logged after the lock is released; an overlong key also ends here.
  TAVO_LOGW("'%s' does not exist in the list!\n", mac);
  return nullptr;
}

// The pointer stays valid only until that entry is deleted. A deletion can also move another entry
// into this index.
tavo_subdev_list_t* product_get_indexdev_form_host(int index) {
  tavo_register_guard lk;
  if (index < 0 || static_cast<unsigned>(index) >= host_info.devCnt) return nullptr;
  return host_info.subList[index];
}

// The copy is shallow. A start past devCnt runs no loop and returns -1; to walk a room, call again
// with the returned index plus one.
int product_get_roomIddev_form_host(int start, unsigned roomId, tavo_subdev_list_t* out) {
  TAVO_CHECK_ARG(start >= 0 && roomId != 0);
  tavo_register_guard lk;
  for (unsigned i = static_cast<unsigned>(start); i < host_info.devCnt; i++) {
    tavo_subdev_list_t* e = host_info.subList[i];
    if (e == nullptr || e->roomId != roomId) continue;
    if (out != nullptr) *out = *e;
    return static_cast<int>(i);
  }
  return -1;
}

// An iterator: a hit sets *start to the index after it. When nothing is left, *start is set to
// devCnt and null is returned, so a caller's loop ends.
tavo_subdev_list_t* product_get_dev_by_type(int* start, dev_type_t type) {
  if (start == nullptr || *start < 0) return nullptr;
  tavo_register_guard lk;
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
  tavo_register_guard lk;
  int found = find_exact(mac);
  if (found < 0) {
    TAVO_LOGW("'%s' does not exist in the list!\n", mac);
    return -1;
  }
  tavo_subdev_list_t* e = host_info.subList[found];
  // Observers see the entry whole and still listed, before it goes.
  register_notify(TAVO_REGISTER_REMOVED, e, "");
  // count_removed lowers devCnt first, so last below is already the index of the final entry.
  count_removed(e);
  free_entry(e);
  // Order is not kept: the last entry fills the hole.
  unsigned last = host_info.devCnt;
  // Example: with 5 entries, deleting index 1 leaves devCnt 4, subList[1] = subList[4] and
  // subList[4] = null. When the deleted entry was last, found equals last and the slot is simply
  // cleared.
  host_info.subList[found] = host_info.subList[last];
  host_info.subList[last] = nullptr;
  return 0;
}

unsigned product_get_host_subdev_count() {
  tavo_register_guard lk;
  return host_info.devCnt;
}

int32_t product_get_fastcon_max_Id() { return max_macid_of(DEV_TYPE_FASTCON); }
int32_t product_get_udpDev_max_Id() { return max_macid_of(DEV_TYPE_UDP); }

// The table ends at the first empty name. The room's id is widened to long, so -1 can stand for
// none.
long product_get_roomId_form_rooomlist(uint8_t sId) {
  {
    tavo_register_guard lk;
    for (const dev_roomlist_t& room : host_info.roomlist) {
      if (room.name[0] == '\0') break;
      if (room.sId == sId) return static_cast<long>(room.id);
    }
  }
  TAVO_LOGW("'%d' sId is vaild!\n", sId);
  return -1;
}

bool product_get_sId_form_roomlist(unsigned id, unsigned* sId) {
  tavo_register_guard lk;
  for (const dev_roomlist_t& room : host_info.roomlist) {
    if (room.name[0] == '\0') break;
    if (room.id == id) {
      if (sId != nullptr) *sId = room.sId;
      return true;
    }
  }
  return false;
}

int product_set_host_info_gnetkey(const char* key) {
  TAVO_CHECK_ARG(key != nullptr);
  // The field holds 8 characters and its terminator; a longer key is refused
  // rather than cut, since a cut network key is a different key.
  if (strlen(key) >= sizeof host_info.Gnetkey) {
    TAVO_LOGW("setting gnetkey is too biggrt\n");
    return -1;
  }
  tavo_register_guard lk;
  tavo_text_copy(host_info.Gnetkey, key);
  return 0;
}

// Each use below defines one setter for one host_info text field. For example,
// product_set_host_info_domain writes host_info.APIDomain under the lock.
#define TAVO_HOST_INFO_TEXT_SETTER(name, field)         \
  int product_set_host_info_##name(const char* text) { \
    TAVO_CHECK_ARG(text != nullptr);                   \
    tavo_register_guard lk;                            \
    tavo_text_copy(host_info.field, text);             \
    return 0;                                          \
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
  tavo_register_guard lk;
  host_info.GnetID = id;
  return 0;
}

// ---- short ids -------------------------------------------------------------

int assign_macId(tavo_subdev_list_t* entry) {
  // Marks ids 2..255 used by other entries, skipping this entry and any entry with its MAC, so the
  // entry's own old id does not count as taken. Example: a non-BLE entry, with 2, 3 and 5 used
  // elsewhere, gets 4.
  if (entry == nullptr) return 0;
  tavo_register_guard lk;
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
    // When 2..99 is full, a non-BLE entry skips the BLE band 100..144 and continues at 145.
    if (id < 0) id = lowest_free(145, 255);
  }
  if (id < 0) {
    TAVO_LOGW("no free short id for '%s'\n", entry->mac);
    return 0;
  }
  entry->macId = id;
  return 1;
}

// fetch_add returns the old value: the first call gives 300, the next 301. No lock is needed,
// since the counter is atomic.
int32_t macId_allocate() { return g_macid_next.fetch_add(1); }

// A restored id is in use: the next one handed out is above it, so a bus
// device announced after a restart never shares the id of a restored one.
// The largest id has no successor: a record claiming it is not trusted.
void macId_set(int32_t v) {
  if (v == INT32_MAX) {
    TAVO_LOGW("macId %d is out of range, ignored\n", v);
    return;
  }
  int32_t next = g_macid_next.load();
  // Only ever raises the counter: a v below next changes nothing. A failed exchange reloads next
  // and checks again. Example: with next 300 and v 305, next becomes 306.
  while (v >= next && !g_macid_next.compare_exchange_weak(next, v + 1)) {
  }
}

int32_t macId_get() { return g_macid_next.load(); }

// Only marks the id as released (-1). assign_macId ignores -1, and the bus counter is untouched.
void release_macId(tavo_subdev_list_t* entry) {
  if (entry == nullptr) return;
  tavo_register_guard lk;
  entry->macId = -1;
}

// ---- sub-sub-devices ---------------------------------------------------------

tavo_subdev_list_t* product_add_subsubdev_to_host(tavo_subdev_list_t* parent, tavo_subdev_list_t* child) {
  if (parent == nullptr || child == nullptr || child->mac[0] == '\0') {
    TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)\n", "parent && child && child->mac[0]");
    if (child != nullptr) drop_record_ext(child, nullptr);
    return nullptr;
  }
  tavo_register_guard lk;
  tavo_subdev_list_t** free_slot = nullptr;
  // One pass finds both an existing child with the same MAC and the first empty slot.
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
  // Unlike top-level entries, a child gets its own event queue. If queue setup fails, free_entry
  // releases the fresh entry together with the extension that already moved into it.
  tavo_subdev_list_t* fresh = new_entry_from(child);
  fresh->event_list = static_cast<queue_msg_list*>(tavo_register::checked_calloc(1, sizeof(queue_msg_list)));
  if (queueMsgListInit(fresh->event_list) != 0) {
    free_entry(fresh);
    return nullptr;
  }
  *free_slot = fresh;
  // Called with the register locked, as the publisher table's contract states.
  if (g_publishers.subsub_devinfo != nullptr) g_publishers.subsub_devinfo(parent, fresh);
  else TAVO_LOGD("no publisher: '%s' behind '%s' not announced\n", fresh->mac, parent->mac);
  return fresh;
}

tavo_subdev_list_t* product_get_subsubdev_form_host(const char* mac, const char* submac) {
  if (mac == nullptr || submac == nullptr) return nullptr;
  // The lock is taken before the lookup, which re-enters it, so the parent stays valid while its
  // children are scanned. The parent is matched by the 12/14-character rule, the child by exact
  // text.
  tavo_register_guard lk;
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
  tavo_register_guard lk;
  if (child->event_list == nullptr) {
    TAVO_LOGW("%s device isn't sub-sub device\n", child->mac);
    return -1;
  }
  // Only the newest events are kept.
  while (getTheQueMsgNodeNumInList(child->event_list) >= TAVO_SUBSUBDEV_EVENT_MAX) {
    // Each pass removes one node through a discarded one-byte buffer. A nonzero return ends the
    // loop, so a failing removal cannot spin forever, and the insert still proceeds.
    char dropped = 0;
    if (getTheQueMsgLengInList(child->event_list, &dropped, 1) != 0) break;
  }
  if (insertQueMsgNodeToList(child->event_list, event) != 0) return -1;
  // With toPublish 0 the event is only queued. The queue goes out on a later call that publishes.
  if (!toPublish) return 0;
  if (g_publishers.subsub_events != nullptr) g_publishers.subsub_events(parent, child);
  else TAVO_LOGD("no publisher: events of '%s' not published\n", child->mac);
  return 0;
}
