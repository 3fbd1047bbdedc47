// The event hub's handlers of the host's own events ("/host" columns, the
// "/key" actions, the stored restart and cloud-backup settings of
// "/appInsInfo") and the host run-time values they keep, which other units
// read through the accessors. Apart from the device handlers: these change
// the host, not the register.
//
// Handlers run on the hub worker only; the values other units read from
// other threads are atomic or guarded below.
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"
#include "tavo_cloud_event.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds.h"
#include "tavo_uds_handle_internal.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/mqtt_service.h"

namespace {

// ---- module state ------------------------------------------------------------

// The scene "/host" asked the lighting module to run by default.
std::atomic<int> scene_id_default{0};

void reset_wait() { tavo_sleep(7); }

// ---- "/key" actions ------------------------------------------------------------

void key_reset() {
  product_set_active_status(0);
  // Event 4105 sends the host status to the cloud; it reads no context.
  tavo_event_loop_send(TAVO_EVENT_HOST_STATUS, nullptr);
  cloud_mqtt_disconnect();
  tavo_host_reset(reset_wait, reset_wait, 1, "reset");
}

void key_backup() {
  TAVO_LOGI("ready to backup\n");
  match_change_by_backup_restore(1);
  tavo_backup_nblocking(2);
}

void key_web_restore() {
  TAVO_LOGI("ready to webrestore\n");
  tavo_sd_restore_nblocking(2, tavo_backup_touch_way_get());
  match_change_by_backup_restore(1);
}

// The card's two gestures: the key publishes "sdRestore"; "sdBackup" is
// the card backup's own order.
void key_sd_restore() {
  TAVO_LOGI("ready to sdrestore\n");
  tavo_sd_restore_nblocking(1, 0);
  match_change_by_backup_restore(1);
}

void key_sd_backup() {
  TAVO_LOGI("ready to sdbackup\n");
  match_change_by_backup_restore(1);
  tavo_sd_backup_nblocking();
}

// The host's actions, by the "key" value of a "/key" event: the one table
// through which the key's gestures (published as bus events) and the app's
// orders act on the host. The actions stay up here; the state they change
// is the host state's, below.
struct host_action {
  const char* key;
  void (*run)();
};
const host_action kHostActions[] = {
    {"matching", tavo_uds_matching_window_open},
    {"reset", key_reset},
    {"backup", key_backup},
    {"webRestore", key_web_restore},
    {"sdRestore", key_sd_restore},
    {"sdBackup", key_sd_backup},
};

void key_action(const char* value) {
  for (const host_action& a : kHostActions) {
    if (str_eq(value, a.key)) {
      a.run();
      return;
    }
  }
}

// One column/value pair of a host event.
void host_column(const char* col, const cJSON* dat) {
  long long v = 0;
  const bool num = tavo_json_whole(dat, -2147483648.0, 2147483647.0, &v);
  const int n = static_cast<int>(v);
  if (strcmp(col, "key") == 0) {
    if (cJSON_IsString(dat)) key_action(dat->valuestring);
  } else if (strcmp(col, "active") == 0) {
    if (!num) return;
    product_set_active_status(n == 1 ? 1 : 0);
    tavo_host_status_upload_mqtt();
  } else if (strcmp(col, "connect") == 0) {
    if (!num) return;
    if (n == 1) {
      tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr);
      set_host_net(1);
    } else if (n == 0) {
      set_host_net(0);
    }
  } else if (strcmp(col, "scenelock") == 0) {
    if (!num || tavo_get_standby_flag() < 2) return;
    product_set_scene_lock(n);
    tavo_host_status_upload_mqtt();
  } else if (strcmp(col, "standby") == 0) {
    if (!num || n == 2) return;
    int flag = tavo_get_standby_flag();
    if (flag < 1 && n == 1) tavo_set_standby_flag(1);
    else if (flag > 0 && n > flag) tavo_set_standby_flag(n);
  } else if (strcmp(col, "type") == 0) {
    if (!cJSON_IsString(dat) || strcmp(dat->valuestring, "updateHid") != 0) return;
    const char* hid = tavo_ota_version_check();
    event_type_1_publish("/checkRes", "updateHid", hid != nullptr ? hid : "fail", 0, nullptr);
  } else if (strcmp(col, "BindResult") == 0) {
    if (!num) return;
    product_set_bind_result(n);
    tavo_host_status_upload_mqtt();
  } else if (strcmp(col, "opToken") == 0) {
    product_set_opgateway_tokens(dat != nullptr ? tavo_json_print(dat) : std::string());
    tavo_host_status_upload_mqtt();
  }
  // "backup", "restore" and unknown columns: nothing to do.
}

}  // namespace

// ---- host values -------------------------------------------------------------

cJSON* tavo_uds_opgateway_tokens() {
  const std::string text = product_get_opgateway_tokens();
  return text.empty() ? nullptr : cJSON_Parse(text.c_str());
}

// ---- handlers ------------------------------------------------------------------

int env_type_1_handle(cJSON* plaintext, const char* /*sub*/, const char* /*topic*/) {
  const cJSON* cols = nullptr;
  const cJSON* dat = nullptr;
  const int n = tavo_uds_array_pairs(plaintext, "cols", "dat", "cols_json or dat_json is NULL!",
                                     "cols_num and dat_num are not equal!", &cols, &dat);
  if (n < 0) return -1;
  for (int k = 0; k < n; ++k) {
    const cJSON* col = cJSON_GetArrayItem(cols, k);
    if (cJSON_IsString(col)) host_column(col->valuestring, cJSON_GetArrayItem(dat, k));
  }
  return 0;
}

int evnt_handler_cb_appInfo(const char* /*topic*/, cJSON* payload) {
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (body == nullptr) body = payload;
  if (!str_eq(tavo_json_str(body, "t"), "appInfo")) {
    TAVO_LOGW("t isn't appInfo\n");
    return -1;
  }
  const cJSON* backup = cJSON_GetObjectItemCaseSensitive(body, "cloudBackup");
  if (!cJSON_IsObject(backup)) {
    TAVO_LOGW("jcloudBackup is null \n");
    return -1;
  }
  long long v = 0;
  if (tavo_json_member_whole(backup, "cloud_backup_sw", INT32_MIN, INT32_MAX, &v)) product_set_cloud_backup_sw(static_cast<int>(v));
  const cJSON* restart = cJSON_GetObjectItemCaseSensitive(body, "restart");
  if (!cJSON_IsObject(restart)) {
    TAVO_LOGW("jrestart is null \n");
    return -1;
  }
  if (tavo_json_member_whole(restart, "restart_timer_sw", INT32_MIN, INT32_MAX, &v)) product_set_restart_sw(static_cast<int>(v));
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(restart, "restart_timer_info");
  if (!cJSON_IsObject(info)) {
    TAVO_LOGW("json_restart_timer_info is null\n");
    return -1;
  }
  static const struct {
    const char* key;
    const char* which;  // null: the interval
  } fields[] = {{"restart_month", "month"},
                {"restart_day", "day"},
                {"restart_hour", "hour"},
                {"restart_min", "minutes"},
                {"restart_interval", nullptr}};
  long long vals[5] = {};
  for (size_t k = 0; k < std::size(fields); ++k) {
    if (!tavo_json_member_whole(info, fields[k].key, INT32_MIN, INT32_MAX, &vals[k])) {
      TAVO_LOGW("restart_month or restart_day or restart_hour or restart_min or restart_interval is null\n");
      return -1;
    }
  }
  int rc = 0;
  for (size_t k = 0; k < std::size(fields); ++k) {
    const int value = static_cast<int>(vals[k]);
    int r = fields[k].which != nullptr ? product_set_restart_time(fields[k].which, value)
                                       : product_set_restart_interval(value);
    if (r != 0) rc = -1;
  }
  return rc;
}

int host_default_scene_ctrl(int scene_id) {
  scene_id_default = scene_id;
  at_scene_ctrl_msg_add_queue(scene_id);
  return 0;
}
