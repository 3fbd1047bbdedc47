// The event hub's output side (see tavo_uds_pub.h).
#include "tavo_uds_pub.h"

#include "common/tavo_log.h"

namespace {
int pending(const char* what) {
  TAVO_LOGW("%s: publisher not filled in yet\n", what);
  return -1;
}
}  // namespace

int event_type_0_publish(const char*, const tavo_subdev_list_t*, const tavo_subdev_list_t*, const char*, int) {
  return pending(__func__);
}
int event_type_1_publish(const char*, const char*, const char*, int, const char*) { return pending(__func__); }
int event_type_7_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*, int, const char*, int) {
  return pending(__func__);
}
int event_host_publish(const char*, const char*, int) { return pending(__func__); }
int event_host_reset_publish() { return pending(__func__); }
int event_parameter_publish(const char*, const char*, int) { return pending(__func__); }
int event_subDevList_publish(const char*, const char*, int) { return pending(__func__); }
int uds_subdev_status_check_publish(int, const char*, const char*) { return pending(__func__); }
int event_sub_devinfo_publish(const tavo_subdev_list_t*, int) { return pending(__func__); }
int event_pub_http_devinfo_publish(const tavo_subdev_list_t*, int) { return pending(__func__); }
int event_subsub_devinfo_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*) { return pending(__func__); }
int event_virtual_devinfo_publish(const tavo_subdev_list_t*) { return pending(__func__); }
int event_syncAckHttp_devListPush_publish(const tavo_subdev_list_t*, int) { return pending(__func__); }
int event_syncAckHttp_subdev_info_publish(const tavo_subdev_info_t*, int) { return pending(__func__); }
int event_opDevices_info_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*, dev_type_t, int) {
  return pending(__func__);
}
int event_roomListInfo_publish(const char*) { return pending(__func__); }
int event_roomInfoHttp_publish(const char*) { return pending(__func__); }
int event_event_persistent_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*) { return pending(__func__); }
int event_device_event_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*, const char*) {
  return pending(__func__);
}
int event_sub_subdev_status_publish(const tavo_subdev_list_t*, const tavo_subdev_list_t*) { return pending(__func__); }
int event_scene_rsp_publish(const tavo_subdev_list_t*, int) { return pending(__func__); }
int event_update_roomId_publish(const cJSON*) { return pending(__func__); }
int event_failDevHttp_publish(int, const char*) { return pending(__func__); }
int event_activationResHttp_send(const char*, int) { return pending(__func__); }
int event_soUpdateRes_publish(int) { return pending(__func__); }
int publish_cbackup_restart_event() { return pending(__func__); }
int publish_groupCtrl_event(const char*) { return pending(__func__); }
int cloud_backup_result(int, const char*) { return pending(__func__); }
int event_switch_bind_publish(const cJSON*) { return pending(__func__); }
int event_room_set_publish(const char*, const char*, unsigned) { return pending(__func__); }
int event_room_set_delay_publish(const char*, int) { return pending(__func__); }
int event_host_onlinesub_publish() { return pending(__func__); }
int even_dev_ctrl_publish(void*, uds_pub_type_t) { return pending(__func__); }
int event_syncAckHttp_send(int, tavo_subdev_info_list_t*, dev_type_t) { return pending(__func__); }
int hostInfo_response_publish() { return pending(__func__); }
int evn_host_match_status_sync() { return pending(__func__); }
int event_availability_publish(const tavo_subdev_list_t*, const char*) { return pending(__func__); }
void tavo_uds_pub_init() {}
