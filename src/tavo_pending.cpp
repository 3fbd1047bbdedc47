// The stand-ins for units this program does not have yet (see
// tavo_pending.h): each says which unit is missing and fails the way its
// callers already handle.
#include "tavo_pending.h"

#include "common/tavo_log.h"

namespace {

int missing(const char* callee, const char* unit) {
  TAVO_LOGW("%s : no %s in this build\n", callee, unit);
  return -1;
}

constexpr const char* kLighting = "lighting module";
constexpr const char* kSchedules = "schedule service";
constexpr const char* kCache = "status cache";
constexpr const char* kUpdates = "update service";
constexpr const char* kBackup = "backup and restore";
constexpr int kAppRefused = 500;  // the app's code for a schedule command not carried out

}  // namespace

// ---- lighting module -------------------------------------------------------
int fastcon_new_online_add(const char*) { return missing(__func__, kLighting); }
int new_online_device_list(const char*) { return missing(__func__, kLighting); }
int fastcon_device_applet_delete_handle(const char*) { return missing(__func__, kLighting); }
int fastcon_room_set_handle(const char*, const char*, unsigned) { return missing(__func__, kLighting); }
int event_mulSwitch_status_sync(tavo_subdev_list_t*) { return missing(__func__, kLighting); }

// ---- schedules -------------------------------------------------------------
int timer_node_Add(const char*, long long, const cJSON*) {
  missing(__func__, kSchedules);
  return kAppRefused;
}
int timer_node_Modify(const char*, long long, const cJSON*) {
  missing(__func__, kSchedules);
  return kAppRefused;
}
int timer_app_delete(const char*, long long) {
  missing(__func__, kSchedules);
  return kAppRefused;
}
char* timer_app_list_get_Timedat() {
  missing(__func__, kSchedules);
  return nullptr;
}
int timer_app_list_size() { return missing(__func__, kSchedules); }
void* timer_node_create(long, long, long, long, long, const char*) {
  missing(__func__, kSchedules);
  return nullptr;
}
int timer_node_Add(void*, const char*, bool, const char*) { return missing(__func__, kSchedules); }
int tavo_timer_app_empty(const char*) { return missing(__func__, kSchedules); }

// ---- status cache ------------------------------------------------------------
int get_roomlist_from_reids() { return missing(__func__, kCache); }
int scene_touch_status_push_handle(cJSON*) { return missing(__func__, kCache); }
int tavo_udpdev_scene_settings_push(tavo_subdev_list_t*) { return missing(__func__, kCache); }

// ---- updates -----------------------------------------------------------------
int so_mqtt_sub_list_add(const char*) { return missing(__func__, kUpdates); }
int plugin_host_so_version(char*, std::size_t) { return missing(__func__, kUpdates); }
const char* tavo_ota_version_check() {
  missing(__func__, kUpdates);
  return nullptr;
}
int tavo_ota_thread(const char*) { return missing(__func__, kUpdates); }

// ---- backup and restore, schedules' restart record ---------------------------
int tavo_backup_nblocking(int) { return missing(__func__, kBackup); }
int tavo_sd_restore_nblocking(int) { return missing(__func__, kBackup); }
int tavo_cloudbackup_handle(cJSON*, void*) { return missing(__func__, kBackup); }
int publish_cbackup_restart_event(cJSON*) { return missing(__func__, kBackup); }
long host_run_minutes() { return missing(__func__, kSchedules); }

// ---- Wi-Fi and Bluetooth -------------------------------------------------------

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char*) { return missing(__func__, "host command handler"); }
int tavo_dev_checking_handle(cJSON*, void*) { return missing(__func__, "device check report"); }
int tavo_activation_handle(cJSON*, void*) { return missing(__func__, "enrolment answer handler"); }
int miniApp_activation_res_push(int) { return missing(__func__, "enrolment push to the app"); }
int set_host_net(int) { return missing(__func__, "diagnostics record"); }
