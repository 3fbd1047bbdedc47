// Requests for the mesh devices (see fastcon_handle.h): the inbound list the
// bus fills, the dispatch table, the unwrapping, and the device, key, host,
// room and check handlers. The scene handlers are in fastcon_handle_scene.cpp.
#include "utils/host_fastcon/src/fastcon_handle.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "json_hex_transfer.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_internal.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

// Dispatch matches each entry as a prefix of the received topic and runs every entry that matches,
// in table order. So a topic under "scene/set" reaches fastcon_scene_delete_handle first and then
// fastcon_scene_set_handle, and "/jsonRequest/x" reaches fastcon_ctrl_handle.
const fastcon_event_handle_t fastcon_event_handle_map[14] = {
    {"/jsonRequest", fastcon_ctrl_handle},
    {"deletedev8app/#", fastcon_device_delete_handle},
    {"/key", fastcon_key_handle},
    {"/host", fastcon_status_handle},
    {"scene/set", fastcon_scene_delete_handle},
    {"scene/set", fastcon_scene_set_handle},
    {"scene/deleteb/", fastcon_scene_deleteb_handle},
    {"scene/bind/", fastcon_scene_bind_handle},
    {"scene/unbind/", fastcon_scene_unbind_handle},
    {"scene/broadcast", fastcon_scene_ctrl_handle},
    {"/parameter", fastcon_scene_lock_handle},
    {"/scene/lock2", fastcon_scene2_lock_handle},
    {"fastcon/check", fastcon_query_device_handle},
    {"device/bind", fastcon_device_bind_handle},
};

namespace {

using info_t = host_fastcon_devcie_info_t;

// Leaf: the inbound list. The bus callback holds it only to append.
std::mutex g_in_lock;
// Pending (topic, payload) pairs in arrival order. fastcon_env_receiver appends them and
// fastcon_event_serve_one pops them from the front. The list never grows past FASTCON_INBOUND_MAX.
std::deque<std::pair<std::string, std::string>> g_in;
// Gate on the bus callback: while false, incoming messages are dropped rather than queued.
std::atomic<bool> g_serving{false};

// Subscription filters handed to the bus, some with "#" wildcards. What arrives is routed by
// fastcon_event_handle_map, which matches the full received topic by prefix.
const char* const kTopics[FASTCON_TOPIC_COUNT] = {
    "/jsonRequest/#", "deletedev8app/#", "/key",       "/host",         "scene/set/#",   "scene/deleteb/#", "scene/bind/#",
    "scene/unbind/#", "scene/broadcast", "/parameter", "/scene/lock2", "fastcon/check", "device/bind",
};

// The four model ids this file treats as lights; a light's controls go through the gradient branch
// of control_by_model.
bool is_light(const char* mid) { return fastcon_mid_in(mid, {"70314", "70315", "70361", "70362"}); }

// The pack opened with `key` and parsed; null when the key does not fit.
cjson_ptr open_pack(const char* pack, const char* key) {
  // A working copy, because the decryption writes into the buffer it is given and reports the
  // plaintext length in n. The resize then cuts the string to that length before parsing.
  std::string text(pack);
  int n = 0;
  // A null key and a failed decryption are reported the same way, by returning null.
  if (key == nullptr || tavo_aes_decrypt(key, text.data(), &n) != 0) return nullptr;
  text.resize(static_cast<size_t>(n));
  return tavo_json_parse(text.c_str());
}

// The request inside a payload: its "plaintext" object when it has one.
cJSON* request_of(cjson_ptr payload) {
  // Takes ownership of the payload. If a "plaintext" object is present, a deep copy of it is
  // returned and the rest of the payload is freed when it goes out of scope. Otherwise the whole
  // payload is handed to the caller, who must free it.
  if (!payload) return nullptr;
  cJSON* plain = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
  if (cJSON_IsObject(plain)) return cJSON_Duplicate(plain, 1);
  return payload.release();
}

}  // namespace

// ---- the inbound list and the dispatch ------------------------------------

void fastcon_env_receiver(const char* topic, const char* payload) {
  // Null input, or a call while serving is off, is ignored, so nothing queued during shutdown
  // outlives fastcon_event_serving(false).
  if (topic == nullptr || payload == nullptr || !g_serving.load()) return;
  std::lock_guard<std::mutex> lk(g_in_lock);
  // When the list is full the message is dropped rather than making the bus callback wait.
  if (g_in.size() >= FASTCON_INBOUND_MAX) {
    FASTCON_LOG_ERR("[FASTCON]%s dropped: the inbound list is full\n\r", topic);
    return;
  }
  // Both strings are copied into the list, so the bus may reuse its buffers once this returns.
  g_in.emplace_back(topic, payload);
}

// Turning serving off also discards whatever is still pending, so requests received before a stop
// are never served after the next start.
void fastcon_event_serving(bool on) {
  g_serving.store(on);
  if (!on) {
    std::lock_guard<std::mutex> lk(g_in_lock);
    g_in.clear();
  }
}

// Returns false only when nothing was pending, so a caller can loop until it gets false.
bool fastcon_event_serve_one() {
  std::pair<std::string, std::string> m;
  {
    std::lock_guard<std::mutex> lk(g_in_lock);
    if (g_in.empty()) return false;
    // The pair is moved out and popped under the lock, while the handlers below run without it, so
    // the bus callback can keep appending during a slow handler.
    m = std::move(g_in.front());
    g_in.pop_front();
  }
  // A single payload may carry several JSON items one after another. The iterator hands each one
  // out as an allocated string, which is freed right after parsing.
  const char* cursor = m.second.c_str();
  char* text = nullptr;
  while (get_json_item_iter_str(&cursor, &text) != nullptr) {
    cjson_ptr item = tavo_json_parse(text);
    free(text);
    text = nullptr;
    // An item that does not parse is skipped, and the items after it are still dispatched.
    if (item) fastcon_event_dispatch_handle(m.first.c_str(), item.get());
  }
  return true;
}

// The client id is "<prefix>_<suffix>", cut by snprintf to 31 characters. Any negative result from
// the bus subscription becomes -1.
int fastcon_event_subscribe() {
  char id[32];
  snprintf(id, sizeof id, "%s_%s", FASTCON_CLIENT_PREFIX, FASTCON_CLIENT_SUFFIX);
  return local_sub_topic_3(id, kTopics, FASTCON_TOPIC_COUNT, fastcon_env_receiver) < 0 ? -1 : 0;
}

// Every table entry whose topic is a prefix of `topic` runs, not just the first one. The result is
// -1 only when no entry matched, and is 0 whatever the handlers return.
int fastcon_event_dispatch_handle(const char* topic, cJSON* item) {
  bool any = false;
  for (const fastcon_event_handle_t& e : fastcon_event_handle_map) {
    if (strncmp(topic, e.topic, strlen(e.topic)) != 0) continue;
    any = true;
    e.handler(topic, item);
  }
  if (!any) FASTCON_LOG_ERR("[FASTCON]fastcon topic can't paired\n\r");
  return any ? 0 : -1;
}

// ---- unwrapping ----------------------------------------------------------------

cJSON* fastcon_request_event_pack_get(cJSON* item, char* tcid, int tcid_size) {
  // Items that carry "r" are answers, not requests, and are refused before any decryption. So is a
  // pack longer than FASTCON_PACK_MAX, which bounds the decryption buffer.
  const char* t = tavo_json_str(item, "tcid");
  const char* pack = tavo_json_str(item, "pack");
  if (t == nullptr || pack == nullptr || strlen(pack) > FASTCON_PACK_MAX ||
      cJSON_GetObjectItemCaseSensitive(item, "r") != nullptr) {
    return nullptr;
  }
  // At most 12 characters of the tcid are kept. The caller's 13-byte buffer fits exactly that plus
  // the terminator.
  snprintf(tcid, static_cast<size_t>(tcid_size), "%.12s", t);
  // A tcid that names no device in the register is refused before any key is tried.
  if (fastcon_rows_of_mac(tcid).empty()) return nullptr;
  // The home key is tried first. Only if it fails is the device's own key looked up in the host's
  // sub-device list.
  cjson_ptr payload = open_pack(pack, product_get_home_key());
  if (!payload) {
    // What the host publishes for a device is sealed with that device's key.
    char key[TAVO_AES_KEY_LEN + 1] = {};
    {
      // The key is copied out while the register guard is held, and the guard is released before
      // the second decryption runs.
      tavo_register_guard reg;
      const tavo_subdev_list_t* e = product_get_subdev_form_host(tcid);
      if (e != nullptr) snprintf(key, sizeof key, "%s", static_cast<const char*>(e->key));
    }
    if (key[0] != '\0') payload = open_pack(pack, key);
  }
  if (!payload) {
    FASTCON_LOG_ERR("[FA_CJSON][%s]cjson request parse [pack] error!\n\r", __func__);
    return nullptr;
  }
  // A decrypted payload carrying "r" is also an answer and is dropped, just like an outer "r".
  if (cJSON_GetObjectItemCaseSensitive(payload.get(), "r") != nullptr) return nullptr;
  return request_of(std::move(payload));
}

// "i" picks how the pack is read: 2 means plain JSON, 1 means the default key, and any other value
// or no "i" at all means the random key.
cJSON* fastcon_event_pack_get(cJSON* item) {
  const char* pack = tavo_json_str(item, "pack");
  if (pack == nullptr || strlen(pack) > FASTCON_PACK_MAX) return nullptr;
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(item, "i");
  cjson_ptr payload;
  if (cJSON_IsNumber(i) && i->valueint == 2) {
    payload = tavo_json_parse(pack);
  } else {
    payload = open_pack(pack, cJSON_IsNumber(i) && i->valueint == 1 ? product_get_default_key()
                                                                     : product_get_random_key());
  }
  if (!payload) {
    FASTCON_LOG_ERR("[FA_CJSON][%s]cjson request parse [pack] error!\n\r", __func__);
    return nullptr;
  }
  return request_of(std::move(payload));
}

// A member of the decrypted request takes precedence over the same name on the outer item.
const cJSON* fastcon_member(const cJSON* request, const cJSON* item, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(request, name);
  return v != nullptr ? v : cJSON_GetObjectItemCaseSensitive(item, name);
}

// Accepts a decimal string or a JSON number. A string must be used up entirely and lie in [lo,
// hi]: with lo 0 and hi 255, "12" gives 12, while "12a" and "300" give false. An empty string
// falls through to tavo_json_whole.
bool fastcon_int(const cJSON* obj, const char* name, long long lo, long long hi, long long* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsString(v) && v->valuestring[0] != '\0') {
    char* end = nullptr;
    const long long x = strtoll(v->valuestring, &end, 10);
    if (*end != '\0' || x < lo || x > hi) return false;
    *out = x;
    return true;
  }
  return tavo_json_whole(v, static_cast<double>(lo), static_cast<double>(hi), out);
}

// json_to_hex turns the request into a model-specific JSON text. That text is parsed again, given
// the request's reqId if the converter left it out, and routed by fastcon_cmd_to_at.
int fastcon_convert_to_at(const info_t& d, cJSON* request) {
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  if (json_to_hex(d.mid, tavo_json_print(request).c_str(), out.data()) < 0) {
    FASTCON_LOG_ERR("[FASTCON]%s request not converted for model %s\n\r", d.mac, d.mid);
    return -1;
  }
  cjson_ptr conv = tavo_json_parse(out.data());
  if (!conv) return -1;
  const char* reqId = tavo_json_str(request, "reqId");
  if (reqId != nullptr && cJSON_GetObjectItemCaseSensitive(conv.get(), "reqId") == nullptr) {
    cJSON_AddStringToObject(conv.get(), "reqId", reqId);
  }
  return fastcon_cmd_to_at(conv.get(), &d);
}

// ---- device control --------------------------------------------------------

namespace {

// The value paired with `name` in "opt"/"p".
bool pair_value(const cJSON* opt, const cJSON* p, const char* name, long long* v) {
  // Walks "opt" names and "p" values in lockstep and stops at the end of the shorter array. The
  // value must be a whole number from 0 to 65535.
  const cJSON* val = p->child;
  for (const cJSON* o = opt->child; o != nullptr && val != nullptr; o = o->next, val = val->next) {
    if (cJSON_IsString(o) && strcmp(o->valuestring, name) == 0) return tavo_json_whole(val, 0, 65535, v);
  }
  return false;
}

// True when the first two entries of opt are a and b in either order, e.g.
// ["Speed","ColorGradient"].
bool first_two(const cJSON* opt, const char* a, const char* b) {
  const cJSON* x = cJSON_GetArrayItem(opt, 0);
  const cJSON* y = cJSON_GetArrayItem(opt, 1);
  if (!cJSON_IsString(x) || !cJSON_IsString(y)) return false;
  return (strcmp(x->valuestring, a) == 0 && strcmp(y->valuestring, b) == 0) ||
         (strcmp(x->valuestring, b) == 0 && strcmp(y->valuestring, a) == 0);
}

// Returns the first stored limit row for `addr`. *found is false when no row exists, and the
// result is then zero-filled. The selected rows are released with free.
host_limit_set_info_t limit_of(uint16_t addr, bool* found) {
  host_limit_set_info_t* out = nullptr;
  const int key = addr;
  const int n = fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, "LIMITADDR", &key,
                                                   &out);
  host_limit_set_info_t r{};
  *found = n > 0 && out != nullptr;
  if (*found) r = out[0];
  free(out);
  return r;
}

// A 19-byte AT+MDATA record: eight header bytes, the address low byte, 0x00, 0x90, 0x00, the
// percent, four zero bytes, then the up and low limit flags (or two zeros).
void shutter_record(const info_t& d, uint8_t percent, const host_limit_set_info_t* lim) {
  std::vector<uint8_t> r = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(d.addr & 0xFF), 0x00, 0x90,
                            0x00, percent, 0, 0, 0, 0};
  if (lim != nullptr) {
    r.push_back(lim->uplimitsetting);
    r.push_back(lim->lowlimitsetting);
  } else {
    r.push_back(0);
    r.push_back(0);
  }
  fastcon_device_default_status(&d, r.data(), static_cast<int>(r.size()));
}

// Limit codes: 1 sets the up limit, 2 sets the low limit, 3 clears up, 4 clears low, and 5 clears
// both. For a device without a row, a new one is inserted with only code 1 or 2 setting anything.
// Example: a row with up 1 and low 1, given code 5, ends with both 0.
void shutter_limit(const info_t& d, long long v) {
  bool found = false;
  host_limit_set_info_t lim = limit_of(d.addr, &found);
  if (!found) {
    lim.addr = d.addr;
    lim.uplimitsetting = v == 1 ? 1 : 0;
    lim.lowlimitsetting = v == 2 ? 1 : 0;
    fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, &lim);
  } else {
    if (v == 1) lim.uplimitsetting = 1;
    if (v == 2) lim.lowlimitsetting = 1;
    if (v == 3 || v == 5) lim.uplimitsetting = 0;
    if (v == 4 || v == 5) lim.lowlimitsetting = 0;
    int up = lim.uplimitsetting;
    int low = lim.lowlimitsetting;
    fastcon_limit_set_sql_table_update(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, d.addr, "UPLIMITSET", &up);
    fastcon_limit_set_sql_table_update(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, d.addr, "LOWLIMITSET", &low);
  }
  // Six zero bytes then the flags; a device still without a row: eight zeros.
  found = false;
  // Read again, so the published flags are the ones the table now holds, whether the row was just
  // inserted or updated.
  lim = limit_of(d.addr, &found);
  std::vector<uint8_t> r = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(d.addr & 0xFF), 0x00, 0x90,
                            0, 0, 0, 0, 0, 0, 0};
  r.push_back(found ? lim.uplimitsetting : 0);
  r.push_back(found ? lim.lowlimitsetting : 0);
  r.resize(19);
  fastcon_device_default_status(&d, r.data(), static_cast<int>(r.size()));
}

// A percent is recorded only when both limits are set to 1. Otherwise nothing is published and
// only a log line is written.
void shutter_percent(const info_t& d, long long percent) {
  bool found = false;
  const host_limit_set_info_t lim = limit_of(d.addr, &found);
  if (!found || lim.uplimitsetting != 1 || lim.lowlimitsetting != 1) {
    FASTCON_LOG_INFO("[FASTCON]The roller shutter control is not equipped with a limit stop!\n\r");
    return;
  }
  shutter_record(d, static_cast<uint8_t>(percent), &lim);
}

// The model-specific part of a control, before the conversion.
void control_by_model(const info_t& d, const cJSON* opt, const cJSON* p) {
  // Both "opt" and "p" must be arrays; otherwise no model-specific work is done, though the caller
  // still converts the request.
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return;
  // For lights, a gradient is queued only when "ColorGradient" or "ColorTempGradient" and "Speed"
  // are the first two options. A status query is scheduled either way.
  if (is_light(d.mid)) {
    long long g = 0;
    long long s = 0;
    if (cJSON_GetArraySize(opt) >= 2 && first_two(opt, "ColorGradient", "Speed") &&
        pair_value(opt, p, "ColorGradient", &g) && pair_value(opt, p, "Speed", &s)) {
      at_led_color_ctrl_msg_add_queue(d.addr, static_cast<int>(g), static_cast<int>(s));
    } else if (cJSON_GetArraySize(opt) >= 2 && first_two(opt, "ColorTempGradient", "Speed") &&
               pair_value(opt, p, "ColorTempGradient", &g) && pair_value(opt, p, "Speed", &s)) {
      at_led_temp_ctrl_msg_add_queue(d.addr, static_cast<int>(g), static_cast<int>(s));
    }
    fastcon_control_query_due(d.addr, d.mid);
    return;
  }
  // For other models, each option/value pair whose value is a whole number from 0 to 255 is
  // checked. Pairs with a non-string name or an out-of-range value are skipped.
  const cJSON* v = p->child;
  for (const cJSON* o = opt->child; o != nullptr && v != nullptr; o = o->next, v = v->next) {
    long long x = 0;
    if (!cJSON_IsString(o) || !tavo_json_whole(v, 0, 255, &x)) continue;
    if (strcmp(d.mid, "70710") == 0 && strcmp(o->valuestring, "Limit") == 0) shutter_limit(d, x);
    if (strcmp(d.mid, "70710") == 0 && strcmp(o->valuestring, "CurPercent") == 0) shutter_percent(d, x);
    if (fastcon_mid_in(d.mid, {"70725", "70726"}) && strcmp(o->valuestring, "brightness") == 0) {
      at_backlight_ctrl_msg_add_queue(d.addr, static_cast<uint8_t>(x));
    }
  }
}

}  // namespace

// A 13-byte tcid buffer matches the 12 characters fastcon_request_event_pack_get copies.
int fastcon_ctrl_handle(const char*, cJSON* item) {
  char tcid[13] = {};
  cjson_ptr req(fastcon_request_event_pack_get(item, tcid, sizeof tcid));
  if (!req) return -1;
  return fastcon_ctrl_request(req.get());
}

// A "t" of "jsonCmd" is renamed to "cmd" before conversion. The device mac comes from "sub", or
// from "mac" when "sub" is missing or empty.
int fastcon_ctrl_request(cJSON* req) {
  const char* t = tavo_json_str(req, "t");
  if (t != nullptr && strcmp(t, "jsonCmd") == 0) {
    cJSON_ReplaceItemInObjectCaseSensitive(req, "t", cJSON_CreateString("cmd"));
    FASTCON_LOG_INFO("[FASTCON]t field updated: jsonCmd -> cmd\n\r");
  }
  const char* mac = tavo_json_str(req, "sub");
  if (mac == nullptr || mac[0] == '\0') mac = tavo_json_str(req, "mac");
  if (mac == nullptr) return -1;
  std::vector<info_t> rows = fastcon_rows_of_mac(mac);
  if (rows.empty()) return -1;
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(req, "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(req, "p");
  // Model-specific work runs for every row registered under the mac, but the conversion runs only
  // once, for the first row.
  for (const info_t& d : rows) control_by_model(d, opt, p);
  return fastcon_convert_to_at(rows[0], req);
}

// Routes are tried in a fixed order: bin with atcmd, then roomid, then a scene key binding, then a
// device key binding, then a scene delete. Only the first route whose fields are present is used.
int fastcon_cmd_to_at(cJSON* conv, const host_fastcon_devcie_info_t* device) {
  if (conv == nullptr || device == nullptr) return -1;
  const uint16_t addr = device->addr;
  const char* bin = tavo_json_str(conv, "bin");
  const char* atcmd = tavo_json_str(conv, "atcmd");
  long long roomid = 0;
  long long keyid = 0;
  long long scene = 0;
  long long daddr = 0;
  long long dtype = 0;
  const char* type = tavo_json_str(conv, "type");
  const char* reqId = tavo_json_str(conv, "reqId");
  if (bin != nullptr && atcmd != nullptr) {
    // The hex length is checked right below to be even, at least 2 and at most FASTCON_BIN_MAX, so
    // hex/2 bytes always fit here.
    uint8_t bytes[FASTCON_BIN_MAX / 2];
    const size_t hex = strlen(bin);
    if (hex > FASTCON_BIN_MAX || hex % 2 != 0 || hex < 2) return -1;
    for (size_t i = 0; i < hex / 2; i++) {
      if (isxdigit(static_cast<unsigned char>(bin[2 * i])) == 0 ||
          isxdigit(static_cast<unsigned char>(bin[2 * i + 1])) == 0) {
        return -1;
      }
      // Both characters were checked as hex digits first, so std::stoi always gets a valid
      // two-digit number.
      bytes[i] = static_cast<uint8_t>(std::stoi(std::string(bin + 2 * i, 2), nullptr, 16));
    }
    // The first byte counts itself and the command after it.
    const int n = bytes[0];
    // Example: bin "03AABB" gives bytes {3, 0xAA, 0xBB}. n is 3, so the queued command is AA BB,
    // two bytes long. An n larger than the decoded byte count is refused.
    if (n < 2 || static_cast<size_t>(n) > hex / 2) return -1;
    if (strcmp(atcmd, "AT+CTRL") == 0) {
      at_ctrl_msg_add_queue(addr, bytes + 1, static_cast<uint8_t>(n - 1));
      fastcon_control_query_due(addr, device->mid);
      return 0;
    }
    // A scene command needs a reqId and a scene id from 1 to 65535 other than 255.
    if (strcmp(atcmd, "AT+SCENE") == 0 && reqId != nullptr && fastcon_int(conv, "fasceneid", 1, 65535, &scene) &&
        scene != 255) {
      return at_scene_msg_add_queue(static_cast<uint32_t>(scene), addr, bytes + 1, static_cast<uint8_t>(n - 1), reqId);
    }
    return -1;
  }
  // With a key id, the room is set for that key; without one, it is set for the device as a whole.
  if (fastcon_int(conv, "roomid", 0, 255, &roomid)) {
    if (fastcon_int(conv, "keyid", 0, 255, &keyid)) {
      return at_roomset_msg_add_queue(static_cast<uint8_t>(roomid), static_cast<uint8_t>(keyid), addr);
    }
    return at_other_roomset_msg_add_queue(static_cast<uint8_t>(roomid), addr);
  }
  // A key id counts only when "type" is present too, so the later strcmp calls on type never see
  // null.
  const bool has_key = fastcon_int(conv, "keyid", 0, 255, &keyid) && type != nullptr;
  // "unbind" and "deleteb" both go through the unbind queue. Model 70726 has its own bind queue.
  if (has_key && fastcon_int(conv, "fasceneid", 0, 0xFFFFFF, &scene) && reqId != nullptr) {
    if (strcmp(type, "bind") == 0) {
      if (strcmp(device->mid, "70726") == 0) {
        return at_blswitch_scene_msg_bind_queue(static_cast<uint32_t>(scene), static_cast<uint8_t>(keyid), addr, reqId);
      }
      return at_scene_msg_bind_queue(static_cast<uint32_t>(scene), static_cast<uint8_t>(keyid), addr, reqId);
    }
    if (strcmp(type, "unbind") == 0 || strcmp(type, "deleteb") == 0) {
      return at_scene_msg_unbind_queue(static_cast<uint32_t>(scene), static_cast<uint8_t>(keyid), addr, reqId);
    }
    return -1;
  }
  if (has_key && fastcon_int(conv, "addr", 0, 65535, &daddr) && fastcon_int(conv, "devicetype", 0, 255, &dtype)) {
    // The bound device's address in the low byte, its type above it.
    const uint32_t target = static_cast<uint32_t>((dtype << 8) | (daddr & 0xFF));
    if (strcmp(type, "bind") == 0) return at_device_msg_bind_queue(target, static_cast<uint8_t>(keyid), addr);
    if (strcmp(type, "unbind") == 0) return at_device_msg_unbind_queue(target, static_cast<uint8_t>(keyid), addr);
    return -1;
  }
  // A delete needs a scene id of at least 1. Any conversion matching no route returns -1.
  if (type != nullptr && strcmp(type, "delete") == 0 && fastcon_int(conv, "fasceneid", 1, 0xFFFFFF, &scene)) {
    return at_scene_msg_delete_queue(static_cast<uint32_t>(scene), addr);
  }
  return -1;
}

// ---- device bind, delete, key and host events --------------------------------

int fastcon_device_bind_handle(const char*, cJSON* item) {
  // The request is unwrapped with the event keys. keyid, addr and devicetype are range-checked
  // before a converter request is built for the first row registered under subMac.
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) return -1;
  const char* sub = tavo_json_str(req.get(), "subMac");
  const char* type = tavo_json_str(req.get(), "type");
  long long keyid = 0;
  long long addr = 0;
  long long dtype = 0;
  if (sub == nullptr || type == nullptr || !fastcon_int(req.get(), "keyid", 0, 255, &keyid) ||
      !fastcon_int(req.get(), "addr", 0, 65535, &addr) || !fastcon_int(req.get(), "devicetype", 0, 255, &dtype)) {
    FASTCON_LOG_ERR("[%s]subSceneID or subMac or keyid error!\n\r", __func__);
    return -1;
  }
  std::vector<info_t> rows = fastcon_rows_of_mac(sub);
  if (rows.empty()) {
    FASTCON_LOG_ERR("[%s]sublist do not have this mac!\n\r", __func__);
    return -1;
  }
  cjson_ptr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "mac", rows[0].mac);
  cJSON_AddNumberToObject(j.get(), "keyid", static_cast<double>(keyid));
  cJSON_AddStringToObject(j.get(), "type", type);
  cJSON_AddNumberToObject(j.get(), "addr", static_cast<double>(addr));
  cJSON_AddNumberToObject(j.get(), "devicetype", static_cast<double>(dtype));
  cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
  return fastcon_convert_to_at(rows[0], j.get());
}

// For each row under the mac, the delete-table row is replaced (deleted, then inserted) so there
// is one per address, and resets are queued. Cubes and scene switches get six, and other models
// get five. Afterwards the mac's register rows are removed.
int fastcon_device_applet_delete_handle(const char* mac) {
  if (mac == nullptr) return -1;
  std::vector<info_t> rows = fastcon_rows_of_mac(mac);
  if (rows.empty()) return -1;
  for (const info_t& d : rows) {
    // Remembered first, so a device that keeps reporting is reset again.
    const int key = d.addr;
    fastcon_delete_sql_table_delete(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, "DELETEADDR", &key);
    host_delete_info_t del{};
    del.addr = d.addr;
    snprintf(del.mac, sizeof del.mac, "%s", d.mac);
    snprintf(del.mid, sizeof del.mid, "%s", d.mid);
    fastcon_delete_sql_table_insert(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &del);
    if (strcmp(d.mid, "80205") == 0) {
      FASTCON_LOG_INFO("[FASTCON]delete device is cube\n\r");
      for (int i = 0; i < 6; i++) at_cube_reset_msg_queue(FASTCON_RESET_SCENE, FASTCON_RESET_KEY, d.addr);
    } else if (strcmp(d.mid, "80601") == 0) {
      for (int i = 0; i < 6; i++) at_scene_switch_reset_msg_queue(FASTCON_RESET_SCENE, FASTCON_RESET_KEY, d.addr);
    } else {
      for (int i = 0; i < 5; i++) at_ctrl_reset_msg_add_queue(d.addr);
    }
  }
  // Only the first 12 characters of the mac are used for the register delete.
  char m[13];
  snprintf(m, sizeof m, "%s", mac);
  fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", m);
  return 0;
}

int fastcon_device_delete_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  const char* mac = tavo_json_str(req.get(), "mac");
  // A request without a "mac" string is refused with -1.
  if (mac == nullptr) return -1;
  return fastcon_device_applet_delete_handle(mac);
}

// Calls fn for each "cols"/"dat" pair in lockstep, stopping at the shorter array and skipping
// non-string column names. -1 means the pack or one of the arrays is missing.
int fastcon_walk_columns(const char* who, cJSON* item, const std::function<void(const char*, const cJSON*)>& fn) {
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) {
    FASTCON_LOG_ERR("[%s]get plaintex error!\n\r", who);
    return -1;
  }
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(req.get(), "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(req.get(), "dat");
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    FASTCON_LOG_ERR("[%s]get cols or dat error!\n\r", who);
    return -1;
  }
  const cJSON* d = dat->child;
  for (const cJSON* c = cols->child; c != nullptr && d != nullptr; c = c->next, d = d->next) {
    if (cJSON_IsString(c)) fn(c->valuestring, d);
  }
  return 0;
}

int fastcon_key_handle(const char*, cJSON* item) {
  return fastcon_walk_columns(__func__, item, [](const char* col, const cJSON* v) {
    if (strcmp(col, "key") != 0) {
      FASTCON_LOG_ERR("[%s]not a key event\n\r", "fastcon_key_handle");
      return;
    }
    const char* s = cJSON_IsString(v) ? v->valuestring : "";
    // "matching" queues the start of pairing and reports it. "reset" empties the register, scene,
    // limit and delete tables and then the info database.
    if (strcmp(s, "matching") == 0) {
      at_pairstart_msg_add_queue();
      fastcon_pair_send(0);
    } else if (strcmp(s, "reset") == 0) {
      fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
      fastcon_scene_info_sql_table_delete(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE, nullptr, nullptr);
      fastcon_limit_set_sql_table_delete(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, nullptr, nullptr);
      fastcon_delete_sql_table_delete(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr);
      tavo_rm_tavo_info_db();
    } else {
      FASTCON_LOG_ERR("[%s]not a success value\n\r", "fastcon_key_handle");
    }
  });
}

int fastcon_status_handle(const char*, cJSON* item) {
  return fastcon_walk_columns(__func__, item, [](const char* col, const cJSON* v) {
    if (strcmp(col, "matching") != 0 || !cJSON_IsString(v)) return;
    // Pairing is stopped once the host reports "success" or "fail" for matching. Any other column
    // or value is ignored.
    if (strcmp(v->valuestring, "success") == 0 || strcmp(v->valuestring, "fail") == 0) at_pairstop_msg_add_queue();
  });
}

int fastcon_query_device_handle(const char*, cJSON* item) {
  cjson_ptr req(fastcon_event_pack_get(item));
  if (!req) return -1;
  const cJSON* sub = fastcon_member(req.get(), item, "sub");
  // With a "sub", only the first row registered under that mac is queried.
  if (cJSON_IsString(sub) && sub->valuestring[0] != '\0') {
    std::vector<info_t> rows = fastcon_rows_of_mac(sub->valuestring);
    return rows.empty() ? -1 : fastcon_part_device_query(rows.data(), 1);
  }
  // A nonzero Cycle_Query_Time means a whole query was armed within the last
  // FASTCON_CYCLE_CHECK_S, so this request succeeds without querying again.
  if (tm_1s.Cycle_Query_Time.load() != 0) return 0;
  tm_1s.Cycle_Query_Time = UTIMER_ARM(FASTCON_CYCLE_CHECK_S);
  return fastcon_whole_offline_device_query();
}

// ---- rooms ------------------------------------------------------------------

int fastcon_room_set_handle(const char* mac, const char* mid, unsigned roomId) {
  if (mac == nullptr || mid == nullptr) return -1;
  // A mid containing '_' is refused before any register lookup.
  if (strchr(mid, '_') != nullptr) {
    FASTCON_LOG_ERR("[FASTCON]%s mid illegal\n\r", mid);
    return -1;
  }
  std::vector<info_t> rows = fastcon_rows_of_mac(mac);
  if (rows.empty()) return -1;
  cjson_ptr j(cJSON_CreateObject());
  cJSON_AddNumberToObject(j.get(), "roomid", roomId);
  // For model 80401 the key id comes from characters 12 and 13 of the mac. Example:
  // "AABBCCDDEEFF02" gives keyid 2.
  if (strcmp(mid, "80401") == 0 && strlen(mac) >= 14) {
    cJSON_AddNumberToObject(j.get(), "keyid", atoi(std::string(mac + 12, 2).c_str()));
  }
  cJSON_AddStringToObject(j.get(), "mac", rows[0].mac);
  cJSON_AddStringToObject(j.get(), "atcmd", "AT_CTRL");
  int rc = 0;
  // The same conversion is sent three times. The result is -1 if any one of the sends failed.
  for (int i = 0; i < 3; i++) {
    if (fastcon_convert_to_at(rows[0], j.get()) != 0) rc = -1;
  }
  return rc;
}

namespace {

// Register devices of a room (0: every room) of the given models, copied out
// under the register's lock.
std::vector<info_t> room_devices(int room, std::initializer_list<const char*> models) {
  // Room 0 selects devices in every room.
  std::vector<info_t> out;
  for (const info_t& d : fastcon_rows_where(nullptr, nullptr)) {
    if ((room == 0 || d.gid == room) && fastcon_mid_in(d.mid, models)) out.push_back(d);
  }
  return out;
}

// The state a room control leaves, published without asking the devices.
void expected_lights(int room, std::initializer_list<uint8_t> tail) {
  for (const info_t& d : room_devices(room, {"70314", "70315", "70361", "70362"})) {
    // The record is the header, the address low byte, 0x00, 0x60 and then the caller's tail bytes.
    std::vector<uint8_t> r = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(d.addr & 0xFF), 0x00, 0x60};
    r.insert(r.end(), tail);
    fastcon_device_default_status(&d, r.data(), static_cast<int>(r.size()));
  }
}

}  // namespace

// Each address is queued at most once, and at most 255 addresses are handled. Model 70713 is
// flagged with 1. A percent is recorded only for curtains with both limits set.
int three_parties_curtain_group_ctrl(int Room_ID, int CurPercent) {
  std::vector<uint16_t> seen;
  for (const info_t& d : room_devices(Room_ID, {"70710", "70711", "70713"})) {
    bool dup = false;
    for (uint16_t a : seen) dup = dup || a == d.addr;
    if (dup || seen.size() >= 255) continue;
    seen.push_back(d.addr);
    at_three_parties_curtain_group_ctrl_msg_add_queue(d.addr, static_cast<uint8_t>(CurPercent),
                                                      strcmp(d.mid, "70713") == 0 ? 1 : 0);
    bool found = false;
    const host_limit_set_info_t lim = limit_of(d.addr, &found);
    if (found && lim.uplimitsetting == 1 && lim.lowlimitsetting == 1) {
      shutter_record(d, static_cast<uint8_t>(CurPercent), &lim);
    } else if (Room_ID == 0) {
      FASTCON_LOG_INFO("[FASTCON]The all room curtain group ctrl is not equipped with a limit stop!\n\r");
    } else {
      FASTCON_LOG_INFO("[FASTCON]The room curtain group ctrl is not equipped with a limit stop!\n\r");
    }
  }
  return 0;
}

int fastcon_device_all_ctrl(int Room_ID, int Pow, int DevType, int Lum, int ColorTemp, int CurPercent) {
  if (DevType == 7) {
    if (CurPercent < 0 || CurPercent > 100) return -1;
    // Curtain percents 0 to 100 map onto one scene each, counted from FASTCON_CURTAIN_SCENE_BASE.
    at_scene_ctrl_msg_add_queue(FASTCON_CURTAIN_SCENE_BASE + CurPercent);
    for (const info_t& d : room_devices(Room_ID, {"80501", "70711", "70713"})) {
      const std::vector<uint8_t> r = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(d.addr & 0xFF),
                                      0x00, 0x70, 0x00, static_cast<uint8_t>(CurPercent), 0, 0, 0, 0, 0x21};
      fastcon_device_default_status(&d, r.data(), static_cast<int>(r.size()));
    }
    return three_parties_curtain_group_ctrl(Room_ID, CurPercent);
  }
  if (DevType != 8) {
    FASTCON_LOG_ERR("[FASTCON]fastcon_device_all_ctrl DevType is error: %d\n\r", DevType);
    return -1;
  }
  // Room_ID is narrowed to a byte for the mesh command. Room selection for the expected states
  // still uses the int value.
  const uint8_t room = static_cast<uint8_t>(Room_ID);
  if (Pow == 0) {
    const uint8_t b[] = {0x00};
    at_fastcon_all_ctrl_msg_add_queue(room, b, 1);
    expected_lights(Room_ID, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  } else if (Pow == 1) {
    const uint8_t b[] = {0x80};
    at_fastcon_all_ctrl_msg_add_queue(room, b, 1);
    expected_lights(Room_ID, {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  } else if (Pow == 2 && Lum != 0) {
    if (Lum < 0 || Lum > 100) return -1;
    // Lum 1 to 100 is scaled to 0 to 127; for example, 50 gives 6350 / 100 = 63.
    const uint8_t l = static_cast<uint8_t>(Lum * 127 / 100);
    at_fastcon_all_ctrl_msg_add_queue(room, &l, 1);
    expected_lights(Room_ID, {l, 0x00, 0x00, 0x00, 0x00, 0x00});
  } else if (Pow == 3) {
    const int t = ColorTemp < 2700 ? 2700 : ColorTemp > 5000 ? 5000 : ColorTemp;
    // ColorTemp is clamped to 2700 to 5000 first. Since 688500 is 2700 × 255, b is (t − 2700) ×
    // 255 / 2300. So 2700 gives 0, 5000 gives 255, and 4000 gives 331500 / 2300 = 144, sent as
    // 111, 144.
    const uint8_t b = static_cast<uint8_t>((t * 255 - 688500) / 2300);
    const uint8_t cmd[] = {0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(255 - b), b};
    at_fastcon_all_ctrl_msg_add_queue(room, cmd, sizeof cmd);
    expected_lights(Room_ID, {0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(255 - b), b});
  }
  return 0;
}
