// The event hub's device event handlers (placeholders until written).
#include "tavo_uds.h"

#include "common/tavo_log.h"

namespace {
int not_written(const char* what) {
  TAVO_LOGW("%s is not written yet\n", what);
  return -1;
}
}  // namespace

int env_type_0_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_type_1_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_type_4_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_type_5_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int evnt_handler_cb_jsonStatus(const char*, cJSON*) { return not_written(__func__); }
int evnt_handler_cb_jsonReq(const char*, cJSON*) { return not_written(__func__); }
int evnt_handler_cb_binStatus(const char*, cJSON*) { return not_written(__func__); }
int dev_status_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_store4massage_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_timeinfo_handle(cJSON*, const char*, const char*) { return not_written(__func__); }
int env_device_room_set_handle(cJSON*, const char*) { return not_written(__func__); }
int env_scene_set_handle(cJSON*, int) { return not_written(__func__); }
int evnt_handler_cb_notive(const char*, cJSON*) { return not_written(__func__); }
int evnt_handler_cb_appInfo(const char*, cJSON*) { return not_written(__func__); }
int event_hb_handle(cJSON*) { return not_written(__func__); }
int host_default_scene_ctrl(int) { return not_written(__func__); }
int matching_timeout_timer_create() { return not_written(__func__); }
int matching_timeout_timer_delete() { return not_written(__func__); }
int matching_timeout_handler() { return not_written(__func__); }
int match_change_by_backup_restore(int) { return not_written(__func__); }
int sub_dev_online_sync_delay(int, int) { return not_written(__func__); }
int sub_dev_status_sync_delay(int, int) { return not_written(__func__); }
int sub_dev_online_sync_again() { return not_written(__func__); }
int sub_dev_status_sync_again() { return not_written(__func__); }
int tavo_uds_mqtt_state() { return 0; }
int tavo_uds_bind_result() { return 0; }
int tavo_uds_scene_lock() { return 0; }
cJSON* tavo_uds_opgateway_tokens() { return nullptr; }
void tavo_uds_handle_init() { not_written(__func__); }
