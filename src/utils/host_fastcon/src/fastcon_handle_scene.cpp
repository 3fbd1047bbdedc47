// Scene requests from the bus (set, delete, bindings of panel keys, their
// release, the host's own broadcast, the scene locks) and the panel key
// presses the module reports (AT+SCENE).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_json.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_internal.h"

// Holds byte 11 of the last type-2 panel report whose bytes 10 and 11 are 0 and at most 13 (a
// report 00 00 07 stores 7); it starts at 0.
int default_scene_id = 0;

namespace {

using info_t = host_fastcon_devcie_info_t;
using scene_t = host_fastcon_scene_devcie_info_t;

// Copies the select's rows into a vector and frees its array, so callers own nothing; a count of
// zero or less, or a null array, gives an empty vector. The value's type must match the column
// (both callers pass an int).
std::vector<scene_t> bindings_where(const char* column, const void* value) {
  scene_t* out = nullptr;
  const int n = fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE, column, value, &out);
  std::vector<scene_t> rows;
  for (int i = 0; i < n && out != nullptr; i++) rows.push_back(out[i]);
  free(out);
  return rows;
}

// Panels that have no unbinding: their key is bound to the idle scene instead.
bool rebinds_to_idle(const char* mid) { return fastcon_mid_in(mid, {"70718", "70724", "70725"}); }

// Publishes {"linksceneid": id} with an empty sub and mid; the publish call takes the body.
int publish_scene_id(const char* topic, int id) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "linksceneid", id);
  return fastcon_event_publish(topic, "", "", body);
}

// Records the id as the last panel scene, which at_scene_msg_recv compares against to avoid
// re-announcing it, and arms the status-flag timer one second out.
void remember_panel_scene(int id) {
  scene_linkpad2_status = id;
  tm_1s.Scene_Status_Flag_Time = UTIMER_ARM(1);
}

// Bind and unbind: the members, the panel, and the JSON handed on.
int key_binding(const char* who, cJSON* item, bool bind) {
  // Limits: subMac up to 14 characters, type up to 4 characters for a bind and 6 for an unbind,
  // reqId up to 127, subSceneID 1 to 65535, keyid 1 to 10. The key is stored and sent zero-based.
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) return -1;
  long long scene = 0;
  long long keyid = 0;
  const char* sub = tavo_json_str(req.get(), "subMac");
  const char* type = tavo_json_str(req.get(), "type");
  const char* reqId = tavo_json_str(req.get(), "reqId");
  if (sub == nullptr || strlen(sub) > 14 || type == nullptr || strlen(type) > (bind ? 4u : 6u) || reqId == nullptr ||
      strlen(reqId) > 127 || !fastcon_int(req.get(), "subSceneID", 1, 65535, &scene) ||
      !fastcon_int(req.get(), "keyid", 1, 10, &keyid)) {
    FASTCON_LOG_ERR("[%s]subSceneID or subMac or keyid error!\n\r", who);
    return -1;
  }
  std::vector<info_t> rows = fastcon_rows_of_mac(sub);
  if (rows.empty()) {
    FASTCON_LOG_ERR("[%s]sublist do not have this mac!\n\r", who);
    return -1;
  }
  const info_t& panel = rows[0];
  const int key = static_cast<int>(keyid - 1);
  if (bind) {
    // One row per panel key: address 37 with keyid 3 gives key 2 and addrkeynum 372. Rebinding a
    // key updates only that row's SCENEID. An unbind leaves the table untouched.
    const int addrkeynum = panel.addr * 10 + key;
    if (!bindings_where("ADDRKEYNUM", &addrkeynum).empty()) {
      const int id = static_cast<int>(scene);
      fastcon_scene_info_sql_table_update(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE, addrkeynum, "SCENEID", &id);
    } else {
      scene_t b{};
      b.addrkeynum = static_cast<uint16_t>(addrkeynum);
      b.addr = panel.addr;
      b.sceneid = static_cast<uint32_t>(scene);
      b.keynum = static_cast<uint8_t>(key);
      snprintf(b.mid, sizeof b.mid, "%s", panel.mid);
      fastcon_scene_info_sql_table_insert(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE, &b);
    }
  }
  // An unbind on the three idle models becomes a bind to scene 100. Any other request keeps its
  // own scene and type.
  const bool idle = !bind && rebinds_to_idle(panel.mid);
  cjson_ptr j(cJSON_CreateObject());
  cJSON_AddNumberToObject(j.get(), "fasceneid", idle ? FASTCON_IDLE_SCENE : static_cast<double>(scene));
  cJSON_AddStringToObject(j.get(), "mac", panel.mac);
  cJSON_AddNumberToObject(j.get(), "keyid", key);
  cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
  cJSON_AddStringToObject(j.get(), "type", idle ? "bind" : type);
  cJSON_AddStringToObject(j.get(), "reqId", reqId);
  return fastcon_convert_to_at(panel, j.get());
}

}  // namespace

// The "delete" type shares this topic with fastcon_scene_delete_handle, which alone acts on it.
// Otherwise "cmd" names one device by "sub", or by "mac" when sub is missing or empty. The action
// goes to that device with subSceneID as its fasceneid. With no device row, only scenes 255 and
// 250 proceed, on the whole-house queue.
int fastcon_scene_set_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) return -1;
  const char* type = tavo_json_str(req.get(), "type");
  if (type != nullptr && strcmp(type, "delete") == 0) return 0;  // the delete handler's
  long long scene = 0;
  const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(req.get(), "cmd");
  const char* reqId = tavo_json_str(req.get(), "reqId");
  cjson_ptr action;
  // "cmd" may be JSON text of up to 1023 characters, which is parsed, or an object, which is
  // deep-copied so the request can be freed separately.
  if (cJSON_IsString(cmd) && strlen(cmd->valuestring) <= 1023) action = tavo_json_parse(cmd->valuestring);
  if (cJSON_IsObject(cmd)) action.reset(cJSON_Duplicate(cmd, 1));
  if (!action || !fastcon_int(req.get(), "subSceneID", 1, 65535, &scene) ||
      (reqId != nullptr && strlen(reqId) > 127)) {
    FASTCON_LOG_ERR("[%s]subSceneID or cmd error!\n\r", __func__);
    return -1;
  }
  const char* mac = tavo_json_str(action.get(), "sub");
  if (mac == nullptr || mac[0] == '\0') mac = tavo_json_str(action.get(), "mac");
  std::vector<info_t> rows = mac != nullptr ? fastcon_rows_of_mac(mac) : std::vector<info_t>{};
  if (!rows.empty()) {
    // Removing the old key first keeps a single fasceneid; adding alone would leave two members of
    // that name.
    cJSON_DeleteItemFromObjectCaseSensitive(action.get(), "fasceneid");
    cJSON_AddNumberToObject(action.get(), "fasceneid", static_cast<double>(scene));
    if (reqId != nullptr) cJSON_AddStringToObject(action.get(), "reqId", reqId);
    return fastcon_convert_to_at(rows[0], action.get());
  }
  if (scene == FASTCON_WHOLE_HOUSE_SCENE || scene == FASTCON_WHOLE_HOUSE_SCENE_2) {
    return at_bigscene_msg_add_queue(static_cast<uint32_t>(scene));
  }
  FASTCON_LOG_ERR("[%s]sublist do not have this mac!\n\r", __func__);
  return -1;
}

// Ignores every other type with 0, so set requests on the shared topic are not logged as errors
// here. Each string in the subMac array gets its own AT_SCENE delete. Non-strings and unknown MACs
// are skipped, and the result is 0 whatever the conversions return.
int fastcon_scene_delete_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  const char* type = tavo_json_str(req.get(), "type");
  if (type == nullptr || strcmp(type, "delete") != 0) return 0;
  long long scene = 0;
  const cJSON* macs = cJSON_GetObjectItemCaseSensitive(req.get(), "subMac");
  if (!fastcon_int(req.get(), "subSceneID", 1, 65535, &scene) || !cJSON_IsArray(macs)) {
    FASTCON_LOG_ERR("[%s]subSceneID or subMac error!\n\r", __func__);
    return -1;
  }
  for (const cJSON* m = macs->child; m != nullptr; m = m->next) {
    if (!cJSON_IsString(m)) continue;
    std::vector<info_t> rows = fastcon_rows_of_mac(m->valuestring);
    if (rows.empty()) {
      FASTCON_LOG_ERR("[%s]sublist do not have this mac!\n\r", __func__);
      continue;
    }
    cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "fasceneid", static_cast<double>(scene));
    cJSON_AddStringToObject(j.get(), "mac", rows[0].mac);
    cJSON_AddStringToObject(j.get(), "type", "delete");
    cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
    fastcon_convert_to_at(rows[0], j.get());
  }
  return 0;
}

// Sends one release per stored binding of the scene, through fastcon_scene_cmd_to_at. Returns 0
// even when no key is bound to it.
int fastcon_scene_deleteb_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) return -1;
  long long scene = 0;
  const char* type = tavo_json_str(req.get(), "type");
  const char* reqId = tavo_json_str(req.get(), "reqId");
  if (!fastcon_int(req.get(), "subSceneID", 1, 65535, &scene) || type == nullptr || strlen(type) > 7) {
    FASTCON_LOG_ERR("[%s]subSceneID or subMac or keyid error!\n\r", __func__);
    return -1;
  }
  const int id = static_cast<int>(scene);
  for (const scene_t& b : bindings_where("SCENEID", &id)) {
    cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "fasceneid", id);
    cJSON_AddStringToObject(j.get(), "type", type);
    if (reqId != nullptr) cJSON_AddStringToObject(j.get(), "reqId", reqId);
    fastcon_scene_cmd_to_at(j.get(), &b);
  }
  return 0;
}

// Idle-scene models are rebound to scene 100 whatever the type. Other models are unbound only for
// "deleteb", and any other type gives -1. A missing reqId is sent as an empty string.
int fastcon_scene_cmd_to_at(cJSON* conv, const host_fastcon_scene_devcie_info_t* b) {
  if (conv == nullptr || b == nullptr) return -1;
  const char* reqId = tavo_json_str(conv, "reqId");
  const char* type = tavo_json_str(conv, "type");
  if (reqId == nullptr) reqId = "";
  if (rebinds_to_idle(b->mid)) return at_scene_msg_bind_queue(FASTCON_IDLE_SCENE, b->keynum, b->addr, reqId);
  if (type != nullptr && strcmp(type, "deleteb") == 0) {
    return at_scene_msg_unbind_queue(b->sceneid, b->keynum, b->addr, reqId);
  }
  return -1;
}

int fastcon_scene_bind_handle(const char*, cJSON* item) { return key_binding(__func__, item, true); }
int fastcon_scene_unbind_handle(const char*, cJSON* item) { return key_binding(__func__, item, false); }

// Queues the scene and records it with send_scene_id_add. A later module report whose id
// send_scene_id_compare accepts is then not rebroadcast on /linkpad. The scene itself is announced
// on /linkpad2.
int fastcon_scene_ctrl_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  long long scene = 0;
  if (!req || !fastcon_int(req.get(), "subSceneID", 1, 65535, &scene)) return -1;
  const int id = static_cast<int>(scene);
  at_scene_ctrl_msg_add_queue(id);
  send_scene_id_add(id);
  remember_panel_scene(id);
  return publish_scene_id("/linkpad2/scenebroadcast", id);
}

// Only a "scenelock" column holding a whole 0 or 1 counts. Both values are stored, but only 1 is
// sent, paired with the current second lock.
int fastcon_scene_lock_handle(const char*, cJSON* item) {
  return fastcon_walk_columns(__func__, item, [](const char* col, const cJSON* d) {
    long long v = 0;
    if (strcmp(col, "scenelock") != 0 || !tavo_json_whole(d, 0, 1, &v)) return;
    scene_lock_one = static_cast<int>(v);
    if (v == 1) fastcon_scene_lock_send(1, scene_lock_two);
  });
}

// The unwrapped request itself must be a whole 0 or 1. Only 0 is sent, paired with the current
// first lock; 1 is just stored.
int fastcon_scene2_lock_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  long long v = 0;
  if (!req || !tavo_json_whole(req.get(), 0, 1, &v)) return -1;
  scene_lock_two = static_cast<int>(v);
  if (v == 0) fastcon_scene_lock_send(scene_lock_one, 0);
  return 0;
}

// Byte 8 is the report type, and bytes 9 to 11 hold a big-endian 24-bit id (00 00 05 gives 5).
// Type-2 ids 0x000901 and 0x000902 are dropped outright.
int at_scene_msg_recv(const uint8_t* data, int len) {
  if (data == nullptr || len < 12) return -1;
  const int type = data[8];
  const int id = (data[9] << 16) | (data[10] << 8) | data[11];
  if (type == 2 && data[9] == 0x00 && data[10] == 0x09 && (data[11] == 0x01 || data[11] == 0x02)) return 0;
  // A type-2 scene differing from the last one seen is remembered and announced on /linkpad2,
  // before the checks below.
  if (type == 2 && id != scene_linkpad2_status.load()) {
    remember_panel_scene(id);
    publish_scene_id("/linkpad2/scenebroadcast", id);
  }
  // A byte 10 other than 1 marks an ordinary scene report. A byte 10 of 1 marks the local panel's
  // test keys, handled after this block.
  if (data[10] != 1) {
    if (send_scene_id_compare(id)) return 0;
    if (type == 2 && data[10] == 0 && data[11] <= 13) {
      default_scene_id = data[11];
    } else if (type == 2) {
      publish_scene_id("/linkpad/scenebroadcast", id);
    }
    return 0;
  }
  // The local panel's test keys.
  if (type != 2) return 0;
  // Test keys 1 and 2 queue a test control with the whole id (00 01 02 gives 258). Keys 3 and 4
  // publish "on" or "off" on both factory topics.
  if (data[11] == 1 || data[11] == 2) return at_scene_test_ctrl_msg_add_queue(static_cast<uint32_t>(id));
  if (data[11] == 3 || data[11] == 4) {
    for (const char* topic : {"Factory/cmd/can", "Factory/cmd/485"}) {
      cJSON* body = cJSON_CreateObject();
      cJSON_AddStringToObject(body, "t", data[11] == 3 ? "on" : "off");
      fastcon_event_publish(topic, "", "", body);
    }
  }
  return 0;
}
