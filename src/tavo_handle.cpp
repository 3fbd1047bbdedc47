// The handler and sender tables and the dispatcher that looks names up in
// them. The handlers and senders themselves live one file per group
// (tavo_handle_bind.cpp, tavo_handle_status.cpp, tavo_handle_sync.cpp).
#include "tavo_handle.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_handle_bind.h"

namespace {

// Every packet handler by "t", in table order, with the weakest key its
// packets may come under (0: private key only, 1: private or default key,
// 2: also plain). A null function is a handler this build does not have yet:
// its name and key rule are fixed here, and the unit that brings it sets the
// function with request_set_handle.
const request_handle_t kHandlers[] = {
    {"UBind", AES_KEY_TYPE_DEFAULT, request_handle_UBind},
    {"status", AES_KEY_TYPE_RANDOM, request_handle_status},
    {"binStatus", AES_KEY_TYPE_NONE, request_handle_binStatus},
    {"dat", AES_KEY_TYPE_NONE, request_handle_dat},
    {"connect", AES_KEY_TYPE_NONE, request_handle_connect},
    {"cmd", AES_KEY_TYPE_NONE, request_handle_jsonCmd},
    {"jsonCmd", AES_KEY_TYPE_NONE, request_handle_jsonCmd},
    {"hb", AES_KEY_TYPE_DEFAULT, request_handle_hb},
    {"Utm", AES_KEY_TYPE_RANDOM, request_handle_Utm},
    {"ret", AES_KEY_TYPE_RANDOM, request_handle_ret},
    {"res", AES_KEY_TYPE_RANDOM, request_handle_res},
    {"upgrade", AES_KEY_TYPE_NONE, request_handle_upgrade},
    {"jsonStatus", AES_KEY_TYPE_RANDOM, request_handle_jsonStatus},
    {"configStatus", AES_KEY_TYPE_RANDOM, request_handle_configStatus},
    {"AddTiming", AES_KEY_TYPE_NONE, request_handle_time},
    {"DeleteTiming", AES_KEY_TYPE_NONE, request_handle_time},
    {"UpdateTiming", AES_KEY_TYPE_NONE, request_handle_time},
    {"upRoomInfo", AES_KEY_TYPE_NONE, request_handle_upRoomInfo},
    {"checksub", AES_KEY_TYPE_NONE, request_handle_checksub},
    {"devListPush", AES_KEY_TYPE_RANDOM, request_handle_devListPush},
    {"roomListPush", AES_KEY_TYPE_RANDOM, request_handle_roomListPush},
    {"DevOnlineRes", AES_KEY_TYPE_RANDOM, request_handle_devOnlineRes},
    {"DevOnlineDone", AES_KEY_TYPE_RANDOM, request_handle_devOnlineDone},
    {"CheckResRes", AES_KEY_TYPE_RANDOM, request_handle_checkResRes},
    {"CheckResDone", AES_KEY_TYPE_RANDOM, request_handle_checkResDone},
    {"binSubStatus", AES_KEY_TYPE_DEFAULT, request_handle_binSubStatus},
    {"binSubEvent", AES_KEY_TYPE_DEFAULT, request_handle_binSubEvent},
    {"syncPersistent", AES_KEY_TYPE_RANDOM, request_handle_syncPersistent},
    {"devListPushRes", AES_KEY_TYPE_RANDOM, request_handle_devListPushRes},
    {"485Configure", AES_KEY_TYPE_RANDOM, request_handle_485Configure},
    {"sceneSinglepush", AES_KEY_TYPE_RANDOM, request_handle_sceneSinglepush},
    {"switchBindPush", AES_KEY_TYPE_NONE, request_handle_switchBindPush},
    {"activation", AES_KEY_TYPE_RANDOM, request_handle_activation},
    {"CheckSceneExe", AES_KEY_TYPE_RANDOM, request_handle_checkSceneExe},
    {"updownFlag", AES_KEY_TYPE_RANDOM, request_handle_updown},
    {"getLoginInfo", AES_KEY_TYPE_RANDOM, request_handle_getLoginInfo},
    {"subDev", AES_KEY_TYPE_RANDOM, request_handle_subDev},
    {"statusCheckRes", AES_KEY_TYPE_RANDOM, request_handle_statusCheckRes},
    {"bind", AES_KEY_TYPE_NONE, request_bind_handle},
    {"subBDev", AES_KEY_TYPE_NONE, request_subBDev_handle},
    {"GnetDev", AES_KEY_TYPE_NONE, request_GnetDev_handle},
    {"bleCheck", AES_KEY_TYPE_NONE, request_bleCheck_handle},
    {"homeBind", AES_KEY_TYPE_NONE, request_homeBind_handle},
};

// The Bluetooth provisioning dialogue: the host's random key, its home
// identity, the network key and the Wi-Fi credentials change hands here, under
// the fixed default key or none. Only the Bluetooth link (the app next to the
// host, while pairing) may hold it; over any other way in it is dropped.
constexpr const char* kBluetoothOnly[] = {"bind", "subBDev", "GnetDev", "bleCheck", "homeBind"};

bool bluetooth_only(const char* name) {
  for (const char* n : kBluetoothOnly) {
    if (strcasecmp(n, name) == 0) return true;
  }
  return false;
}

// Every internal sender by name; null as above.
const request_send_handle_t kSenders[] = {
    {"scan", tavo_send_scan},
    {"binCmd", tavo_send_binCmd},
    {"jsonStatus", tavo_send_jsonStatus},
    {"syncDev", tavo_send_syncDev},
    {"miniAppRes", tavo_send_app_data},
    {"binStatus", tavo_send_binStatus},
    {"upDevList", nullptr},
    {"jsonStatus_mqtt", tavo_send_jsonStatus_mqtt},
    {"mulcastTst", tavo_send_multicast_test},
    {"syncDone", tavo_send_syncDone},
    {"sceneSingleSetRes", tavo_send_app_data},
    {"soLoadState", tavo_send_app_data},
    {"bleinfo", tavo_send_bleinfo},
};

request_handle_t s_handles_list[TAVO_HANDLES_MAX];
request_send_handle_t s_send_handles_list[TAVO_HANDLES_MAX];
// The tables may be extended at run time from any thread while the request
// thread looks names up in them.
std::mutex s_tables_mutex;
request_operate_cb_t s_operate_get = nullptr;
request_operate_cb_t s_operate_set = nullptr;

// Called with s_tables_mutex held.
void tables_init() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  static_assert(std::size(kHandlers) <= TAVO_HANDLES_MAX && std::size(kSenders) <= TAVO_HANDLES_MAX);
  std::size_t i = 0;
  for (const auto& h : kHandlers) s_handles_list[i++] = h;
  i = 0;
  for (const auto& s : kSenders) s_send_handles_list[i++] = s;
}

// The first slot of `name` (case-insensitive), or null. The first empty name
// ends a table.
template <typename Slot>
Slot* table_find(Slot (&table)[TAVO_HANDLES_MAX], const char* name) {
  for (auto& slot : table) {
    if (slot.name[0] == '\0') break;
    if (strcasecmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

// Replaces the function of an existing name or fills the first empty slot; a
// full table fails. The key rule of a new slot is `key_type`; an existing
// slot keeps its own unless `key_type` is given.
template <typename Slot, typename Func>
int table_set(Slot (&table)[TAVO_HANDLES_MAX], const char* name, Func func, int key_type) {
  if (name == nullptr || name[0] == '\0') return -2;
  std::lock_guard<std::mutex> lk(s_tables_mutex);
  tables_init();
  Slot* slot = table_find(table, name);
  // Null takes a function back out (the name and its key rule stay); a new
  // name needs a function.
  if (slot == nullptr && func == nullptr) return -2;
  if (slot == nullptr) {
    for (auto& s : table) {
      if (s.name[0] != '\0') continue;
      slot = &s;
      tavo_text_copy(slot->name, name);
      // Nothing said: only packets under the private key reach it.
      if constexpr (requires { slot->key_type; }) slot->key_type = AES_KEY_TYPE_RANDOM;
      break;
    }
  }
  if (slot == nullptr) {
    TAVO_LOGW("<%d> Mlink handles list is full\n", -1);
    return -1;
  }
  slot->func = func;
  if constexpr (requires { slot->key_type; }) {
    if (key_type >= 0) slot->key_type = static_cast<unsigned char>(key_type);
  }
  return 0;
}

}  // namespace

int request_set_handle(const char* name, request_handle_func_t func) {
  return table_set(s_handles_list, name, func, -1);
}

int request_set_handle(const char* name, request_handle_func_t func, aes_key_t key_type) {
  if (key_type < AES_KEY_TYPE_RANDOM || key_type > AES_KEY_TYPE_NONE) return -2;
  return table_set(s_handles_list, name, func, key_type);
}

int request_set_send_handle(const char* name, request_send_func_t func) {
  return table_set(s_send_handles_list, name, func, -1);
}

request_handle_func_t request_get_handle(const char* name, unsigned char* key_type) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(s_tables_mutex);
  tables_init();
  const request_handle_t* slot = table_find(s_handles_list, name);
  if (slot != nullptr && key_type != nullptr) *key_type = slot->key_type;
  return slot != nullptr ? slot->func : nullptr;
}

request_send_func_t request_get_send_handle(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(s_tables_mutex);
  tables_init();
  const request_send_handle_t* slot = table_find(s_send_handles_list, name);
  return slot != nullptr ? slot->func : nullptr;
}

int request_set_operate(request_operate_cb_t get, request_operate_cb_t set) {
  TAVO_CHECK_ARG(get != nullptr && set != nullptr);
  s_operate_get = get;
  s_operate_set = set;
  return 0;
}

int request_handle(request_data_t* req, unsigned char key_type, tavo_subdev_list_t* entry) {
  if (req == nullptr) return -1;
  // Called outside the tables' lock: a handler may extend the tables itself.
  if (req->data_type == DATA_TYPE_ONLY_SEND) {
    request_send_func_t func = request_get_send_handle(req->req_data);
    return func != nullptr ? func(req, entry) : -1;
  }
  if (key_type > AES_KEY_TYPE_NONE) return -1;
  cjson_ptr body = tavo_json_parse(req->req_data);
  const char* t = tavo_json_str(body.get(), "t");
  if (t == nullptr) return -1;
  request_handle_t slot{};
  {
    std::lock_guard<std::mutex> lk(s_tables_mutex);
    tables_init();
    if (const request_handle_t* found = table_find(s_handles_list, t)) slot = *found;
  }
  // Only the first slot of a name counts; a weaker key than it allows is refused.
  if (slot.name[0] == '\0' || key_type > slot.key_type) return -1;
  // Over Bluetooth the sender's stand-in carries the link it came by.
  if (bluetooth_only(slot.name) && (entry == nullptr || entry->dev_socket.type != SOCKET_CONNECT_TYPE_BLE)) {
    TAVO_LOGW("'%s' is served over Bluetooth only, dropped\n", slot.name);
    return -1;
  }
  if (slot.func == nullptr) {
    TAVO_LOGW("'%s' has no handler in this build\n", slot.name);
    return -1;
  }
  return slot.func(body.get(), req, entry);
}
