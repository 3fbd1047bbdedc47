// Senders and handlers of the app synchronisation group: the app pushes its
// device and room lists to the host page by page, the host pushes the devices
// it knows back to the app (acknowledged page by page) and reports which
// devices are on-line. The app's orders for the board's services (scene,
// switch binding, RS-485, up/down) are relayed by tavo_handle_order.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_cloud_app.h"
#include "tavo_cloud_event.h"
#include "tavo_handle.h"
#include "tavo_handle_internal.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using tavo_handle::app_of;
using tavo_handle::is_app;
using tavo_handle::no_reply;
using tavo_handle::reply;

namespace {

// ---- constants and state ------------------------------------------------------

constexpr const char* kDefaultRoomName = "全屋";
// The class value that means "nothing is being pushed to the app".
constexpr dev_type_t kNoPush = DEV_TYPE_MAX;
constexpr unsigned kOnlinePage = 100;  // register entries per "DevOnlinePush"

// All of it is touched by the request thread only, except where noted.
unsigned g_rooms_received = 0;  // rooms of the current "roomListPush" run
cjson_ptr g_room_changes;       // room id changes of an update run of "devListPush"
long g_online_start = -1;       // start of the last "DevOnlinePush" page
long g_check_start = -1;        // start of the last "CheckResPush" page
unsigned g_check_id = 0;

// ---- small helpers ------------------------------------------------------------

bool is_host_mac(const char* mac) {
  return mac[0] != '\0' && (strcmp(mac, product_get_host_mac_str()) == 0 || strcmp(mac, product_get_mac_str()) == 0);
}

// The short room id of room `id` in the room table; the id itself when the
// table does not know it.
unsigned room_sid_of(unsigned id) {
  unsigned sId = id;
  product_get_sId_form_roomlist(id, &sId);
  return sId;
}

// The room table (up to its first empty room) as [{"id","sId","name"},..].
std::string room_table_text() {
  cjson_ptr rooms(cJSON_CreateArray());
  TAVO_CHECK_MALLOC(rooms.get(), sizeof(cJSON));
  tavo_register_guard reg;
  for (const dev_roomlist_t& r : product_get_host_list()->roomlist) {
    if (r.name[0] == '\0') break;
    cJSON* o = cJSON_CreateObject();
    TAVO_CHECK_MALLOC(o, sizeof(cJSON));
    cJSON_AddNumberToObject(o, "id", r.id);
    cJSON_AddNumberToObject(o, "sId", r.sId);
    cJSON_AddStringToObject(o, "name", r.name);
    cJSON_AddItemToArray(rooms.get(), o);
  }
  return tavo_json_print(rooms.get());
}

void room_table_clear() {
  for (dev_roomlist_t& r : product_get_host_list()->roomlist) {
    if (r.name[0] == '\0') break;
    r = dev_roomlist_t{};
  }
}

// Posts a heap copy of `text` with an event that owns its context.
int post_text(tavo_event_t event, const std::string& text) {
  char* copy = strdup(text.c_str());
  TAVO_CHECK_MALLOC(copy, text.size() + 1);
  if (tavo_event_loop_send(event, copy) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

// ---- the device list from the app ---------------------------------------------

// The bus and gateway classes keep the on-line state their own services
// report; every other device the app lists is taken to be there.
bool app_sets_online(dev_type_t type) {
  return type != DEV_TYPE_CAN && type != DEV_TYPE_485 && type != DEV_TYPE_PWRGATEWAY && type != DEV_TYPE_CENTCTRL &&
         type != DEV_TYPE_MJGATEWAY;
}

// "devExt" without its backslashes (the app escapes it once more than JSON does).
void* dev_ext_copy(const char* text) {
  std::size_t n = strlen(text);
  char* out = static_cast<char*>(malloc(n + 1));
  TAVO_CHECK_MALLOC(out, n + 1);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != '\\') out[k++] = text[i];
  }
  out[k] = '\0';
  return out;
}

struct push_mode_t {
  bool user_pairing = false;
  bool update = false;
};

// Texts a record keeps must fit its fields: a cut key seals every packet
// wrongly, a cut MAC names another device.
template <std::size_t N>
bool fits(const char* text, const char (&)[N]) {
  return strlen(text) < N;
}

// One element of "devList". Called with the register locked.
void devlist_item(const cJSON* item, const push_mode_t& mode) {
  const char* mac = tavo_json_str(item, "mac");
  const char* name = tavo_json_str(item, "name");
  const char* mid = tavo_json_str(item, "mid");
  const char* hid = tavo_json_str(item, "hid");
  const char* key = tavo_json_str(item, "key");
  const char* ver = tavo_json_str(item, "ver");
  const char* vender = tavo_json_str(item, "vender");
  long long room = 0;
  if (mac == nullptr || name == nullptr || !tavo_json_member_whole(item, "roomId", 0, UINT32_MAX, &room) || mid == nullptr ||
      hid == nullptr || key == nullptr || ver == nullptr || vender == nullptr) {
    TAVO_LOGW("jmac jname jname jroomId jmid jhid key jver jvender is NULL\n");
    return;
  }
  tavo_subdev_list_t probe{};
  if (mac[0] == '\0' || name[0] == '\0' || !fits(mac, probe.mac) || !fits(key, probe.key) || !fits(mid, probe.mid)) {
    TAVO_LOGW("device '%s' of the app's list is not usable\n", mac);
    return;
  }
  long long macId = 0;
  const bool has_macId = tavo_json_member_whole(item, "macId", INT32_MIN, INT32_MAX, &macId);
  const char* devExt = tavo_json_str(item, "devExt");
  const char* noteName = tavo_json_str(item, "devNoteName");

  tavo_subdev_list_t* stored = product_get_subdev_form_host(mac);
  // Starting from the stored record keeps what the app does not send (class,
  // extension, buffers); the register only takes the fields it updates.
  tavo_subdev_list_t rec{};
  if (stored != nullptr && strcmp(stored->mac, mac) == 0) {
    rec = *stored;
  } else {
    stored = nullptr;
    rec.macId = -1;
    rec.dev_socket.fd = -1;
  }
  unsigned roomId = static_cast<unsigned>(room);
  if (mode.user_pairing) roomId = room_sid_of(roomId);
  if (stored != nullptr && stored->dev_type == DEV_TYPE_UDP && stored->roomId != roomId) {
    cjson_ptr set(cJSON_CreateObject());
    cJSON_AddStringToObject(set.get(), "subMac", mac);
    cJSON_AddNumberToObject(set.get(), "roomid", roomId);
    env_device_room_set_handle(set.get(), nullptr);
    tavo_udpdev_set_roomId(stored, roomId);
  }
  tavo_text_copy(rec.mac, mac);
  if (has_macId) rec.macId = static_cast<int32_t>(macId);
  rec.roomId = roomId;
  tavo_text_copy(rec.name, name);
  tavo_text_copy(rec.mid, mid);
  tavo_text_copy(rec.hid, hid);
  tavo_text_copy(rec.key, key);
  tavo_text_copy(rec.ver, ver);
  tavo_text_copy(rec.vender, vender);
  if (noteName != nullptr) tavo_text_copy(rec.noteName, noteName);
  // A new extension replaces the stored one; without one the stored one
  // stays (the register keeps an extension handed back to it unchanged).
  void* ext = devExt != nullptr ? dev_ext_copy(devExt) : nullptr;
  rec.devExt = ext != nullptr ? ext : stored != nullptr ? stored->devExt : nullptr;
  auto drop_ext = [&rec, ext] {
    free(ext);
    rec.devExt = nullptr;
  };

  // A model id with "_" is a virtual device of the app: the hub's services
  // learn of it, the register never holds it.
  if (strchr(mid, '_') != nullptr) {
    rec.online = 1;
    event_virtual_devinfo_publish(&rec);
    drop_ext();
    return;
  }

  if (rec.dev_type != DEV_TYPE_CAN && rec.dev_type != DEV_TYPE_485) {
    if (product_subdev_type_adapter(&rec) != 0) rec.dev_type = DEV_TYPE_NONE;
  }
  if (rec.dev_type == DEV_TYPE_NONE) {
    TAVO_LOGW("device type adapter failed,mac :%s ,type:%d\n", mac, static_cast<int>(rec.dev_type));
    drop_ext();
    return;
  }
  const dev_type_t type = rec.dev_type;
  if (app_sets_online(type)) rec.online = 1;
  rec.hb_ticks = type == DEV_TYPE_CENTCTRL ? TAVO_HB_TICKS_NEVER : static_cast<unsigned long>(tavo_get_ticks());
  rec.f_register = SERVER_REGISTERED;
  if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV) event_opDevices_info_publish(nullptr, &rec, type, 1);
  if (mode.update && g_room_changes) {
    cJSON* change = cJSON_CreateObject();
    TAVO_CHECK_MALLOC(change, sizeof(cJSON));
    cJSON_AddStringToObject(change, "mac", mac);
    cJSON_AddNumberToObject(change, "roomId", roomId);
    cJSON_AddStringToObject(change, "name", name);
    cJSON_AddItemToArray(g_room_changes.get(), change);
  }

  tavo_subdev_list_t* saved = product_add_subdev_to_host(&rec);
  if (saved == nullptr) {
    TAVO_LOGW("product_add_subdev_to_host failed \n");
    return;
  }
  // An update of a stored record keeps its class and on-line state: set them.
  saved->dev_type = type;
  saved->f_register = SERVER_REGISTERED;
  saved->hb_ticks = rec.hb_ticks;
  if (app_sets_online(type)) product_subdev_online_set(saved, 1, "bound");
  if (mode.update) {
    char* mac = strdup(saved->mac);
    TAVO_CHECK_MALLOC(mac, strlen(saved->mac) + 1);
    if (tavo_event_loop_send(TAVO_EVENT_DEV_INFO, mac) != 0) free(mac);
  }
  else event_sub_devinfo_publish(saved, 1);
  if (mode.user_pairing) {
    if (type == DEV_TYPE_FASTCON) {
      new_online_device_list(saved->mac);
      fastcon_all_refresh_list();
    }
    if (type == DEV_TYPE_UDP || type == DEV_TYPE_FASTCON) {
      event_room_set_delay_publish(saved->mac, 0);
      if (type == DEV_TYPE_UDP) tavo_udpdev_set_roomId(saved, saved->roomId);
    }
  }
}

// ---- pages from the host to the app ---------------------------------------------

// The linking list of push class `t` (0 union, 1 CAN, 2 RS-485), else null.
tavo_subdev_info_list_t* push_list(dev_type_t t, dev_type_t* selector) {
  tavo_host_info_t* host = product_get_host_list();
  switch (t) {
    case DEV_TYPE_NONE:
      *selector = DEV_TYPE_NONE;
      return host->subLinkingList;
    case DEV_TYPE_CAN:
      *selector = DEV_TYPE_CAN;
      return host->list_can_linking;
    case DEV_TYPE_485:
      *selector = DEV_TYPE_485;
      return host->list_485_linking;
    default:
      *selector = t;
      return nullptr;
  }
}

unsigned list_size(tavo_subdev_info_list_t* list) {
  tavo_register_guard reg;
  return list != nullptr ? list->subdev_count : 0;
}

// The push of class `type` starts: its count, and its first page is on its way.
int sync_persistent_start(tavo_subdev_list_t* app, dev_type_t type) {
  tavo_host_info_t* host = product_get_host_list();
  {
    // The event hub asks for pushes too, from its own thread.
    tavo_register_guard reg;
    host->t_syncPersistent = type;
  }
  if (type == DEV_TYPE_OPGATEWAY) {
    uds_subdev_status_check_publish(DEV_TYPE_OPGATEWAY, "status", nullptr);
    return 0;
  }
  dev_type_t selector = type;
  tavo_subdev_info_list_t* list = push_list(type, &selector);
  if (type <= DEV_TYPE_485) {
    if (list == nullptr) return 0;
    const unsigned size = list_size(list);
    {
      tavo_register_guard reg;
      list->synced_index = 0;
    }
    if (size > 0) tavo_miniApp_devListPush_send(app, 0, 0, list, selector);
    return static_cast<int>(size);
  }
  int count = 0;
  {
    tavo_register_guard reg;
    count = product_subDevList_devType_count(host->subList, host->devCnt, selector);
  }
  if (count > 0) tavo_miniApp_devListPush_send(app, 1, 0, nullptr, selector);
  return std::max(count, 0);
}

// The register entries a report to the app covers from `start`: at most
// kOnlinePage, without the app, class-0 records and the host's own.
template <typename Each>
void report_walk(unsigned start, Each each) {
  tavo_register_guard reg;
  const tavo_host_info_t* host = product_get_host_list();
  for (unsigned i = start; i < host->devCnt && i < start + kOnlinePage && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    const tavo_subdev_list_t* e = host->subList[i];
    if (e == nullptr || e->dev_type == DEV_TYPE_MINIPRO || e->dev_type == DEV_TYPE_NONE || is_host_mac(e->mac))
      continue;
    each(e);
  }
}

// The start of the page a report acknowledgement asks for: -1 refused, -2 the
// report is over, else the start (remembered in *last).
long report_page_start(const cJSON* body, long* last) {
  long long i = 0, num = 0;
  if (!tavo_json_member_whole(body, "i", 0, UINT32_MAX, &i) || !tavo_json_member_whole(body, "num", 0, UINT32_MAX, &num)) {
    TAVO_LOGW("page acknowledgement without 'i' or 'num'\n");
    return -1;
  }
  const long start = static_cast<long>(i + num);
  if (i == 0 && num == 0) *last = -1;  // a new report
  if (start < *last) {
    TAVO_LOGW("send device index is error,old:%ld,new:%ld\n", *last, start);
    return -1;
  }
  long devices = 0;
  {
    tavo_register_guard reg;
    devices = static_cast<long>(product_get_host_list()->devCnt);
  }
  if (start >= devices - 1) {
    *last = -1;
    return -2;
  }
  *last = start;
  return start;
}

// The app's end of a report: the resends stop and the next report starts
// anew. The "sum" the app counted, or -1.
long long report_done(const cJSON* body, long* last, const char* what) {
  long long sum = 0;
  if (!tavo_json_member_whole(body, "sum", 0, UINT32_MAX, &sum)) {
    TAVO_LOGW("%s packet have not 'sum'!\n", what);
    return -1;
  }
  checkRes_send_retry_cansle();
  *last = -1;
  return sum;
}

long registered_but_app() {
  tavo_register_guard reg;
  return static_cast<long>(product_get_host_list()->devCnt) - 1;
}


}  // namespace

// ---- senders ----------------------------------------------------------------------

int tavo_send_syncDev(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDev");
  cJSON_AddStringToObject(obj.get(), "cid", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "i", product_get_host_list()->miniprocurCnt);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

// The app entry's prepared text (replies staged by the handlers). The scene
// answers stage it from their own thread: read it under the register's lock.
int tavo_send_app_data(request_data_t* req, tavo_subdev_list_t* entry) {
  std::string text;
  {
    tavo_register_guard reg;
    if (entry == nullptr || entry->dev_type != DEV_TYPE_MINIPRO || entry->data == nullptr) return -1;
    text.assign(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE));
  }
  if (text.empty()) return -1;
  return request_reply_set(req, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_syncDone(request_data_t* req, tavo_subdev_list_t*) {
  tavo_host_info_t* host = product_get_host_list();
  // Nothing until every device the app announced has arrived.
  if (host->miniprocurCnt < host->miniproCnt) {
    req->rsp_size = 0;
    return 0;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDone");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "sum", host->miniprocurCnt);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

// ---- the device and room lists from the app -------------------------------------------

int request_handle_devListPush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  if (!is_app(entry)) {
    TAVO_LOGW("dev_type is err, -> %d\n", entry != nullptr ? static_cast<int>(entry->dev_type) : -1);
    return -1;
  }
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "devList");
  long long i = 0;
  if (!cJSON_IsArray(list) || !tavo_json_member_whole(body, "i", 0, UINT32_MAX, &i)) {
    TAVO_LOGW("devListPush packet have not 'devList' or 'i'!\n");
    return -1;
  }
  long long v = 0;
  push_mode_t mode;
  mode.user_pairing = tavo_json_member_whole(body, "pairMod", 0, 1, &v) && v == 1;
  long long sum = 0;
  mode.update = tavo_json_member_whole(body, "operType", 0, 1, &v) && v == 1 && tavo_json_member_whole(body, "sum", 0, UINT32_MAX, &sum) && sum > 1;
  const unsigned size = static_cast<unsigned>(cJSON_GetArraySize(list));

  tavo_host_info_t* host = product_get_host_list();
  unsigned received = 0;
  unsigned announced = 0;
  {
    tavo_register_guard reg;
    if (static_cast<unsigned long long>(i) != host->miniprocurCnt) {
      TAVO_LOGW("i value[%lld] is unequal to host_info->miniprocurCnt[%u] !\n", i, host->miniprocurCnt);
    } else {
      if (mode.update && i == 0) g_room_changes.reset(cJSON_CreateArray());
      host->miniprocurCnt += size;
      const cJSON* item = nullptr;
      cJSON_ArrayForEach(item, list) devlist_item(item, mode);
    }
    received = host->miniprocurCnt;
    announced = host->miniproCnt;
  }

  cjson_ptr obj(cJSON_CreateObject());
  if (received < announced) {
    cJSON_AddStringToObject(obj.get(), "t", "devListPushRes");
    cJSON_AddNumberToObject(obj.get(), "i", static_cast<double>(i));
    cJSON_AddNumberToObject(obj.get(), "num", size);
    cJSON_AddNumberToObject(obj.get(), "sum", announced);
    return reply(req, obj.get());
  }
  tavo_event_loop_send(TAVO_EVENT_SYNC_DONE, nullptr);
  cJSON_AddStringToObject(obj.get(), "t", "syncDone");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  cJSON_AddNumberToObject(obj.get(), "sum", received);
  if (mode.update && g_room_changes) {
    event_update_roomId_publish(g_room_changes.get());
    g_room_changes.reset();
  }
  return reply(req, obj.get());
}

int request_handle_roomListPush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  if (!is_app(entry)) {
    TAVO_LOGW("dev_type is err, -> %d\n", entry != nullptr ? static_cast<int>(entry->dev_type) : -1);
    return -1;
  }
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(body, "i");
  const cJSON* jsum = cJSON_GetObjectItemCaseSensitive(body, "sum");
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(body, "roomList");
  if (ji == nullptr || jsum == nullptr || rooms == nullptr) {
    TAVO_LOGW("data error!\n");
    return -1;
  }
  long long i = 0, sum = 0;
  if (!tavo_json_whole(ji, 0, UINT32_MAX, &i) || !tavo_json_whole(jsum, 0, UINT32_MAX, &sum) ||
      !cJSON_IsArray(rooms)) {
    TAVO_LOGW("type illegal!\n");
    return -1;
  }
  if (i >= sum) {
    TAVO_LOGW("i:%lld bigger than sum:%lld!\n", i, sum);
    return -1;
  }
  const unsigned size = static_cast<unsigned>(cJSON_GetArraySize(rooms));
  {
    tavo_register_guard reg;
    tavo_host_info_t* host = product_get_host_list();
    if (i == 0) {
      room_table_clear();
      g_rooms_received = 0;
    }
    if (static_cast<unsigned long long>(i) == g_rooms_received) {
      unsigned at = 0;
      while (at < TAVO_ROOMLIST_SIZE && host->roomlist[at].name[0] != '\0') ++at;
      const cJSON* room = nullptr;
      cJSON_ArrayForEach(room, rooms) {
        long long sId = 0, id = 0;
        const char* name = tavo_json_str(room, "name");
        // A room without a name would end the table where it stands.
        if (at >= TAVO_ROOMLIST_SIZE || name == nullptr || name[0] == '\0' || !tavo_json_member_whole(room, "sId", 0, UINT32_MAX, &sId))
          continue;
        if (!tavo_json_member_whole(room, "id", 0, UINT32_MAX, &id)) id = sId;
        host->roomlist[at].id = static_cast<unsigned>(id);
        host->roomlist[at].sId = static_cast<unsigned>(sId);
        tavo_text_copy(host->roomlist[at].name, name);
        ++at;
      }
      g_rooms_received += size;
    }
  }
  cjson_ptr obj(cJSON_CreateObject());
  if (g_rooms_received < sum) {
    cJSON_AddStringToObject(obj.get(), "t", "roomListPushRes");
    cJSON_AddNumberToObject(obj.get(), "i", static_cast<double>(i));
    cJSON_AddNumberToObject(obj.get(), "num", size);
    cJSON_AddNumberToObject(obj.get(), "sum", static_cast<double>(sum));
    return reply(req, obj.get());
  }
  cJSON_AddStringToObject(obj.get(), "t", "syncRoomListDone");
  cJSON_AddNumberToObject(obj.get(), "sum", static_cast<double>(sum));
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  post_text(TAVO_EVENT_ROOM_LIST, room_table_text());
  g_rooms_received = 0;
  return reply(req, obj.get());
}

int request_handle_upRoomInfo(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(body, "roomList");
  if (!cJSON_IsArray(rooms)) {
    TAVO_LOGW("json_roomlist is null\n");
    return -1;
  }
  if (cJSON_GetArraySize(rooms) <= 0) {
    TAVO_LOGW("roomlist_size less than 0\n");
    return -1;
  }
  {
    tavo_register_guard reg;
    tavo_host_info_t* host = product_get_host_list();
    room_table_clear();
    unsigned at = 0;
    int given = 0;
    bool has_whole_home = false;
    const cJSON* room = nullptr;
    cJSON_ArrayForEach(room, rooms) {
      if (given++ >= TAVO_ROOMLIST_SIZE) break;
      long long id = 0, sId = 0;
      const char* name = tavo_json_str(room, "name");
      if (!tavo_json_member_whole(room, "id", 0, UINT32_MAX, &id) || !tavo_json_member_whole(room, "sId", 0, UINT32_MAX, &sId) || name == nullptr) {
        TAVO_LOGW("json_id or json_sid or json_name  is NULL\n");
        continue;
      }
      // Rooms are kept packed: a gap or an empty name would end the table.
      if (name[0] == '\0') continue;
      host->roomlist[at].id = static_cast<unsigned>(id);
      host->roomlist[at].sId = static_cast<unsigned>(sId);
      tavo_text_copy(host->roomlist[at].name, name);
      ++at;
      if (id == 0 && sId == 0) has_whole_home = true;
    }
    if (!has_whole_home && at < TAVO_ROOMLIST_SIZE) {
      host->roomlist[at] = dev_roomlist_t{};
      tavo_text_copy(host->roomlist[at].name, kDefaultRoomName);
    }
  }
  post_text(TAVO_EVENT_ROOM_INFO, room_table_text());
  return no_reply(req);
}

// ---- pushes from the host to the app ------------------------------------------------

int tavo_syncPersistent_handle(cJSON* body, tavo_subdev_list_t* app) {
  long long oper = 0;
  if (!tavo_json_member_whole(body, "oper", INT32_MIN, INT32_MAX, &oper)) {
    TAVO_LOGW("syncPersistent 'oper' is null\n");
    return -1;
  }
  tavo_host_info_t* host = product_get_host_list();
  if (oper == 0) {
    tavo_register_guard reg;
    host->t_syncPersistent = kNoPush;
    checkRes_send_retry_cansle();
    return -2;
  }
  long long type = 0;
  if (oper != 1 || !tavo_json_member_whole(body, "type", 0, DEV_TYPE_CURTAINER, &type)) {
    TAVO_LOGW("syncPersistent 'oper' or 'type' is illegal\n");
    return -1;
  }
  return sync_persistent_start(app, static_cast<dev_type_t>(type));
}

int request_handle_syncPersistent(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  int count = tavo_syncPersistent_handle(body, app_of(entry));
  if (count == -2) return no_reply(req);
  if (count < 0) return -1;
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncPersistentAck");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  cJSON_AddNumberToObject(obj.get(), "sum", count);
  return reply(req, obj.get());
}

int request_handle_devListPushRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  long long i = 0, num = 0, sum = 0;
  if (!tavo_json_member_whole(body, "i", 0, UINT32_MAX, &i) || !tavo_json_member_whole(body, "num", 0, UINT32_MAX, &num) ||
      !tavo_json_member_whole(body, "sum", 0, UINT32_MAX, &sum)) {
    TAVO_LOGW("devListPushRes packet is illegal!\n");
    return -1;
  }
  dev_type_t t = kNoPush;
  {
    tavo_register_guard reg;
    t = product_get_host_list()->t_syncPersistent;
  }
  if (t == kNoPush || t == DEV_TYPE_OPGATEWAY) return no_reply(req);
  dev_type_t selector = t;
  tavo_subdev_info_list_t* list = push_list(t, &selector);
  const bool from_register = t > DEV_TYPE_485;
  if (!from_register && list == nullptr) return no_reply(req);
  long long next = i + num;
  const unsigned size = list_size(list);
  if (next >= sum) {
    checkRes_send_retry_cansle();
    if (from_register || static_cast<unsigned long long>(sum) >= size) {
      if (list != nullptr) {
        tavo_register_guard reg;
        list->synced_index = TAVO_SYNCED_ALL;
      }
      return no_reply(req);
    }
  }
  if (!from_register) {
    next = std::min<long long>(next, size);
    tavo_register_guard reg;
    list->synced_index = static_cast<unsigned>(next);
  }
  tavo_miniApp_devListPush_send(app_of(entry), from_register ? 1 : 0, static_cast<unsigned>(next), list, selector);
  return no_reply(req);
}

int request_handle_devOnlineRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  long start = report_page_start(body, &g_online_start);
  if (start == -1) return -1;
  if (start == -2) return no_reply(req);
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "DevOnlinePush");
  cJSON* online = cJSON_AddArrayToObject(obj.get(), "online");
  cJSON* offline = cJSON_AddArrayToObject(obj.get(), "offline");
  report_walk(static_cast<unsigned>(start), [&](const tavo_subdev_list_t* e) {
    cJSON_AddItemToArray(e->online ? online : offline, cJSON_CreateString(e->mac));
  });
  cJSON_AddNumberToObject(obj.get(), "sum", static_cast<double>(registered_but_app()));
  cJSON_AddNumberToObject(obj.get(), "i", static_cast<double>(start));
  miniApp_retry_response_send(app_of(entry), tavo_json_print(obj.get()).c_str());
  return no_reply(req);
}

int request_handle_devOnlineDone(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const long long sum = report_done(body, &g_online_start, "DevOnlineDone");
  if (sum < 0) return -1;
  const long devices = registered_but_app() + 1;
  if (sum != devices) TAVO_LOGW("devOnline push number failed!dev count is %ld ,push number is %lld\n", devices, sum);
  return no_reply(req);
}

int request_handle_checkResRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  long long i = 0, num = 0;
  const bool first = tavo_json_member_whole(body, "i", 0, 0, &i) && tavo_json_member_whole(body, "num", 0, 0, &num);
  long start = report_page_start(body, &g_check_start);
  if (start == -1) return -1;
  if (start == -2) return no_reply(req);
  if (first) ++g_check_id;
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "CheckResPush");
  // The check reports the devices that did not answer: those off-line.
  cJSON* failed = cJSON_AddArrayToObject(obj.get(), "failDev");
  report_walk(static_cast<unsigned>(start), [&](const tavo_subdev_list_t* e) {
    if (!e->online) cJSON_AddItemToArray(failed, cJSON_CreateString(e->mac));
  });
  cJSON_AddNumberToObject(obj.get(), "sum", static_cast<double>(registered_but_app()));
  cJSON_AddNumberToObject(obj.get(), "checkId", g_check_id);
  cJSON_AddNumberToObject(obj.get(), "i", static_cast<double>(start));
  miniApp_retry_response_send(app_of(entry), tavo_json_print(obj.get()).c_str());
  return no_reply(req);
}

int request_handle_checkResDone(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  if (report_done(body, &g_check_start, "CheckResDone") < 0) return -1;
  return no_reply(req);
}
