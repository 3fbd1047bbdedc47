// The key's own bus listener ("key_server" on "/host"): the factory test's
// start and end, and the results of backup and restore, which a short press
// may later acknowledge.
#include <atomic>
#include <cstdio>
#include <string>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_factory.h"
#include "utils/ovela_rudal/src/tavo_key.h"
#include "utils/ovela_rudal/src/tavo_leds.h"

namespace {

// Only mqttevent_cb_handler writes these, and the getters read them; each stays 0 until a result
// arrives.
std::atomic<int> g_backup_result{0};
std::atomic<int> g_restore_result{0};
std::atomic<int> g_factory_exit{0};

void factory_enter() {
  printf("进入厂测！！！！！！！！！！！！！\n");
  g_factory_exit = 0;
  factory_mode_enter();
  // The key switches to LED-only behaviour only if the test node starts.
  if (test_node_init() == 0) flag_test_node = TAVO_KEY_TEST_NODE_RUNNING;
  host_led_factory_enter_api();
  // Stops the DHCP client, then sets fixed addresses on both interfaces with 3 s pauses.
  tavo_system("killall udhcpc");
  tavo_sleep(3);
  tavo_system("ifconfig eth0 192.168.0.100");
  tavo_sleep(3);
  tavo_system("ifconfig eth1 172.21.43.200");
}

}  // namespace

int key_backup_result() { return g_backup_result.load(); }
int key_restore_result() { return g_restore_result.load(); }
int key_factory_exit_mark() { return g_factory_exit.load(); }

void mqttevent_cb_handler(const char* topic, const char* payload) {
  std::string col;
  std::string dat;
  // Payloads that do not open are ignored, as are unknown cols and dat values below.
  if (tavo_panel_event_open(topic, payload, &col, &dat) != 0) return;
  if (col == "factory") {
    if (dat == "enter") factory_enter();
    else if (dat == "exit") g_factory_exit = 1;
  } else if (col == "backup" && (dat == "success" || dat == "fail")) {
    g_backup_result = dat == "success" ? 1 : -1;
    TAVO_LOGI("%s\n", dat == "success" ? "backup  success" : "backup  failure");
  } else if (col == "restore" && (dat == "success" || dat == "fail")) {
    g_restore_result = dat == "success" ? 1 : -1;
    // A failed restore releases the key's control lock; a success leaves it as it is.
    if (dat == "fail") key_control_lock_set(0);
    TAVO_LOGI("%s\n", dat == "success" ? "restore  success" : "restore  failure");
  }
}
