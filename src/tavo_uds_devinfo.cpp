// Device information events: devInfoHttp, delDevInfoHttp, opGateway/info and
// opDevices/update turned into register records.
#include "common/tavo_log.h"
#include "tavo_uds.h"

namespace {
int devinfo_not_ready(const char* what) {
  TAVO_LOGW("%s: not ready in this build\n", what);
  return -1;
}
}  // namespace

int env_type_7_handle(cJSON*, const char*, const char*) { return devinfo_not_ready("env_type_7_handle"); }
int devInfoHttp_event_msg_handle(const char*, cJSON*) { return devinfo_not_ready("devInfoHttp_event_msg_handle"); }
int devInfoHttp_info_handle_from_mqtt(tavo_subdev_list_t*) {
  return devinfo_not_ready("devInfoHttp_info_handle_from_mqtt");
}
int devInfoHttp_info_handle_from_mAPP(tavo_subdev_list_t*) {
  return devinfo_not_ready("devInfoHttp_info_handle_from_mAPP");
}
int tavo_uds_device_release(tavo_subdev_list_t*) { return devinfo_not_ready("tavo_uds_device_release"); }
