#pragma once
// Wi-Fi station control and the network watch: joining the home's Wi-Fi with
// the credentials the app sent over Bluetooth, confirming the join back to
// the app, and once a second keeping the uplink (re-joining, restarting
// DHCP, announcing "net" events). Wi-Fi is driven through wpa_supplicant,
// wpa_cli and udhcpc on the fixed interfaces "wlan0" and "eth0"; SSIDs and
// passwords reach those tools as single quoted words, never as shell text.
#include <cstddef>

#include "utils/wireless/tavo_combo.h"  // wifi_status_t, kept in comboIfo

#define TAVO_WIFI_IFACE "wlan0"
#define TAVO_ETH_IFACE "eth0"
#define TAVO_WIFI_CONF "/etc/wpa_supplicant.conf"
#define TAVO_DHCP_HOSTNAME "TAVO-HC-KR07"
#define TAVO_WIFI_CONFIRM_CHECKS 60       // one per second
#define TAVO_WIFI_RESTART_FAILURES 50     // the supplicant is restarted every so many failed joins
#define TAVO_WIFI_REBOOT_NOTICE_FAILURES 300

// The result of a state query.
typedef enum {
  WIFI_DISCONNECTED = 0,
  WIFI_CONNECTING = 1,
  WIFI_CONNECTED = 2,
  WIFI_CONNECTION_FAILED = 3,
  WIFI_UNKNOWN_STATE = 4,
} WifiConnectionState;

#define WIFI_FLAG_WPA 1
#define WIFI_FLAG_WPA2 2
#define WIFI_FLAG_WEP 4
typedef struct {
  char bssid[20];
  char ssid[33];
  int frequency;  // MHz
  int signal_level;
  int flags;  // WIFI_FLAG_* seen in the scan line
  bool is_current;
} WifiNetworkInfo;

// "wpa_cli -i wlan0 <cmd>": at most out_len - 1 bytes of output into out;
// the exit status, -1 when the pipe cannot be opened.
int execute_wpa_cli_command(const char* cmd, char* out, std::size_t out_len);
int wifi_check();  // 0 when wpa_supplicant runs
int wifi_init();   // starts it when needed; 0, or 1 when the command failed
int wifi_scan();   // 1 or 0
int wifi_get_scan_results(WifiNetworkInfo* items, int max);
int wifi_connect(const char* ssid, const char* psw);  // 0 or -1
int wifi_disconnect();
WifiConnectionState wifi_get_connection_state();
int wifi_get_current_network(WifiNetworkInfo* info);
int wifi_save_config();
int wifi_remove_network(const char* ssid);
int wifi_get_network_list(int* ids, int max);
int wifi_remove_all_networks();
int tavo_wifi_on();
int tavo_wifi_off();
// Starts the confirmation task unless one runs ("wifi connect confirm now!").
int tavo_wifi_connect_confirm();
// "killall udhcpc", then udhcpc on eth0 (isEth) or wlan0.
int exe_udhcpc_restart(bool isEth);
// 1 when eth0's carrier is up (also when the file gives nothing), else 0.
int net_eth_connect_status();
// Starts the thread "net_monitor_thread". 0 or -1.
int net_monitor_server();
// Tests: stops the watch and the confirmation task and forgets them.
void tavo_wifi_manager_reset();
