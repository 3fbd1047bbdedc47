// The event hub's device event handlers: what the hub worker does with an
// opened event about devices (register, request queue, answers on the bus).
// The host's own events and its run-time values are
// tavo_uds_handle_host.cpp; the pairing window and the delayed bus checks
// tavo_uds_handle_timers.cpp.
//
// Handlers run on the hub worker only.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_cloud_event.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "tavo_uds.h"
#include "tavo_uds_handle_internal.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

namespace {

// ---- bus linking lists ("/jsonStatus" of CAN and RS-485 devices) -----------

// Adds a bus device the first time it reports, tells the app when it is
// being synchronised for that class, and arms the first on-line check.
void linking_announce(const char* mac, const char* mid, dev_type_t list_type, dev_type_t sync_type) {
  // Holds the register's lock for the whole check, add and re-read, so all three see one state of
  // the linking list.
  tavo_register_guard reg;
  // Only a device not yet on this list is announced. A repeated report returns here without
  // publishing or re-arming the check.
  if (product_linkinglist_dev_get(mac, list_type, 0) != nullptr) return;
  // Any list type other than DEV_TYPE_CAN goes to the RS-485 list. Callers pass DEV_TYPE_485 as
  // list_type for MJGATEWAY devices as well.
  int added = list_type == DEV_TYPE_CAN ? product_linkinglist_candev_add(mac, mid)
                                        : product_linkinglist_485dev_add(mac, mid);
  // A failed add, or an entry that cannot be found right after adding it, ends the announcement
  // without telling the app.
  if (added < 0) return;
  tavo_subdev_info_t* entry = product_linkinglist_dev_get(mac, list_type, 0);
  if (entry == nullptr) return;
  // The app hears of the device when t_syncPersistent is DEV_TYPE_NONE or equals sync_type. For
  // example, an MJGATEWAY device joins the 485 list but is published only when the host syncs NONE
  // or MJGATEWAY, not 485.
  dev_type_t sync = product_get_host_list()->t_syncPersistent;
  if (sync == DEV_TYPE_NONE || sync == sync_type) event_syncAckHttp_subdev_info_publish(entry, 0);
  // The check fires after 5000 ms with this entry's type. A second device announced before then
  // restarts the same named timer and replaces the type the check will carry.
  sub_dev_online_sync_delay(5000, entry->dev_type);
}

}  // namespace

// ---- handlers ------------------------------------------------------------------

int env_type_4_handle(cJSON* plaintext, const char* /*sub*/, const char* /*topic*/) {
  // Both members must be arrays. Empty arrays are accepted and still lead to the connect upload at
  // the end.
  const cJSON* offline = cJSON_GetObjectItemCaseSensitive(plaintext, "offlineSub");
  const cJSON* online = cJSON_GetObjectItemCaseSensitive(plaintext, "onlineSub");
  if (!cJSON_IsArray(offline) || !cJSON_IsArray(online)) {
    TAVO_LOGW("online_json or offline_json  is NULL\n");
    return -1;
  }
  // MACs are copied into strings so they can be used after the register's lock is released below.
  std::vector<std::pair<std::string, dev_type_t>> back;  // devices back on line
  {
    tavo_register_guard reg;
    const cJSON* item = nullptr;
    // A MAC may be on the host list, the linking list, or both. Each list is handled on its own,
    // and the linking list is read again to log whether the device really left it.
    cJSON_ArrayForEach(item, offline) {
      if (!cJSON_IsString(item)) continue;
      const char* mac = item->valuestring;
      if (tavo_subdev_list_t* e = product_get_subdev_form_host(mac)) product_subdev_online_set(e, 0, "bus_report");
      if (tavo_subdev_info_t* l = product_linkinglist_dev_get(mac, DEV_TYPE_NONE, 1)) {
        dev_type_t type = l->dev_type;
        product_linkinglist_linedev_offline(mac, type);
        if (product_linkinglist_dev_get(mac, DEV_TYPE_NONE, 1) == nullptr) TAVO_LOGI("delete success\n");
        else TAVO_LOGW("delete failure\n");
      }
    }
    // An on-line MAC the host list does not know is skipped. Only devices found there are marked
    // on line and remembered with their type.
    cJSON_ArrayForEach(item, online) {
      if (!cJSON_IsString(item)) continue;
      tavo_subdev_list_t* e = product_get_subdev_form_host(item->valuestring);
      if (e == nullptr) continue;
      product_subdev_online_set(e, 1, "bus_report");
      back.emplace_back(item->valuestring, e->dev_type);
    }
  }
  // May ask the bus for the device's status: done without the register's
  // lock, as the register does it.
  for (const auto& [mac, type] : back) product_linkinglist_linedev_online(mac.c_str(), type);
  // Runs once per event, whatever the arrays held.
  tavo_connect_upload_delay();
  return 0;
}

// Dispatches by topic prefix; the first matching branch wins. A topic matching no prefix returns 0
// with nothing done.
int env_type_0_handle(cJSON* plaintext, const char* /*sub*/, const char* topic) {
  if (plaintext == nullptr || topic == nullptr) {
    TAVO_LOGW("parameters illegal!\n");
    return -1;
  }
  if (starts_with(topic, "checkDevHttp")) {
    tavo_dev_checking_handle(plaintext, nullptr);
  } else if (starts_with(topic, "syncPersistentHttp")) {
    tavo_syncPersistent_handle(plaintext, nullptr);
  } else if (starts_with(topic, "activationHttp")) {
    tavo_activation_handle(plaintext, nullptr);
  } else if (starts_with(topic, "restore/cloud/touch")) {
    tavo_cloudbackup_handle(plaintext, nullptr);
  } else if (starts_with(topic, "host/info/request")) {
    hostInfo_response_publish();
  } else if (starts_with(topic, "roomInfoHttp")) {
    // A missing "t" and a "t" other than the string "roomList" are logged differently, but both
    // return -1 before the room table is touched.
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(plaintext, "t");
    if (t == nullptr) {
      TAVO_LOGW("jt is null!\n");
      return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "roomList") != 0) {
      TAVO_LOGW("t isn't roomList!\n");
      return -1;
    }
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(plaintext, "roomList");
    // Checked before the table is cleared: a malformed event must not wipe
    // the rooms the host has.
    if (!cJSON_IsArray(list)) {
      TAVO_LOGW("jinfolist is null \n");
      return -1;
    }
    tavo_register_guard reg;
    dev_roomlist_t* rooms = product_get_host_list()->roomlist;
    // The table is kept packed from index 0, so clearing stops at the first slot with an empty
    // name.
    for (int k = 0; k < TAVO_ROOMLIST_SIZE && rooms[k].name[0] != '\0'; ++k) rooms[k] = dev_roomlist_t{};
    int used = 0;
    const cJSON* room = nullptr;
    // Rooms past TAVO_ROOMLIST_SIZE are dropped. A room with a bad id, sId or name is skipped
    // without taking a slot, which keeps the table packed.
    cJSON_ArrayForEach(room, list) {
      if (used >= TAVO_ROOMLIST_SIZE) break;
      long long id = 0, sId = 0;
      const char* name = tavo_json_str(room, "name");
      // id and sId must be whole numbers within 0..UINT32_MAX, so the casts to unsigned below
      // cannot wrap.
      if (!tavo_json_member_whole(room, "id", 0, UINT32_MAX, &id) || !tavo_json_member_whole(room, "sId", 0, UINT32_MAX, &sId) ||
          name == nullptr) {
        TAVO_LOGW("jid or jsId or jname is NULL \n");
        continue;
      }
      rooms[used].id = static_cast<unsigned>(id);
      rooms[used].sId = static_cast<unsigned>(sId);
      tavo_text_copy(rooms[used].name, name);
      ++used;
    }
  }
  return 0;
}

// Serialises the payload and posts it to the request queue under the given MAC, with a socket
// descriptor that has no fd (-1). The return code is the post's own.
int dev_status_handle(cJSON* payload, const char* mac, const char* topic) {
  if (payload == nullptr) {
    TAVO_LOGW("jcandata is NULL!\n");
    return -1;
  }
  std::string text = tavo_json_print(payload);
  dev_socket_t sock{};
  sock.fd = -1;
  // "/online" and "mqtt/ctrl" must match exactly, while "Timer/set" is a prefix. So "Timer/set/7"
  // gets UDS, but "/online/x" gets NONE.
  if (str_eq(topic, "/online") || str_eq(topic, "mqtt/ctrl")) sock.type = SOCKET_CONNECT_TYPE_MQTT;
  else if (starts_with(topic, "Timer/set")) sock.type = SOCKET_CONNECT_TYPE_UDS;
  else sock.type = SOCKET_CONNECT_TYPE_NONE;
  int rc = tavo_uds_request_post(text, sock, mac);
  if (rc != 0) TAVO_LOGW("tavo_request_queue_send is fail!\n");
  return rc;
}

int evnt_handler_cb_jsonStatus(const char* topic, cJSON* payload) {
  const char* mac = tavo_json_str(payload, "mac");
  const char* mid = tavo_json_str(payload, "mid");
  if (mac == nullptr || mid == nullptr) {
    TAVO_LOGW("mac_json or mid_json is NULL\n");
    return -1;
  }
  // The device class comes from the configuration for "mid", not from the register. A device of
  // another class is forwarded without being listed.
  const dev_type_t kind = product_get_subdev_type_by_config(mid);
  if (kind == DEV_TYPE_CAN) {
    linking_announce(mac, mid, DEV_TYPE_CAN, DEV_TYPE_CAN);
  } else if (kind == DEV_TYPE_485 || kind == DEV_TYPE_MJGATEWAY) {
    linking_announce(mac, mid, DEV_TYPE_485, kind);
  }
  // A UDP device's jsonStatus is never queued, even though a CAN or 485 device's report is queued
  // after being listed.
  if (kind == DEV_TYPE_UDP) return 0;
  return dev_status_handle(payload, mac, topic);
}

int evnt_handler_cb_jsonReq(const char* topic, cJSON* payload) {
  const char* sub = tavo_json_str(payload, "sub");
  const char* mac = tavo_json_str(payload, "mac");
  // "sub" names the device when present; "mac" is used only when "sub" is absent.
  const char* dev_mac = sub != nullptr ? sub : mac;
  if (dev_mac == nullptr) {
    TAVO_LOGW("sub_json or mac_json is null\n");
    return -1;
  }
  // The lock stays held through dev_status_handle, so the queue post happens under the register's
  // lock.
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(dev_mac);
  if (dev == nullptr) {
    TAVO_LOGW("dev is NULL\n");
    return -1;
  }
  // Only UDP and Wi-Fi devices have their requests converted; any other type returns 0 without
  // queuing.
  if (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_WIFI) return 0;
  TAVO_LOGI("UDP devices and Wi-Fi devices need to be converted.\n");
  // The register's spelling of the MAC is queued, not the one in the event.
  return dev_status_handle(payload, dev->mac, topic);
}

int evnt_handler_cb_binStatus(const char* topic, cJSON* payload) {
  const char* mac = tavo_json_str(payload, "mac");
  if (mac == nullptr) {
    TAVO_LOGW("mac_json is null\n");
    return -1;
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  // An unknown or non-UDP device is not an error: it returns 0 with nothing queued.
  if (dev == nullptr || dev->dev_type != DEV_TYPE_UDP) return 0;
  TAVO_LOGI("binstatus switch to jsonstatus\n");
  return dev_status_handle(payload, dev->mac, topic);
}

int env_store4massage_handle(cJSON* plaintext, const char* mac, const char* sub) {
  tavo_register_guard reg;
  // A null mac is treated the same as a parent that does not exist.
  tavo_subdev_list_t* parent = mac != nullptr ? product_get_subdev_form_host(mac) : nullptr;
  if (parent == nullptr) {
    TAVO_LOGW("the parent device [%s] isn't exist\n", mac != nullptr ? mac : "");
    return -1;
  }
  // The host republishes a child's events retained; reading them back while
  // the child already holds events would queue every event twice. Decided
  // per child: another child of the same parent may still be waiting for its
  // own events.
  tavo_subdev_list_t* child = sub != nullptr ? product_get_subsubdev_form_host(mac, sub) : nullptr;
  // The duplicate check runs before the payload is validated, so a repeated delivery returns 0
  // even when its body is malformed.
  if (child != nullptr && child->event_list != nullptr && getTheQueMsgNodeNumInList(child->event_list) > 0) {
    TAVO_LOGI("ignore [store4massage] duplicate subscriptions\n");
    return 0;
  }
  if (!cJSON_IsArray(plaintext)) {
    TAVO_LOGW("the event json package type is not cjson_array!\n");
    return -1;
  }
  // A known parent without this child (or with no sub given) fails only after the array check.
  if (child == nullptr) {
    TAVO_LOGW("Under %s, %s is not exist\n", mac, sub != nullptr ? sub : "");
    return -1;
  }
  const cJSON* ev = nullptr;
  cJSON_ArrayForEach(ev, plaintext) {
    // Non-string entries are skipped. Each string is inserted in array order with flag 0.
    if (cJSON_IsString(ev)) product_subsubdev_event_insert(parent, child, ev->valuestring, 0);
  }
  return 0;
}

int env_timeinfo_handle(cJSON* plaintext, const char* /*mac*/, const char* /*sub*/) {
  // Timers are loaded only into an empty list. Once any timer exists, later Timedat events are
  // ignored and return 0.
  if (timer_app_list_size() > 0) {
    TAVO_LOGI("timer_app_list node size is not equal to 0,ignore\n");
    return 0;
  }
  if (!str_eq(tavo_json_str(plaintext, "t"), "Timedat")) return -1;
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(plaintext, "list");
  if (!cJSON_IsArray(list)) return -1;
  int rc = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const char* mac = tavo_json_str(item, "mac");
    const cJSON* action = cJSON_GetObjectItemCaseSensitive(item, "action");
    long long timeid = 0, mday = 0, hour = 0, min = 0, enable = 0;
    // Bounds are hour 0..23, min 0..59 and timeid 0..INT32_MAX. Any missing or out-of-range member
    // skips only this item.
    if (mac == nullptr || action == nullptr || !tavo_json_member_whole(item, "timeid", 0, INT32_MAX, &timeid) ||
        !tavo_json_member_whole(item, "mday", INT32_MIN, INT32_MAX, &mday) || !tavo_json_member_whole(item, "hour", 0, 23, &hour) ||
        !tavo_json_member_whole(item, "min", 0, 59, &min) || !tavo_json_member_whole(item, "enable", INT32_MIN, INT32_MAX, &enable)) {
      TAVO_LOGW("mac or timeid or action or mday or hour or min or enable is NULL \n");
      continue;
    }
    std::string mid;
    bool centctrl = false;
    {
      // The lock covers only the lookup. mid and the central-control flag are copied so the timer
      // add runs unlocked.
      tavo_register_guard reg;
      tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
      if (dev == nullptr) {
        TAVO_LOGW("the target devicer isn't exist,can not add the timer\n");
        continue;
      }
      mid = dev->mid;
      centctrl = dev->dev_type == DEV_TYPE_CENTCTRL;
    }
    // The printed action is a temporary string that lives until the end of the statement, so its
    // c_str stays valid for the whole call.
    timer_node_s* node = timer_node_create(static_cast<int>(timeid), static_cast<timer_valid_pday_t>(mday),
                                           static_cast<int>(hour), static_cast<int>(min), static_cast<int>(enable),
                                           tavo_json_print(action).c_str());
    // rc is overwritten by each add. The result is that of the last item that reached the add: a
    // failure followed by a success returns 0, and a list whose items are all skipped returns 0.
    rc = timer_node_Add(&timer_app_list, node, mac, centctrl ? 1 : 0, tavo_timer_max_quantity_get(mid.c_str()));
    if (rc != 0) TAVO_LOGW("%s add %d timer failed \n", mac, static_cast<int>(timeid));
  }
  return rc;
}

int env_device_room_set_handle(cJSON* payload, const char* topic) {
  const char* subMac = tavo_json_str(payload, "subMac");
  long long room = 0;
  // roomid must be a whole number within 0..UINT32_MAX. A missing subMac or bad roomid returns -1
  // before any lookup.
  if (subMac == nullptr || !tavo_json_member_whole(payload, "roomid", 0, UINT32_MAX, &room)) {
    TAVO_LOGW("json_sub or json_roomid  is null!\n");
    return -1;
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(subMac);
  if (dev == nullptr) {
    TAVO_LOGW("%s sub device is not exist!\n", subMac);
    return -1;
  }
  // The lookup can return an entry whose MAC differs from the name given (see the 12-character
  // note further down). A room is set only for an exact match.
  if (strcmp(dev->mac, subMac) != 0) {
    TAVO_LOGW("%s isn't pair compelete with %s!\n", dev->mac, subMac);
    return -1;
  }
  const unsigned old_room = dev->roomId;
  const unsigned new_room = static_cast<unsigned>(room);
  // Stored even when unchanged. The scene and fastcon work below runs only when the room actually
  // changes.
  dev->roomId = new_room;
  if (old_room != new_room) {
    // For example, moving from room 3 to room 5: scenes 196609 and 196610 are called with 2 and no
    // command, then scenes 327681 (Pow 1) and 327682 (Pow 0) with 1. Room 0 has no scenes on
    // either side.
    if (dev->dev_type == DEV_TYPE_UDP) {
      // A room's default scenes: room on (room x 65536 + 1) switches the
      // device on, room off (+ 2) switches it off.
      if (old_room != 0) {
        for (long k = 1; k <= 2; ++k) tavo_udpdev_set_scene(dev, old_room * 65536L + k, 2, nullptr, old_room, nullptr);
      }
      if (new_room != 0) {
        for (long k = 1; k <= 2; ++k) {
          cjson_ptr pow = tavo_json_parse(k == 1 ? R"({"t":"cmd","opt":["Pow"],"p":[1]})" : R"({"t":"cmd","opt":["Pow"],"p":[0]})");
          tavo_udpdev_set_scene(dev, new_room * 65536L + k, 1, nullptr, new_room, pow.get());
        }
      }
    } else if (dev->dev_type == DEV_TYPE_FASTCON) {
      // FASTCON devices pass the new room to the fastcon module instead of using scenes.
      fastcon_room_set_handle(dev->mac, dev->mid, new_room);
    }
  }
  // Device information is published only for "room/set" or "/notice" topics. Other callers change
  // the room silently.
  if (starts_with(topic, "room/set") || starts_with(topic, "/notice")) event_pub_http_devinfo_publish(dev, 0);
  return 0;
}

int env_scene_set_handle(cJSON* payload, int /*flag*/) {
  const char* mac = tavo_json_str(payload, "mac");
  const char* subMac = tavo_json_str(payload, "subMac");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(payload, "type");
  const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(payload, "cmd");
  const cJSON* reqId = cJSON_GetObjectItemCaseSensitive(payload, "reqId");
  long long sceneId = 0;
  if (mac == nullptr || subMac == nullptr || type == nullptr || cmd == nullptr ||
      !tavo_json_member_whole(payload, "subSceneID", 0, INT32_MAX, &sceneId)) {
    TAVO_LOGW("mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!\n");
    return -1;
  }
  // The event must name this host's MAC, not a sub-device or another host.
  if (strcmp(mac, product_get_mac_str()) != 0) {
    TAVO_LOGW("mac isn't this host:%s!\n", mac);
    return -1;
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(subMac);
  if (dev == nullptr) {
    TAVO_LOGW("the target device [%s] isn't exit!\n", subMac);
    return -1;
  }
  // Scenes are set only on UDP devices; any other type returns 0.
  if (dev->dev_type != DEV_TYPE_UDP) {
    TAVO_LOGW("the target device isn't UDP,ignore!\n");
    return 0;
  }
  // A string reqId is used as it is, any other JSON value is printed, and a missing reqId passes
  // null.
  std::string req;
  if (cJSON_IsString(reqId)) req = reqId->valuestring;
  else if (reqId != nullptr) req = tavo_json_print(reqId);
  int rc = tavo_udpdev_set_scene(dev, static_cast<long>(sceneId), 1, reqId != nullptr ? req.c_str() : nullptr,
                                 dev->roomId, cmd);
  // A -1 with a reqId sends a scene response whose body holds only that reqId, staged in the
  // device's binCmd buffer.
  if (rc == -1 && reqId != nullptr) {
    cjson_ptr obj(cJSON_CreateObject());
    cJSON_AddItemToObject(obj.get(), "reqId", cJSON_Duplicate(reqId, 1));
    std::string text = tavo_json_print(obj.get());
    const int need = static_cast<int>(text.size()) + 1;
    // The existing buffer is reused when it is large enough. Otherwise it becomes at least 1024
    // bytes: a 30-character text needs 31 and gets 1024, while a 1500-character text gets 1501.
    if (dev->binCmd == nullptr || dev->binCmd_size < need) {
      // 1024 bytes as a rule; a longer id gets room for itself rather than
      // being cut into text the response can no longer read.
      const int size = need > 1024 ? need : 1024;
      char* buf = static_cast<char*>(realloc(dev->binCmd, static_cast<std::size_t>(size)));
      TAVO_CHECK_MALLOC(buf, size);
      dev->binCmd = buf;
      dev->binCmd_size = size;
    }
    memset(dev->binCmd, 0, 4);
    memcpy(dev->binCmd, text.c_str(), text.size() + 1);
    event_scene_rsp_publish(dev, 1);
  }
  // Only -1 is reported as failure. Any other result from the scene call returns 0.
  return rc == -1 ? -1 : 0;
}

int evnt_handler_cb_notive(const char* topic, cJSON* payload) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(payload, "type");
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(payload, "action");
  const cJSON* detail = cJSON_GetObjectItemCaseSensitive(payload, "detail");
  if (type == nullptr || action == nullptr || detail == nullptr) {
    TAVO_LOGW("type_json or action_json or detail_json is null\n");
    return -1;
  }
  // A non-numeric type is ignored with 0. Type 1 reloads the room list, and type 0 acts by action:
  // 0 moves a device, 1 removes it.
  if (!cJSON_IsNumber(type)) return 0;
  if (type->valuedouble == 1) {
    get_roomlist_from_reids();
    return 0;
  }
  if (type->valuedouble != 0 || !cJSON_IsNumber(action)) return 0;
  if (action->valuedouble == 0) {
    // The move's data sits one level deeper, under detail.detail.
    const cJSON* jdetail = cJSON_GetObjectItemCaseSensitive(detail, "detail");
    if (jdetail == nullptr) {
      TAVO_LOGW("jdetail is null\n");
      return -1;
    }
    const char* submac = tavo_json_str(jdetail, "mac");
    long long roomId = 0;
    if (submac == nullptr || !tavo_json_member_whole(jdetail, "roomId", 0, UINT32_MAX, &roomId)) {
      TAVO_LOGW("json_submac or json_roomid is null\n");
      return -1;
    }
    // A room the table does not know yet keeps its id, as device
    // information does: the room list may come after the move.
    const unsigned sId = roomId_to_sId(static_cast<unsigned>(roomId));
    {
      tavo_register_guard reg;
      tavo_subdev_list_t* dev = product_get_subdev_form_host(submac);
      // An unknown device, or one already in the mapped room, returns 0 without republishing.
      if (dev == nullptr) return 0;
      if (dev->roomId == sId) {
        TAVO_LOGI("'%s' is already in room %u\n", submac, sId);
        return 0;
      }
    }
    // Builds the body env_device_room_set_handle expects, so the move goes through the same
    // checks, scenes and publish. The lock's scope has already closed, and that handler takes the
    // lock itself.
    cjson_ptr set(cJSON_CreateObject());
    cJSON_AddStringToObject(set.get(), "subMac", submac);
    cJSON_AddNumberToObject(set.get(), "roomid", sId);
    return env_device_room_set_handle(set.get(), topic);
  }
  // Only action 1 (removal) continues past this point; other actions return 0.
  if (action->valuedouble != 1) return 0;
  const char* mac = tavo_json_str(detail, "mac");
  if (mac == nullptr) {
    TAVO_LOGW("json_mac is null or type is error\n");
    return -1;
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  if (dev == nullptr) return 0;
  // The entry's own MAC: a lighting device may be named by its first 12
  // characters, and its record is kept under all 14.
  const std::string who = dev->mac;
  // Timers are emptied for every removed device before it is released or removed.
  tavo_timer_app_empty(who.c_str());
  const dev_type_t dtype = dev->dev_type;
  // UDP and central-control devices are released and return at once. Only the remove path checks
  // for the host's own MAC.
  if (dtype == DEV_TYPE_UDP || dtype == DEV_TYPE_CENTCTRL) {
    tavo_uds_device_release(dev);
    return 0;
  }
  tavo_uds_device_remove(who.c_str(), dtype);
  // Removing the host's own entry publishes a host reset.
  if (who == product_get_host_mac_str()) event_host_reset_publish();
  return 0;
}

int event_hb_handle(cJSON* payload) {
  const char* cid = tavo_json_str(payload, "cid");
  if (cid == nullptr) {
    TAVO_LOGW("pack packet have not 'cid' key!\n");
    return -1;
  }
  std::string mac, key;
  {
    tavo_register_guard reg;
    tavo_subdev_list_t* dev = product_get_subdev_form_host(cid);
    // An unknown cid is an error. A known device that is neither UDP nor central control gets no
    // reply and no stamp.
    if (dev == nullptr) return -1;
    if (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_CENTCTRL) return 0;
    // Ticks, wall-clock time and on-line state are refreshed on every heartbeat. RSSI changes only
    // when it is a whole number; otherwise the last value is kept.
    dev->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());
    long long rssi = 0;
    if (tavo_json_member_whole(payload, "RSSI", INT32_MIN, INT32_MAX, &rssi)) dev->RSSI = static_cast<int>(rssi);
    dev->last_seen = time(nullptr);
    product_subdev_online_set(dev, 1, "heartbeat");
    // MAC and key are copied so encryption and publishing run after the register's lock is
    // released.
    mac = dev->mac;
    key = dev->key;
  }
  const char answer[] = R"({"t":"hbok"})";
  std::vector<char> sealed(tavo_aes_encrypt_buffer_size(sizeof answer - 1));
  memcpy(sealed.data(), answer, sizeof answer);
  int size = 0;
  // Encrypts the buffer in place with the device's key. On failure no reply is sent and the
  // handler returns -1.
  if (tavo_aes_encrypt(key.c_str(), sealed.data(), &size) != 0) return -1;
  cjson_ptr envelope(event_msg_package_aseemble(product_get_host_mac_str(), AES_KEY_TYPE_NONE, mac.c_str(), 0,
                                                sealed.data()));
  if (!envelope) return -1;
  char topic[64];
  // Reply topic is "/hbok/<host MAC>/<device MAC>".
  snprintf(topic, sizeof topic, "/hbok/%s/%s", product_get_mac_str(), mac.c_str());
  std::string text = tavo_json_print(envelope.get());
  // The handler's result is the publish call's return code.
  return mqtt_event_publish(topic, text.c_str(), text.size(), 0);
}
