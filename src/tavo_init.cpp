#include "tavo_init.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tavo_event_loop.h"
#include "common/tavo_flash.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_sys.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_backup.h"
#include "tavo_build_config.h"
#include "tavo_cloud.h"
#include "tavo_cloud_event.h"
#include "tavo_devlist.h"
#include "tavo_factory.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_ota.h"
#include "tavo_so.h"
#include "tavo_cloud_file.h"
#include "tavo_redis.h"
#include "tavo_request.h"
#include "tavo_socket.h"
#include "tavo_timer_app.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"
#include "utils/host_fastcon/src/fastcon_init.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/ovela_rudal/src/tavo_key.h"
#include "utils/ovela_rudal/src/tavo_leds.h"
#include "utils/wireless/src/tavo_wifi_manager.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/ovela_rudal/src/tavo_log.h"

pthread_t timertid;

namespace {

// The services in the order they start. Later services rely on the earlier
// ones (the bus subscriptions in particular), so the order is fixed; a
// service appears here once it is built.
struct tavo_service_t {
  const char* name;
  int (*start)();
};

int socket_handle_service() {
  if (tavo_socket_handle() != 0) return -1;
  TAVO_LOGI("tavo_socket_handle is success!\n");
  return 0;
}

const tavo_service_t g_services[] = {
    {"local_mqtt_service", local_mqtt_service},
    {"server_log_module", server_log_module},
    {"server_timer_app", server_timer_app},
    {"tavo_uds_init", tavo_uds_init},
    {"server_key", server_key},
    {"server_leds", server_leds},
    {"bincmd_retry_thread", bincmd_retry_thread},
    {"tavo_socket_handle", socket_handle_service},
    {"device_handle_create", device_handle_create},
    {"service_mqtt", service_mqtt},
    {"tavo_so_refresh_server", tavo_so_refresh_server},
    {"miniApp_file_tcp_thread_create", miniApp_file_tcp_thread_create},
    {"tavo_local_mqtt_sub", tavo_local_mqtt_sub},
    {"net_monitor_server", net_monitor_server},
    {"fastcon_thread_main_init", fastcon_thread_main_init},
    {"app_info_server", app_info_server},
    {"false_status_push_thread", false_status_push_thread},
};

// The scan event the basic timer posts to the event loop.

}  // namespace

void tavo_banner_print() {
  printf("\n\n");
  printf("  ########    ###    ##     ##  #######  \n");
  printf("     ##      ## ##   ##     ## ##     ## \n");
  printf("     ##     ##   ##  ##     ## ##     ## \n");
  printf("     ##    ##     ## ##     ## ##     ## \n");
  printf("     ##    #########  ##   ##  ##     ## \n");
  printf("     ##    ##     ##   ## ##   ##     ## \n");
  printf("     ##    ##     ##    ###     #######  \n");
  printf("                                         \n");
  printf("        home control host  tavo_hc       \n");
  printf("----------------------%s---------------------\n\n", TAVO_IMAGE_NAME);
}

void* tavo_basictimer_create(void* /*arg*/) {
  tavo_event_loop_delay_send(TAVO_EVENT_SCAN, nullptr, 2000);
  scan_period_timer_start();
  // Normally there since the timer module started; the clock shown in the
  // log depends on it, so make sure.
  if (tavo_timer_find("second_timer") < 0) second_period_timer_start();
  tavo_timer_create("wdt_timer", tavo_soft_wdt_feed, 10000, nullptr, 1);
  for (;;) sleep(100);
  return nullptr;
}

int tavo_init() {
  // The publishers' hooks and the handlers' event-loop rows are in place
  // before any service can post to them.
  tavo_uds_pub_init();
  tavo_uds_handle_init();
  tavo_backup_init();
  for (const auto& service : g_services) service.start();
  TAVO_LOGI("combo server running....\n");
  return tavo_combo_server();
}

int tavo_main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  tavo_board_init();
  // The lines logged before the timer module runs (MAC file, parameter
  // check) show the real time too, not a zero date.
  tavo_time_refresh();
  tavo_banner_print();
  uImage_Verify();
  tavo_log_level_set(TAVO_LOG_INFO);
  tavo_info_hooks_install();
  tavo_flash_init();
  tavo_timer_init();
  tavo_queue_init();
  ota_package_verify();
  redis_checking();

  tavo_dev_info_t defaults;
  memset(&defaults, 0, sizeof defaults);
  snprintf(defaults.hid, sizeof defaults.hid, "%s", TAVO_IMAGE_NAME);
  snprintf(defaults.default_key, sizeof defaults.default_key, "%s", TAVO_DEFAULT_KEY_VALUE);
  snprintf(defaults.protocol_ver, sizeof defaults.protocol_ver, "%s", "V3.2.MF");
  snprintf(defaults.mid_str, sizeof defaults.mid_str, "%s", "70503");
  snprintf(defaults.homeHostMid_str, sizeof defaults.homeHostMid_str, "%s", "70502_01");
  snprintf(defaults.version, sizeof defaults.version, "%s", "1");
  product_set_info(&defaults);

  tavo_mid_config_init();
  product_register_host_set(TAVO_IMAGE_NAME, [] { return static_cast<const char*>(product_get_home_key()); });
  tavo_so_config_load();
  socket_connect_start(nullptr, 0);
  tavo_subdev_tcp_server_init();
  tavo_init();
  host_led_started_api();
  if (!status_factory_mode()) {
    evn_host_match_status_sync();
  }
  tavo_FactoryTest_init();
  bool timer_started = pthread_create(&timertid, nullptr, tavo_basictimer_create, nullptr) == 0;
  if (timer_started) TAVO_LOGI("create tavo_basictimer_create thread success!!!\n");
  else TAVO_LOGW("create tavo_basictimer_create thread failed!!!\n\n");
  TAVO_LOGI("randomkey -> %s\n", product_get_random_key());
  // Without the basic timer there is nothing to wait for: the process ends.
  if (timer_started) pthread_join(timertid, nullptr);
  return 0;
}
