// The event hub: subscriptions, the receive queue, the worker and dispatch.
#include "tavo_uds.h"

#include "common/tavo_log.h"

namespace {
int hub_not_ready(const char* what) {
  TAVO_LOGW("%s: not ready in this build\n", what);
  return -1;
}
}  // namespace

const event_handle_map_s event_handle_map[TAVO_UDS_HANDLE_COUNT] = {};

int tavo_uds_init() { return hub_not_ready("tavo_uds_init"); }
int tavo_local_mqtt_sub() { return hub_not_ready("tavo_local_mqtt_sub"); }
int master_control_sub_service() { return hub_not_ready("master_control_sub_service"); }
int local_env_receiver(const char*, const char*) { return hub_not_ready("local_env_receiver"); }
int envt_subscribe_data_handle(const char*, const char*) { return hub_not_ready("envt_subscribe_data_handle"); }
int event_dispatch_handle(const char*, cJSON*) { return hub_not_ready("event_dispatch_handle"); }
int tavo_uds_filters(char[TAVO_UDS_FILTER_COUNT][64]) { return hub_not_ready("tavo_uds_filters"); }
int tavo_uds_queue_depth() { return 0; }
