// The local panel on the bus: how the key and the LED announce host events,
// how both open the "/key" and "/host" events they follow, and the LED's
// listener.
#include <atomic>
#include <cstring>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "tavo_factory.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_leds.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

// Swapped by tests while other threads may be publishing, so it is read and written atomically. A
// null hook means events go to the real bus.
std::atomic<int (*)(const char*, const char*, const char*)> g_publish_hook{nullptr};

bool eq(const std::string& a, const char* b) { return a == b; }

// Turns the "key" column's dat into queue changes. Any value not listed here changes nothing.
void on_key(const std::string& dat) {
  if (eq(dat, "reset")) {
    led_events_queue_add(LED_SYS, HOST_RESETING);
  } else if (eq(dat, "matching")) {
    // The factory test owns the LED while it runs.
    if (!status_factory_mode()) led_events_queue_add(LED_SYS, HOST_PAIRING);
  } else if (eq(dat, "backup")) {
    // The confirm state is resolved before the running state is added, so the "ready" indication
    // ends as the backup's own begins. Both restore sources below work the same way.
    led_events_queue_resolve(LED_SYS, HOST_BACKUP_COMFIRM);
    led_events_queue_add(LED_SYS, HOST_BACKUPING);
  } else if (eq(dat, "sdRestore") || eq(dat, "webRestore")) {
    led_events_queue_resolve(LED_SYS, HOST_RESTORE_COMFIRM);
    led_events_queue_add(LED_SYS, HOST_RESTORING);
  } else if (eq(dat, "readyRestore")) {
    led_events_queue_add(LED_SYS, HOST_RESTORE_COMFIRM);
  } else if (eq(dat, "readyBackup")) {
    led_events_queue_add(LED_SYS, HOST_BACKUP_COMFIRM);
  }
}

// A result column: success, fail, or the failure's indication cleared.
void on_result(const std::string& dat, led_host_state_t success, led_host_state_t fail) {
  // Any dat other than these three leaves the queues unchanged. "interrupt" clears only the
  // failure, never the success state.
  if (eq(dat, "success")) led_events_queue_add(LED_SYS, success);
  else if (eq(dat, "fail")) led_events_queue_add(LED_SYS, fail);
  else if (eq(dat, "interrupt")) led_events_queue_resolve(LED_SYS, fail);
}

// Handles the "/host" columns. The "net", "cannet" and "485net" columns are only logged and queue
// no state.
void on_host(const std::string& col, const std::string& dat) {
  if (eq(col, "host")) {
    // Any dat other than "fault" clears the system fault, so a recovery message needs no
    // particular value.
    if (eq(dat, "fault")) led_events_queue_add(LED_SYS, HOST_ABNORMAL_SYSTEM);
    else led_events_queue_resolve(LED_SYS, HOST_ABNORMAL_SYSTEM);
  } else if (eq(col, "matching")) {
    if (eq(dat, "matched") || eq(dat, "success")) led_events_queue_resolve(LED_SYS, HOST_PAIRING);
    else if (eq(dat, "unmatch")) led_events_queue_add(LED_SYS, HOST_UNPAIR);
  } else if (eq(col, "backup")) {
    on_result(dat, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL);
  } else if (eq(col, "restore")) {
    on_result(dat, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL);
  } else if (eq(col, "reset")) {
    // Only "done" queues HOST_POWEROFF. Other reset values are ignored.
    if (eq(dat, "done")) led_events_queue_add(LED_SYS, HOST_POWEROFF);
  } else if (eq(col, "net") || eq(col, "cannet") || eq(col, "485net")) {
    TAVO_MLOG(LOGLEVEL_LED, "%s : %s\n", col.c_str(), dat.c_str());
  }
}

}  // namespace

int tavo_panel_publish(const char* topic, const char* col, const char* dat) {
  // When a hook is set, its return value is the result and nothing reaches the bus.
  if (auto hook = g_publish_hook.load()) return hook(topic, col, dat);
  return event_type_1_publish(topic, col, dat, 0, nullptr);
}

void tavo_panel_publish_set_hook(int (*hook)(const char* topic, const char* col, const char* dat)) {
  g_publish_hook = hook;
}

// Checks the parts in order and returns -1 at the first one missing: the opened payload, the
// "cols" array, the "dat" array, a string as the first col, then any first dat. The outputs are
// written only on success. Example: {"cols":["key"],"dat":[5]} gives col "key" and dat "".
int tavo_panel_event_open(const char* topic, const char* payload, std::string* col, std::string* dat) {
  if (topic == nullptr || payload == nullptr) {
    TAVO_MLOG(LOGLEVEL_EVENT, "topic is NULL or evt_data is NULL\n");
    return -1;
  }
  cjson_ptr plain(local_mqtt_get_pack_str(payload, local_mqtt_random_key(), 1));
  if (!plain) {
    TAVO_MLOG(LOGLEVEL_EVENT, "ec_plaintext is NULL\n");
    return -1;
  }
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
  if (!cJSON_IsArray(cols)) {
    TAVO_MLOG(LOGLEVEL_EVENT, "ec_cols is NULL\n");
    return -1;
  }
  const cJSON* dats = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
  if (!cJSON_IsArray(dats)) {
    TAVO_MLOG(LOGLEVEL_EVENT, "ec_dat is NULL\n");
    return -1;
  }
  const cJSON* c = cJSON_GetArrayItem(cols, 0);
  if (!cJSON_IsString(c)) {
    TAVO_MLOG(LOGLEVEL_EVENT, "class_array is NULL\n");
    return -1;
  }
  const cJSON* d = cJSON_GetArrayItem(dats, 0);
  if (d == nullptr) {
    TAVO_MLOG(LOGLEVEL_EVENT, "state_array is NULL\n");
    return -1;
  }
  *col = c->valuestring;
  *dat = cJSON_IsString(d) ? d->valuestring : "";
  return 0;
}

void event_mqtt_callback(const char* topic, const char* payload) {
  std::string col;
  std::string dat;
  // The opener has already logged why it failed, so this just returns.
  if (tavo_panel_event_open(topic, payload, &col, &dat) != 0) return;
  TAVO_MLOG(LOGLEVEL_LED, "%s : %s %s\n", topic, col.c_str(), dat.c_str());
  // On "/key" only the "key" column is acted on. Every "/host" column goes to on_host, and other
  // topics are ignored.
  if (strcmp(topic, "/key") == 0) {
    if (eq(col, "key")) on_key(dat);
  } else if (strcmp(topic, "/host") == 0) {
    on_host(col, dat);
  }
}
