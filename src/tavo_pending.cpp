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

constexpr const char* kBackup = "backup and restore";
constexpr const char* kDiagnostics = "diagnostics record";

}  // namespace

// ---- diagnostics and backup, called by the schedules' services --------------
int set_host_run_time(time_t, int) { return missing(__func__, kDiagnostics); }
int refresh_cloud_backup_time(time_t, int, int, int, int) { return missing(__func__, kBackup); }
int update_host_jsonstatus_timer_pthread() { return missing(__func__, kDiagnostics); }
int update_homeHost_mqtt_status() { return missing(__func__, kDiagnostics); }

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char*) { return missing(__func__, "host command handler"); }
int tavo_dev_checking_handle(cJSON*, void*) { return missing(__func__, "device check report"); }
int tavo_activation_handle(cJSON*, void*) { return missing(__func__, "enrolment answer handler"); }
int miniApp_activation_res_push(int) { return missing(__func__, "enrolment push to the app"); }
int set_host_net(int) { return missing(__func__, kDiagnostics); }
