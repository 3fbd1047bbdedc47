// Packets the host sends to the phone app on its own initiative: the resend
// channel that repeats a text until the app acknowledges it, and the pages of
// the device list pushed to the app.
#include <cjson/cJSON.h>

#include "common/tavo_log.h"
#include "tavo_cloud.h"

int miniApp_retry_response_send(tavo_subdev_list_t*, const char*) {
  TAVO_LOGW("app resend channel: not written yet\n");
  return -1;
}

int checkRes_send_retry_cansle() { return -1; }

int miniApp_retry_active() { return 0; }

void miniApp_resend_tick(void*) {}

int tavo_miniApp_devListPush_send(tavo_subdev_list_t*, int, unsigned, tavo_subdev_info_list_t*, dev_type_t) {
  TAVO_LOGW("app device list push: not written yet\n");
  return -1;
}

int miniApp_devListPush_Package_send(tavo_subdev_list_t*, unsigned, unsigned, cJSON* devList) {
  cJSON_Delete(devList);
  return -1;
}
