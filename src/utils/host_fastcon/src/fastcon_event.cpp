// Status of the mesh devices: the query cycle and its steps, the offline
// re-polls, the control shadow, every report turned into a status event, the
// online list and the pairing result (see fastcon_event.h). The scene answers
// and the lock events are in fastcon_event_scene.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_json.h"
#include "json_hex_transfer.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_request.h"
#include "utils/host_fastcon/src/fastcon_internal.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_event.h"

// The query cycle holds one slot per mesh address. A step walks `counts` slots starting at `index`
// and wraps from `max_addr` back to `min_addr`, so `counts` is the width of that range, not the
// number of enabled slots. The `*_device_query` functions fill it and
// `fastcon_status_query_cycle_check` consumes it.
cycle_query_t cycle_query;
// Devices declared offline by the cycle. Each offline timer tick puts every enabled entry back
// into the cycle for one query, until its `check_time` runs out.
offline_query_t offline_query;
// `fastcon_control_query_due` fills this per address, `control_queries` counts it down and takes
// it, and `answered` clears it when the device reports.
fastcon_only_status fastcon_status;
// Set under `g_poll_lock` whenever a device's online state changes.
// `fastcon_online_change_check_send` clears it and publishes one list for any number of changes.
bool fastcon_device_online_change = false;
// MACs collected by `new_online_device_list`. `fastcon_polling_refreshed` takes the whole list at
// once and replaces it with nullptr.
cJSON* temp_new_device_list = nullptr;

namespace {

// Leaf: the cycle, the offline list, the control shadow, the new-device list
// and the online-change flag. Held only to read or change them, never while
// a ring, a table or the register is used or anything is published.
std::mutex g_poll_lock;

using info_t = host_fastcon_devcie_info_t;

// These models never get a cycle slot. `fastcon_new_part_device_query` publishes a built default
// record for each of them, while `fastcon_part_device_query` does so only for 70725, 70724 and
// 70718.
const char* const kNeverQueried[] = {"70701", "70702", "70703", "70704", "70709", "80205",
                                     "70718", "70724", "70725", "70710", "70727"};
// For these models `fastcon_host_status_event_send` splits the converted status into one event per
// "Sw" gang.
const char* const kGangModels[] = {"80401", "70721", "70726"};

// Model data bytes (from byte 17) a report of each model carries.
struct model_len_t {
  const char* mid;
  int data;
};
// `at_mdata_msg_recv` copies this many bytes from byte 17 of a report. For example, model 80802
// copies bytes 17..25, giving a record of 12 + 9 = 21 bytes.
const model_len_t kModelData[] = {
    {"80401", 3}, {"80501", 6}, {"70711", 6}, {"70713", 6}, {"80601", 3}, {"80802", 9}, {"70314", 5},
    {"70315", 5}, {"70361", 5}, {"70362", 5}, {"70701", 2}, {"70702", 2}, {"70703", 2}, {"70727", 0},
    {"70704", 4}, {"80205", 4}, {"70710", 5}, {"70720", 1}, {"70721", 1}, {"70726", 1}, {"70722", 5},
    {"70723", 13},
};
// `record_of` writes the first 10 header bytes itself; the caller's tail starts at the type byte
// (offset 10).
constexpr int kRecordHead = 12;  // "AT+MDATA" addr 00 type state
// An extended-address report always copies at least bytes 17..21, even for models listed with
// fewer data bytes.
constexpr int kExtData = 5;      // an extended-address report is read up to byte 21
// Addresses one AT+BYPASS bitmap reaches from its base (bytes 5..49).
constexpr int kBitmapSpan = (FASTCON_ATDATA_SIZE - 5) * 8;

// This is a linear search of `kModelData`, and the first matching model wins.
int model_data(const char* mid) {
  for (const model_len_t& m : kModelData) {
    if (strcmp(m.mid, mid) == 0) return m.data;
  }
  return 0;  // models not listed carry no model data
}

// The caller holds `g_poll_lock`. Only slots inside `min_addr..max_addr` are zeroed, because
// `set_slot_locked` widens that range to cover every slot it writes.
void clear_cycle_locked() {
  if (cycle_query.counts > 0) {
    for (int a = cycle_query.min_addr; a <= cycle_query.max_addr && a < FASTCON_ADDR_COUNT; a++) {
      cycle_query.cycle_query_addr_list[a] = cycle_query_addr_t{};
    }
  }
  cycle_query.counts = 0;
  cycle_query.index = 0;
  cycle_query.min_addr = 0;
  cycle_query.max_addr = 0;
  cycle_query.check_type = 0;
}

// A slot for `addr`, widening the walked range to take it in. Slots are
// indexed by the whole address, so extended addresses keep slots of their own.
void set_slot_locked(const info_t& d, uint8_t repeat, uint8_t single, uint8_t online, uint8_t check_online) {
  // The slot array holds addresses 0..65534, so any address at or above the count has no slot and
  // is ignored.
  if (d.addr >= FASTCON_ADDR_COUNT) return;
  cycle_query_addr_t& s = cycle_query.cycle_query_addr_list[d.addr];
  s.enable = 1;
  s.addr = d.addr;
  s.repeat = repeat;
  s.single = single;
  s.online = online;
  s.check_online = check_online;
  // The MAC is truncated to the 12 characters the slot holds.
  snprintf(s.mac, sizeof s.mac, "%s", d.mac);
  // The first slot of an empty cycle collapses the range onto its address and starts the walk
  // there.
  if (cycle_query.counts == 0) {
    cycle_query.min_addr = cycle_query.max_addr = cycle_query.index = d.addr;
  } else {
    if (d.addr < cycle_query.min_addr) cycle_query.min_addr = d.addr;
    if (d.addr > cycle_query.max_addr) cycle_query.max_addr = d.addr;
  }
  // For example, slots at 5 and 40 give a `counts` of 36 even though only two slots are enabled.
  // The step skips the disabled slots in between.
  cycle_query.counts = cycle_query.max_addr - cycle_query.min_addr + 1;
}

void set_table_online(uint16_t addr, int online) {
  fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, addr, "ONLINE", &online);
}

// The register follows the mesh's verdict, so the device's availability is
// published by the register's observers as for every other device.
void set_register_online(const char* mac, int online) {
  // The register guard covers both the lookup and the change. Only entries of type
  // `DEV_TYPE_FASTCON` are touched.
  tavo_register_guard reg;
  tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
  if (e != nullptr && e->dev_type == DEV_TYPE_FASTCON) product_subdev_online_set(e, online ? 1 : 0, "mesh");
}

// Each byte becomes two lowercase hex digits, so {0x50, 0x0a} becomes "500a".
std::string hex_of(const uint8_t* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// "AT+MDATA" addr 00 followed by `tail`.
std::vector<uint8_t> record_of(uint16_t addr, std::initializer_list<uint8_t> tail) {
  // The size is the 10 header bytes plus the tail, so a two-byte tail gives exactly `kRecordHead`,
  // 12 bytes.
  std::vector<uint8_t> r(kRecordHead - 2 + tail.size());
  memcpy(r.data(), "AT+MDATA", 8);
  r[8] = static_cast<uint8_t>(addr & 0xFF);
  r[9] = 0x00;
  size_t i = kRecordHead - 2;
  for (uint8_t b : tail) r[i++] = b;
  return r;
}

// A default report of a device that is never asked: the panels' idle state,
// a roller shutter's position with its limit flags, else an empty record.
std::vector<uint8_t> initial_record(const info_t& d) {
  if (strcmp(d.mid, "70725") == 0) return record_of(d.addr, {0x50, 0x07, 0x07, 0x25, 0x10, 0x01});
  if (strcmp(d.mid, "70724") == 0) return record_of(d.addr, {0x50, 0x07, 0x07, 0x24, 0x10, 0x01});
  if (strcmp(d.mid, "70718") == 0) return record_of(d.addr, {0x50, 0x07, 0x07, 0x18, 0x10, 0x01});
  if (strcmp(d.mid, "70710") == 0) {
    // The roller's limit flags come from the limit-set table row for this address. A missing row
    // gives 0 for both, and the record becomes type 0x90, seven zero bytes, then the upper and
    // lower flags.
    host_limit_set_info_t* lim = nullptr;
    const int key = d.addr;
    const int n = fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, "LIMITADDR", &key,
                                                     &lim);
    const uint8_t up = n > 0 && lim != nullptr ? lim[0].uplimitsetting : 0;
    const uint8_t low = n > 0 && lim != nullptr ? lim[0].lowlimitsetting : 0;
    // The select allocates the row buffer and the caller frees it; `free(nullptr)` does nothing.
    free(lim);
    return record_of(d.addr, {0x90, 0, 0, 0, 0, 0, 0, 0, up, low});
  }
  return record_of(d.addr, {0x50, 0x00});
}

// Built records go through the same conversion, storage and publishing as real reports.
void publish_default(const info_t& d, const std::vector<uint8_t>& r) {
  fastcon_host_status_event_send(&d, r.data(), static_cast<int>(r.size()), 0);
}

// The body of one status event with the converted arrays.
cJSON* status_body(const cJSON* converted, const cJSON* opt, const cJSON* p, const char* mid, const char* mac) {
  // Every converted key except `t`, `opt` and `p` is copied. The given opt/p arrays are then added
  // twice, once as `opt`/`p` and once as `cols`/`dat`. The caller owns the returned object.
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "dat");
  for (const cJSON* c = converted->child; c != nullptr; c = c->next) {
    if (c->string == nullptr || strcmp(c->string, "t") == 0 || strcmp(c->string, "opt") == 0 ||
        strcmp(c->string, "p") == 0) {
      continue;
    }
    cJSON_AddItemToObject(body, c->string, cJSON_Duplicate(c, 1));
  }
  cJSON_AddItemToObject(body, "opt", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(body, "p", cJSON_Duplicate(p, 1));
  cJSON_AddItemToObject(body, "cols", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(body, "dat", cJSON_Duplicate(p, 1));
  cJSON_AddStringToObject(body, "mid", mid);
  cJSON_AddStringToObject(body, "mac", mac);
  cJSON_AddNumberToObject(body, "r", 200);
  return body;
}

// A status goes out as this host's, sealed with its random key and addressed
// (tcid) to the device: the event hub knows it as its own and does not store
// it twice, and the cloud relay opens it with the key its sender names.
int publish_status(const char* mac, cJSON* body) {
  // `owned` takes the body, so it is deleted on every return path, including the failed-envelope
  // path.
  cjson_ptr owned(body);
  char topic[LOCAL_MQTT_TOPIC_SIZE];
  // The topic is /jsonStatus/<this host's MAC>/<device or gang MAC>.
  snprintf(topic, sizeof topic, "/jsonStatus/%s/%s", product_get_mac_str(), mac);
  const std::string text = tavo_json_print(body);
  cjson_ptr env(event_msg_package_aseemble(product_get_host_mac_str(), 0, mac, 0, text.c_str()));
  // If the envelope cannot be built, nothing is published and the result is -1. Otherwise the
  // result is that of `mqtt_event_publish`.
  if (!env) return -1;
  const std::string e = tavo_json_print(env.get());
  return mqtt_event_publish(topic, e.c_str(), e.size(), 0);
}

// The converted status kept as the device's last one, and announced.
void store_status(const char* mac, const cJSON* converted) {
  // The status is copied so the caller's converted object stays unchanged; only the copy gets `t`
  // set to "dat".
  cjson_ptr kept(cJSON_Duplicate(converted, 1));
  cJSON_DeleteItemFromObjectCaseSensitive(kept.get(), "t");
  cJSON_AddStringToObject(kept.get(), "t", "dat");
  const std::string text = tavo_json_print(kept.get());
  // An oversized status is logged and dropped: the register keeps the previous status and no JSON
  // status event is sent.
  if (text.size() > FASTCON_STORED_STATUS_MAX) {
    FASTCON_LOG_ERR("[FASTCON]%s status of %zu bytes not kept\n\r", mac, text.size());
    return;
  }
  {
    // The guard's scope ends before `tavo_event_send_mac`, so the event is raised without the
    // register held.
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
    if (e == nullptr) return;
    if (e->data == nullptr) {
      // The register entry's data buffer is allocated on its first stored status and reused after
      // that.
      e->data = static_cast<char*>(calloc(1, TAVO_SUBDEV_DATA_SIZE));
      if (e->data == nullptr) return;
    }
    memcpy(e->data, text.c_str(), text.size() + 1);
  }
  tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, mac);
}

// Steps 5 and 6 of a report: the device answered, so it is online, nothing
// is pending for it, and the online list goes out when it changed.
void answered(const info_t& d) {
  // `d` is the table row read when the report arrived, so `d.online == 0` means the table still
  // listed the device as offline.
  bool was_offline = false;
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    if (d.addr < FASTCON_ADDR_COUNT) {
      // Clearing the device's cycle slot, offline entry and control shadow stops any further
      // queries that were pending for it.
      cycle_query.cycle_query_addr_list[d.addr].enable = 0;
      offline_query.offline_addr_list[d.addr].enable = 0;
      fastcon_status.addr[d.addr] = 0;
      fastcon_status.delay_time[d.addr] = 0;
    }
    if (d.online == 0) {
      was_offline = true;
      fastcon_device_online_change = true;
    }
  }
  // The table and the register are updated only after `g_poll_lock` is released, which keeps that
  // lock a leaf.
  if (was_offline) {
    set_table_online(d.addr, 1);
    set_register_online(d.mac, 1);
  }
  // This runs on every answer but publishes only if this or an earlier change set the flag.
  fastcon_online_change_check_send();
}

// A deleted device that still reports is reset again.
void reset_deleted(uint16_t addr) {
  // Only addresses found in the delete table are reset; any other unknown address is ignored.
  host_delete_info_t* del = nullptr;
  const int key = addr;
  const int n = fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, "DELETEADDR", &key, &del);
  if (n <= 0 || del == nullptr) {
    free(del);
    return;
  }
  const std::string mid = del[0].mid;
  free(del);
  // The number of queued reset frames depends on the deleted model: 3 for 80205, 6 for 80601 and 5
  // for any other model.
  if (mid == "80205") {
    FASTCON_LOG_INFO("[FASTCON]device is unknown cube equipment\n\r");
    for (int i = 0; i < 3; i++) at_cube_reset_msg_queue(FASTCON_RESET_SCENE, FASTCON_RESET_KEY, addr);
  } else if (mid == "80601") {
    FASTCON_LOG_INFO("[FASTCON]device is unknown scene switch equipment\n\r");
    for (int i = 0; i < 6; i++) at_scene_switch_reset_msg_queue(FASTCON_RESET_SCENE, FASTCON_RESET_KEY, addr);
  } else {
    FASTCON_LOG_INFO("[FASTCON]device is unknown equipment\n\r");
    for (int i = 0; i < 5; i++) at_ctrl_reset_msg_add_queue(addr);
  }
}

// One pass of the control timer: the first due query whose delay ran out.
void control_queries() {
  // Pending entries are walked from address 0, and each one's delay is decremented until one
  // reaches 0. That one is taken, and the next pending entry only sets `more`. For example, with 3
  // (delay 2) and 9 (delay 5): the first pass gives 1 and 4. The second pass takes 3 and leaves 9
  // at 4.
  info_t due{};
  bool found = false;
  bool more = false;
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    for (int a = 0; a < FASTCON_ADDR_COUNT; a++) {
      if (fastcon_status.addr[a] == 0) continue;
      if (found) {
        more = true;
        break;
      }
      if (fastcon_status.delay_time[a] > 0) fastcon_status.delay_time[a]--;
      more = true;
      if (fastcon_status.delay_time[a] == 0) {
        due.addr = static_cast<uint16_t>(a);
        snprintf(due.mid, sizeof due.mid, "%s", fastcon_status.mid[a]);
        fastcon_status.addr[a] = 0;
        found = true;
        // If the due entry turns out to be the last pending one, `more` stays false and the timer
        // is not re-armed.
        more = false;
      }
    }
  }
  if (found) {
    const int addr = due.addr;
    // The row is read outside the lock. `fastcon_part_device_query` then either gives the device a
    // single slot or publishes its default record.
    std::vector<info_t> rows = fastcon_rows_where("ADDR", &addr);
    if (!rows.empty()) fastcon_part_device_query(rows.data(), 1);
  }
  if (more) tm_1s.Ctrl_Query_Time = UTIMER_ARM(1);
}

// Every minute: a body sensor's presence runs down; at 0 it reports none.
void body_sensor_countdown() {
  // A body sensor's `ROWID` column counts minutes of presence: `at_mdata_msg_recv` sets it on
  // state 0 and sets -1 on state 1. Rows at 0 or below are skipped. A count of 2 becomes 1, then
  // -1, and publishes the "no presence" record once, on the step that stores -1.
  const char* mid = "70727";
  for (info_t& d : fastcon_rows_where("MID", mid)) {
    if (d.rowid <= 0) continue;
    int left = d.rowid - 1;
    if (left == 0) left = -1;
    fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, d.addr, "ROWID", &left);
    if (left < 0) publish_default(d, record_of(d.addr, {0x21, 0x00, 0x01}));
  }
}

}  // namespace

// Null `sub` or `mid` become "". The payload is printed into an envelope with an empty
// destination, and a failure to build either the payload or the envelope returns -1 without
// publishing.
int fastcon_event_publish(const char* topic, const char* sub, const char* mid, cJSON* body) {
  cjson_ptr payload(event_msg_payload_aseemble(product_get_host_mac_str(), sub != nullptr ? sub : "",
                                               mid != nullptr ? mid : "", body));
  if (!payload) return -1;
  const std::string pack = tavo_json_print(payload.get());
  cjson_ptr env(event_msg_package_aseemble(product_get_host_mac_str(), 0, "", 0, pack.c_str()));
  if (!env) return -1;
  const std::string text = tavo_json_print(env.get());
  return mqtt_event_publish(topic, text.c_str(), text.size(), 0);
}

// The rows are copied out of the select's buffer, which is freed here. A count of 0 or less, or a
// null buffer, gives an empty vector.
std::vector<host_fastcon_devcie_info_t> fastcon_rows_where(const char* column, const void* value) {
  info_t* out = nullptr;
  const int n = fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, column, value, &out);
  std::vector<info_t> rows;
  for (int i = 0; i < n && out != nullptr; i++) rows.push_back(out[i]);
  free(out);
  return rows;
}

std::vector<host_fastcon_devcie_info_t> fastcon_rows_of_mac(const char* mac) {
  // The MAC is cut to 12 characters, so a gang MAC with a two-digit suffix, such as
  // "a1b2c3d4e5f601", matches the device's row under "a1b2c3d4e5f6".
  char m[13];
  snprintf(m, sizeof m, "%s", mac);
  return fastcon_rows_where("MAC", m);
}

bool fastcon_mid_in(const char* mid, std::initializer_list<const char*> list) {
  for (const char* m : list) {
    if (strcmp(mid, m) == 0) return true;
  }
  return false;
}

bool fastcon_never_queried(const char* mid) {
  for (const char* m : kNeverQueried) {
    if (strcmp(m, mid) == 0) return true;
  }
  return false;
}

int fastcon_whole_device_query(int check_online) {
  // No whole query starts while the sublist refresh timer is running. The cycle is then cleared,
  // which drops any single queries still pending from controls.
  if ((tm_1s.Sublist_Refresh_Time.load() & UTIMER_RUN) != 0) return 0;
  std::vector<info_t> rows = fastcon_rows_where(nullptr, nullptr);
  std::lock_guard<std::mutex> lk(g_poll_lock);
  clear_cycle_locked();
  cycle_query.check_type = 1;
  for (const info_t& d : rows) {
    if (fastcon_never_queried(d.mid)) continue;
    // Each device gets `FASTCON_WHOLE_REPEAT` batched queries. With `check_online` 0, as the
    // timing timer passes, no device is declared offline when its queries run out.
    set_slot_locked(d, FASTCON_WHOLE_REPEAT, 0, d.online, static_cast<uint8_t>(check_online));
  }
  return 0;
}

int fastcon_part_device_query(const host_fastcon_devcie_info_t* devices, int n) {
  for (int i = 0; i < n; i++) {
    const info_t& d = devices[i];
    // A never-queried model gets no slot; of those models, only the three panels get their idle
    // record here.
    if (fastcon_never_queried(d.mid)) {
      if (fastcon_mid_in(d.mid, {"70725", "70724", "70718"})) publish_default(d, initial_record(d));
      continue;
    }
    // The lock is taken per device, so no lock is held while a default record is published.
    std::lock_guard<std::mutex> lk(g_poll_lock);
    // `single` makes the device go alone in its frame for up to `FASTCON_SINGLE_REPEAT` steps. A
    // device listed online that never answers is then declared offline.
    set_slot_locked(d, FASTCON_SINGLE_REPEAT, 1, d.online, 1);
  }
  return 0;
}

int fastcon_new_part_device_query(const host_fastcon_devcie_info_t* devices, int n) {
  for (int i = 0; i < n; i++) {
    const info_t& d = devices[i];
    if (fastcon_never_queried(d.mid)) {
      // Every never-queried model, the roller 70710 and the body sensor included, gets its default
      // record on first contact.
      publish_default(d, initial_record(d));
      continue;
    }
    std::lock_guard<std::mutex> lk(g_poll_lock);
    set_slot_locked(d, FASTCON_SINGLE_REPEAT, 1, d.online, 1);
  }
  return 0;
}

int fastcon_offline_device_query() {
  std::lock_guard<std::mutex> lk(g_poll_lock);
  // This runs only while there are offline entries and no cycle is running, so re-polls never mix
  // into a whole or single query.
  if (offline_query.query == 0 || cycle_query.counts != 0) return 0;
  bool left = false;
  for (int a = 0; a < FASTCON_ADDR_COUNT; a++) {
    offline_addr_t& o = offline_query.offline_addr_list[a];
    if (o.enable == 0) continue;
    info_t d{};
    d.addr = o.addr;
    snprintf(d.mac, sizeof d.mac, "%s", o.mac);
    // The re-poll slot carries `online` 0, so when its one query runs out the device is not
    // declared offline a second time.
    set_slot_locked(d, 1, 0, 0, 1);
    // `check_time` starts at `FASTCON_OFFLINE_CHECKS` (255), so an entry is re-polled on 255
    // offline ticks unless `answered` disables it first.
    if (--o.check_time == 0) {
      o.enable = 0;
    } else {
      left = true;
    }
  }
  // The `query` flag is cleared once no entry has checks left, which stops the offline ticks from
  // doing anything.
  if (!left) offline_query.query = 0;
  return 0;
}

int fastcon_whole_offline_device_query() {
  const int offline = 0;
  std::vector<info_t> rows = fastcon_rows_where("ONLINE", &offline);
  std::lock_guard<std::mutex> lk(g_poll_lock);
  // These slots are added to whatever cycle is running, without clearing it. Because each row has
  // `online` 0, none of these devices is declared offline again.
  for (const info_t& d : rows) set_slot_locked(d, 1, 0, d.online, 1);
  return 0;
}

int fastcon_status_query_cycle_check() {
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    // The step returns early while the cycle is empty, while either control queue holds messages,
    // or while the wait timer is still running after its expiry has been taken.
    if (cycle_query.counts == 0) return 0;
  }
  // Queries wait for the control traffic and for the answer to the last one.
  for (fastcon_msg_queue* q : {&fa_queue, &fa_scene_queue}) {
    std::lock_guard<std::mutex> lk(fastcon_queue_lock(*q));
    if (q->save_count != 0) return 0;
  }
  utimer_take_expired(tm_100ms.Query_Wait_Time);
  if (tm_100ms.Query_Wait_Time.load() != 0) return 0;

  std::vector<uint16_t> collected;
  std::vector<info_t> gone;  // declared offline in this step
  bool finished = false;
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    // At most `counts` slots are visited, wrapping from `max_addr` to `min_addr`. With min 5, max
    // 7 and index 6, the visits are 6, 7, then 5.
    int idx = cycle_query.index;
    for (int walked = 0; walked < cycle_query.counts; walked++) {
      cycle_query_addr_t& s = cycle_query.cycle_query_addr_list[idx];
      const int here = idx;
      idx = idx >= cycle_query.max_addr ? cycle_query.min_addr : idx + 1;
      if (s.enable == 0) continue;
      if (s.repeat > 0) {
        // A single slot never shares a frame. If addresses are already collected, the index stays
        // on this slot so the next step starts with it.
        if (s.single == 1) {
          if (!collected.empty()) {
            idx = here;  // asked alone in the next step
            break;
          }
          collected.push_back(s.addr);
          s.repeat--;
          break;
        }
        // A bitmap frame spans at most kBitmapSpan addresses from its base:
        // one farther away starts the next frame.
        if (!collected.empty()) {
          // The span is taken over the collected addresses plus the candidate. For example, with a
          // span of 360, collected addresses 10 and 200 followed by 370 give 370 - 10 = 360, so
          // 370 waits for the next frame.
          const int lo = std::min<int>(s.addr, *std::min_element(collected.begin(), collected.end()));
          const int hi = std::max<int>(s.addr, *std::max_element(collected.begin(), collected.end()));
          if (hi - lo >= kBitmapSpan) {
            idx = here;
            break;
          }
        }
        collected.push_back(s.addr);
        s.repeat--;
        // One step sends at most `FASTCON_QUERY_BATCH` (8) addresses.
        if (collected.size() == FASTCON_QUERY_BATCH) break;
      } else if (s.check_online == 1 && s.online == 1) {
        s.enable = 0;
        info_t d{};
        d.addr = s.addr;
        snprintf(d.mac, sizeof d.mac, "%s", s.mac);
        gone.push_back(d);
        offline_addr_t& o = offline_query.offline_addr_list[s.addr];
        o.enable = 1;
        o.addr = s.addr;
        o.check_time = FASTCON_OFFLINE_CHECKS;
        snprintf(o.mac, sizeof o.mac, "%s", s.mac);
        offline_query.query = 1;
        fastcon_device_online_change = true;
      }
    }
    // The saved index lets the next step resume the walk where this one stopped.
    cycle_query.index = idx;
    // If a full walk collected nothing, no enabled slot has queries left, so the cycle ends.
    if (collected.empty()) {
      clear_cycle_locked();
      finished = true;
    }
  }
  // The offline marks are written to the table and the register after the lock is released.
  for (const info_t& d : gone) {
    FASTCON_LOG_INFO("[FASTCON]%s is offline\n\r", d.mac);
    set_table_online(d.addr, 0);
    set_register_online(d.mac, 0);
  }
  if (!collected.empty()) {
    // All addresses collected in this step are queued as one frame.
    at_bypass_list_msg_add_queue(collected.data(), static_cast<int>(collected.size()));
    return 0;
  }
  if (finished) {
    FASTCON_LOG_INFO("[FASTCON]clear cycle_query\n\r");
    // When the cycle ends, the online list is published if any device changed state during the
    // cycle.
    fastcon_online_change_check_send();
  }
  return 0;
}

void timer_1s_handle() {
  // The offline re-poll re-arms itself every `FASTCON_OFFLINE_PERIOD_S`. The other timers run
  // their action once per expiry and are not re-armed here.
  if (utimer_take_expired(tm_1s.Offline_Query_Time)) {
    fastcon_offline_device_query();
    tm_1s.Offline_Query_Time = UTIMER_ARM(FASTCON_OFFLINE_PERIOD_S);
  }
  if (utimer_take_expired(tm_1s.Timing_Query_Time)) fastcon_whole_device_query(0);
  if (utimer_take_expired(tm_1s.Ctrl_Query_Time)) control_queries();
  if (utimer_take_expired(tm_1s.LongTime_Send_Time)) body_sensor_countdown();
  if (utimer_take_expired(tm_1s.Scene_Status_Flag_Time)) scene_linkpad2_status = 0;
  utimer_take_expired(tm_1s.Cycle_Query_Time);
}

void fastcon_control_query_due(uint16_t addr, const char* mid) {
  // The control shadow has no slot for an out-of-range address. A second control before the query
  // is due restarts the delay.
  if (addr >= FASTCON_ADDR_COUNT) return;
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    snprintf(fastcon_status.mid[addr], sizeof fastcon_status.mid[addr], "%s", mid);
    fastcon_status.addr[addr] = 1;
    fastcon_status.delay_time[addr] = FASTCON_CTRL_QUERY_DELAY_S;
  }
  // Marking the control timer expired makes the next 1 s pass run `control_queries`.
  tm_1s.Ctrl_Query_Time = UTIMER_EXPIRED;
}

int at_mdata_msg_recv(const uint8_t* frame, int len) {
  // Reports of 10 to 39 bytes are accepted. They are copied into a zeroed 40-byte buffer, so reads
  // up to byte 29 (17 + 13 data bytes) stay inside it.
  if (frame == nullptr || len < 10 || len > 39) return -1;
  // Bytes past the frame read as 0: a short report still names its device.
  uint8_t b[40] = {};
  memcpy(b, frame, static_cast<size_t>(len));
  const bool ext = b[9] == FASTCON_EXT_MARK;
  // An extended report adds 256 to byte 13, so a byte 13 of 0x05 gives address 261.
  const int addr = ext ? b[13] + 256 : b[13];
  std::vector<info_t> rows = fastcon_rows_where("ADDR", &addr);
  if (rows.empty()) {
    // An unknown normal address may belong to a deleted device, so it is reset. An unknown
    // extended address is dropped. Both return -1.
    if (!ext) reset_deleted(static_cast<uint16_t>(addr));
    return -1;
  }
  const info_t& d = rows[0];
  int data = model_data(d.mid);
  if (ext) {
    FASTCON_LOG_INFO("mdata_recv is more than 256\n\r");
    if (data < kExtData) data = kExtData;
  }
  // The record is the 10 header bytes, then type `b[15]` and state `b[16]`, then `data` bytes from
  // byte 17.
  std::vector<uint8_t> r = record_of(d.addr, {b[15], b[16]});
  r.insert(r.end(), b + 17, b + 17 + data);
  // For a body sensor, state 0 starts the presence countdown and state 1 stops it.
  if (strcmp(d.mid, "70727") == 0 && (b[16] == 0 || b[16] == 1)) {
    int rowid = b[16] == 0 ? FASTCON_BODY_SENSOR_MINUTES : -1;
    fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, d.addr, "ROWID", &rowid);
  }
  // A type whose low nibble is 3 is a bind confirmation, reported with code 300 only for 80205.
  // Low nibble 2, or the pair 0x30/0x22, confirms a scene. Any other type becomes a status event.
  const int kind = b[15] & 0x0F;
  if (kind == 3) {
    if (strcmp(d.mid, "80205") == 0) fastcon_scene_bind_status_event_send(nullptr, 300, d.mac, d.mid);
  } else if (kind == 2 || (b[15] == 0x30 && b[16] == 0x22)) {
    fastcon_scene_confirmed(d);
  } else if (!(strcmp(d.mid, "80205") == 0 && r.size() <= 15)) {
    fastcon_host_status_event_send(&d, r.data(), static_cast<int>(r.size()), 1);
  }
  // Every report from a known device counts as an answer, whatever its kind.
  answered(d);
  return 0;
}

int at_mdata_default_status_msg_recv(const uint8_t* record, int len) {
  if (record == nullptr || len < 10 || len > 29) return -1;
  // Only the low address byte that `record_of` writes at offset 8 is read, so only addresses below
  // 256 are found here.
  const int addr = record[8];
  std::vector<info_t> rows = fastcon_rows_where("ADDR", &addr);
  if (rows.empty()) return -1;
  return fastcon_host_status_event_send(&rows[0], record, len, 0);
}

int fastcon_device_default_status(const host_fastcon_devcie_info_t* device, const uint8_t* record, int len) {
  if (device == nullptr || record == nullptr || len < 10 || len > 29) return -1;
  return fastcon_host_status_event_send(device, record, len, 0);
}

// The record is handed to the model's converter as {"t":"bin","mac","atcmd","bin":hex}. A
// conversion error, or output without `opt` and `p` arrays, returns -1 before anything is stored
// or published.
int fastcon_host_status_event_send(const host_fastcon_devcie_info_t* device, const uint8_t* record, int len, int) {
  if (device == nullptr || record == nullptr || len <= 0) return -1;
  cjson_ptr in(cJSON_CreateObject());
  cJSON_AddStringToObject(in.get(), "t", "bin");
  cJSON_AddStringToObject(in.get(), "mac", device->mac);
  cJSON_AddStringToObject(in.get(), "atcmd", "AT+MDATA");
  cJSON_AddStringToObject(in.get(), "bin", hex_of(record, len).c_str());
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  if (hex_to_json(device->mid, tavo_json_print(in.get()).c_str(), out.data()) < 0) {
    FASTCON_LOG_ERR("[FASTCON]%s status of model %s not converted\n\r", device->mac, device->mid);
    return -1;
  }
  cjson_ptr conv = tavo_json_parse(out.data());
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(conv.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(conv.get(), "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    FASTCON_LOG_ERR("[FASTCON]%s status of model %s not converted\n\r", device->mac, device->mid);
    return -1;
  }
  // The status is stored before publishing, so the last status is kept even if publishing fails.
  store_status(device->mac, conv.get());
  bool gang = false;
  for (const char* m : kGangModels) gang = gang || strcmp(m, device->mid) == 0;
  // A non-gang model publishes a single event under the device's own MAC.
  if (!gang) return publish_status(device->mac, status_body(conv.get(), opt, p, device->mid, device->mac));
  // One event per gang "Sw1".."Sw4": the gang's own pair with the pairs that
  // are no gang's, its count and its index, under the MAC with "00".."03".
  int gangs = 0;
  // Only `opt` entries starting with "Sw" are counted, and at most four events are sent.
  for (const cJSON* o = opt->child; o != nullptr; o = o->next) {
    if (cJSON_IsString(o) && strncmp(o->valuestring, "Sw", 2) == 0) gangs++;
  }
  int rc = 0;
  // For example, opt ["Sw1","Sw2","bri"] with p [1,0,50] gives gang 2 the opt
  // ["Sw2","bri","num","currentIndex"] and p [0,50,2,2], published under the MAC plus "01".
  for (int g = 1; g <= gangs && g <= 4; g++) {
    char name[4];
    snprintf(name, sizeof name, "Sw%d", g);
    cjson_ptr gopt(cJSON_CreateArray());
    cjson_ptr gp(cJSON_CreateArray());
    const cJSON* v = p->child;
    // `opt` and `p` are walked in step and stop at the shorter array. A non-string `opt` entry is
    // skipped together with its value.
    for (const cJSON* o = opt->child; o != nullptr && v != nullptr; o = o->next, v = v->next) {
      if (!cJSON_IsString(o)) continue;
      if (strncmp(o->valuestring, "Sw", 2) == 0 && strcmp(o->valuestring, name) != 0) continue;
      cJSON_AddItemToArray(gopt.get(), cJSON_Duplicate(o, 1));
      cJSON_AddItemToArray(gp.get(), cJSON_Duplicate(v, 1));
    }
    cJSON_AddItemToArray(gopt.get(), cJSON_CreateString("num"));
    cJSON_AddItemToArray(gp.get(), cJSON_CreateNumber(gangs));
    cJSON_AddItemToArray(gopt.get(), cJSON_CreateString("currentIndex"));
    cJSON_AddItemToArray(gp.get(), cJSON_CreateNumber(g));
    char mac[20];
    snprintf(mac, sizeof mac, "%s%02d", device->mac, g - 1);
    // A failed gang publish sets the result to -1, but the remaining gangs are still sent.
    if (publish_status(mac, status_body(conv.get(), gopt.get(), gp.get(), device->mid, mac)) != 0) rc = -1;
  }
  return rc;
}

int fastcon_online_change_check_send() {
  {
    // The flag is read and cleared under the lock, so concurrent callers publish at most one list
    // per change.
    std::lock_guard<std::mutex> lk(g_poll_lock);
    if (!fastcon_device_online_change) return 0;
    fastcon_device_online_change = false;
  }
  // The list is built from the table's `ONLINE` column, which is read after the flag is cleared.
  std::vector<info_t> rows = fastcon_rows_where(nullptr, nullptr);
  return fastcon_online_event_send(rows.data(), static_cast<int>(rows.size()));
}

int fastcon_online_event_send(const host_fastcon_devcie_info_t* devices, int n) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "connect");
  cJSON* on = cJSON_AddArrayToObject(body, "onlineSub");
  cJSON* off = cJSON_AddArrayToObject(body, "offlineSub");
  // A non-zero `online` puts the MAC in `onlineSub`; a zero puts it in `offlineSub`.
  for (int i = 0; i < n; i++) cJSON_AddItemToArray(devices[i].online ? on : off, cJSON_CreateString(devices[i].mac));
  return fastcon_event_publish("/online", "", "", body);
}

int fastcon_pair_send(int result) {
  cJSON* body = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(body, "opt");
  cJSON_AddItemToArray(opt, cJSON_CreateString("pair"));
  cJSON* p = cJSON_AddArrayToObject(body, "p");
  // Any result other than 1 is reported as "fail".
  cJSON_AddItemToArray(p, cJSON_CreateString(result == 1 ? "success" : "fail"));
  return fastcon_event_publish("/fastcon/pair", "", "", body);
}

int at_pairsucc_msg_recv(const uint8_t*, int) {
  // The success is published first, and the result of queuing the pairing save is returned.
  fastcon_pair_send(1);
  return at_pairsave_msg_add_queue();
}

int new_online_device_list(const char* mac) {
  // A null or empty MAC is rejected with -1. A duplicate MAC is added again.
  if (mac == nullptr || mac[0] == '\0') return -1;
  std::lock_guard<std::mutex> lk(g_poll_lock);
  if (temp_new_device_list == nullptr) temp_new_device_list = cJSON_CreateArray();
  cJSON_AddItemToArray(temp_new_device_list, cJSON_CreateString(mac));
  return 0;
}

void fastcon_polling_refreshed() {
  cjson_ptr list;
  {
    std::lock_guard<std::mutex> lk(g_poll_lock);
    // The whole list is taken and the change flag is set, so the list goes out once at the end
    // even if no device changed.
    list.reset(temp_new_device_list);
    temp_new_device_list = nullptr;
    fastcon_device_online_change = true;
  }
  for (const cJSON* m = list ? list->child : nullptr; m != nullptr; m = m->next) {
    if (!cJSON_IsString(m)) continue;
    std::vector<info_t> rows = fastcon_rows_of_mac(m->valuestring);
    if (rows.empty()) continue;
    const info_t& d = rows[0];
    // The device learns its room first (three times: the mesh may lose one).
    if (d.gid != 0) {
      const size_t n = strlen(m->valuestring);
      // The key is read from characters 12..13 of the MAC, the gang suffix, so "…02" gives 2. Only
      // model 80401 with a suffix uses it; every other device gets `at_other_roomset`.
      const int key = n >= 14 ? atoi(std::string(m->valuestring + 12, 2).c_str()) : 0;
      for (int i = 0; i < 3; i++) {
        if (strcmp(d.mid, "80401") == 0 && n >= 14) {
          at_roomset_msg_add_queue(d.gid, static_cast<uint8_t>(key), d.addr);
        } else {
          at_other_roomset_msg_add_queue(d.gid, d.addr);
        }
      }
    }
    // After the room is sent, the device gets its first-contact query or default record.
    fastcon_new_part_device_query(&d, 1);
  }
  fastcon_online_change_check_send();
}

void fastcon_polling_reset() {
  std::lock_guard<std::mutex> lk(g_poll_lock);
  // The cycle, the offline list and the control shadow are all zeroed together, and the pending
  // new-device list is freed.
  memset(static_cast<void*>(&cycle_query), 0, sizeof cycle_query);
  memset(static_cast<void*>(&offline_query), 0, sizeof offline_query);
  memset(static_cast<void*>(&fastcon_status), 0, sizeof fastcon_status);
  fastcon_device_online_change = false;
  cJSON_Delete(temp_new_device_list);
  temp_new_device_list = nullptr;
}
