// Wi-Fi station control through wpa_supplicant and wpa_cli, the join
// confirmation for the app, and the network watch.
//
// Every tool runs through the board layer's argv form: an SSID or password
// is one argument of wpa_cli, wrapped in the double quotes the supplicant
// wants, and never passes through a shell. The pauses of the join
// confirmation, the watch and the DHCP restart are board time, so tests move
// the board clock instead of waiting.
//
// Threads: the watch ("net_monitor_thread") and at most one confirmation task
// ("wifi_confirm_task"), beside the request thread that joins on the app's
// "GnetDev". Each operation is a self-contained command sequence; the shared
// state is comboIfo's Wi-Fi word (atomic) and the watch's own counters, which
// only the watch thread touches.
#include "utils/wireless/src/tavo_wifi_manager.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_factory.h"
#include "tavo_info.h"
#include "tavo_info_state.h"
#include "tavo_request.h"
#include "tavo_uds_pub.h"

namespace {

constexpr std::size_t kCommandMax = 255;
constexpr long kPassMs = 1000;
constexpr long kPeriodicSyncPasses = 86400;
// Where the watch asks whether the uplink answers, in order: two public DNS
// resolvers, then two well-known web hosts (any one answering is enough).
constexpr const char* kReachTargets[] = {"223.5.5.5", "8.8.8.8", "www.baidu.com", "www.qq.com"};

tavo_thread_group g_watch;
tavo_thread_group g_confirm;
// At most one confirmation task: set by the join that starts it, cleared by
// the task as it ends, so the next join starts a new one.
std::atomic<bool> g_confirm_running{false};

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(*p);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// "wpa_cli -i wlan0" and the arguments; output cut to out_len - 1 bytes.
int wpa_cli_run(const std::vector<std::string>& args, char* out, std::size_t out_len) {
  std::vector<std::string> argv = {"wpa_cli", "-i", TAVO_WIFI_IFACE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  int rc = tavo_run_read(argv, text, out_len > 0 ? out_len - 1 : 0);
  if (out != nullptr && out_len > 0) std::snprintf(out, out_len, "%s", text.c_str());
  return rc;
}

// One step of a join: the command's text for the log, its words, and success
// as wpa_cli answers it ("OK", or the new network's number).
bool join_step(const std::string& shown, const std::vector<std::string>& args) {
  char out[256] = {0};
  int rc = wpa_cli_run(args, out, sizeof out);
  TAVO_LOGI("%s return:%s\n", shown.c_str(), out);
  if (rc != 0 || std::strncmp(out, "FAIL", 4) == 0) {
    TAVO_LOGW("%s command  execution failed!\n", shown.c_str());
    return false;
  }
  return true;
}

int add_network() {
  char out[64] = {0};
  if (wpa_cli_run({"add_network"}, out, sizeof out) != 0) return -1;
  char* end = nullptr;
  long id = std::strtol(out, &end, 10);
  if (end == out || id < 0 || id > 0xFFFF) return -1;
  return static_cast<int>(id);
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

bool credentials_copy(std::string& ssid, std::string& psw) {
  tavo_register_guard guard;
  ssid = host_info.ssid;
  psw = host_info.wifiPsw;
  return !ssid.empty() && !psw.empty();
}

// The uplink answers when one target's loss column is there and not 100%.
bool net_reachable() {
  for (const char* target : kReachTargets) {
    std::string cmd = std::string("ping -w 3 ") + target + " | grep 'loss' | awk '{print $7}'";
    std::string out;
    tavo_popen_read(cmd, out, 512);
    if (!out.empty() && out.find("100%") == std::string::npos) return true;
  }
  return false;
}

void* confirm_task(void*) {
  int state = WIFI_UNKNOWN_STATE;
  bool connected = false;
  for (int i = 0; i < TAVO_WIFI_CONFIRM_CHECKS && !g_confirm.stopping(); ++i) {
    state = wifi_get_connection_state();
    if (state == WIFI_CONNECTED) {
      TAVO_LOGI("wifi connected\n");
      connected = true;
      break;
    }
    tavo_clock_sleep_ms(kPassMs);
  }
  if (g_confirm.stopping()) {  // a test ends the service: nothing more is said
    g_confirm_running = false;
    return nullptr;
  }
  if (!connected) TAVO_LOGW("wifi connect  time-out!\n");
  tavo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, tavo_bleinfo_ctx(state));
  if (net_eth_connect_status() == 1) tavo_wifi_off();
  g_confirm_running = false;
  return nullptr;
}

// The watch's counters, touched only by its thread.
struct WatchState {
  long passes = 0;
  long failures = 0;
  int losses = 0;
  bool reachable = false;
  bool loss_published = false;
};

void watch_pass(WatchState& w) {
  ++w.passes;
  tavo_wifi_on();
  std::string ssid, psw;
  if (credentials_copy(ssid, psw)) {
    bool connected = wifi_get_connection_state() == WIFI_CONNECTED;
    if (connected) {
      w.failures = 0;
      TAVO_LOGI("wifi connected ! \n");
    } else {
      TAVO_LOGW("wifi unconnect!retry at %ld times\n", w.failures);
      wifi_connect(ssid.c_str(), psw.c_str());
      ++w.failures;
      if (w.failures % TAVO_WIFI_RESTART_FAILURES == 0) {
        TAVO_LOGW("The Wi-Fi connection fails. Restart the service every 50 times.\n");
        tavo_wifi_off();
      }
      if (w.failures >= TAVO_WIFI_REBOOT_NOTICE_FAILURES) {
        TAVO_LOGW("The Wi-Fi connection fails. Reboot it after 300 times.\n");
      }
    }
    w.reachable = connected && net_reachable();
  }
  const bool factory = status_factory_mode() != 0;
  if (w.reachable) {
    if (product_get_net_status() == 0) {
      w.losses = 0;
      product_set_net_status(1);
      if (w.loss_published) {
        event_host_publish("net", "connected", 0);
        w.loss_published = false;
      }
      exe_udhcpc_restart(false);
      if (product_set_LwIP_ip(0) != 0) TAVO_LOGW("host ip set fail!\n");
    }
    if (w.passes > kPeriodicSyncPasses) {
      TAVO_LOGI("Triggering 24-hour periodic synchronization of system time. \n");
      product_set_time_calibration(0);
      w.passes = 0;
    }
    TAVO_LOGI("net is connected\n");
    return;
  }
  TAVO_LOGW("net is loss\n");
  if (product_get_net_status() == 1) {
    if (++w.losses > 1) {
      product_set_net_status(0);
      if (!factory && !w.loss_published) {
        event_host_publish("net", "unconnect", 0);
        w.loss_published = true;
      }
    }
  } else if (!factory) {
    exe_udhcpc_restart(false);
    if (!w.loss_published) {
      event_host_publish("net", "unconnect", 0);
      w.loss_published = true;
    }
  }
}

void* watch_thread(void*) {
  WatchState w;
  while (!g_watch.stopping()) {
    // Only a paired host keeps an uplink of its own.
    if (product_get_match_status() == 1) watch_pass(w);
    tavo_clock_sleep_ms(kPassMs);
  }
  return nullptr;
}

}  // namespace

int execute_wpa_cli_command(const char* cmd, char* out, std::size_t out_len) {
  if (cmd == nullptr || std::strlen(cmd) > kCommandMax) return -1;
  return wpa_cli_run(split_words(cmd), out, out_len);
}

int wifi_check() {
  std::string out;
  if (tavo_run_read({"pidof", "wpa_supplicant"}, out, 64) == 0 && !out.empty()) {
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    TAVO_LOGI("wifi pid %s\n", out.c_str());
    return 0;
  }
  return -1;
}

int wifi_init() {
  if (wifi_check() == 0) return 0;
  if (tavo_run({"wpa_supplicant", "-i", TAVO_WIFI_IFACE, "-c", TAVO_WIFI_CONF, "-D", "nl80211", "-B"}) != 0) {
    TAVO_LOGW("%s command execution failed!\n", "wpa_supplicant -i wlan0 -c /etc/wpa_supplicant.conf -D nl80211 -B");
    return 1;
  }
  tavo_clock_sleep_ms(1000);
  return 0;
}

int wifi_scan() {
  char out[64] = {0};
  if (execute_wpa_cli_command("scan", out, sizeof out) != 0) {
    TAVO_LOGW("wifi scan execution failed!\n");
    return 0;
  }
  tavo_clock_sleep_ms(3000);
  return 1;
}

int wifi_get_scan_results(WifiNetworkInfo* items, int max) {
  if (items == nullptr || max <= 0) return -1;
  std::vector<char> out(4096);
  if (execute_wpa_cli_command("scan_results", out.data(), out.size()) != 0) return -1;
  int count = 0;
  char* save = nullptr;
  for (char* line = strtok_r(out.data(), "\n", &save); line != nullptr && count < max;
       line = strtok_r(nullptr, "\n", &save)) {
    if (std::strstr(line, "bssid") != nullptr) continue;
    WifiNetworkInfo info{};
    char bssid[20] = {0};
    char ssid[33] = {0};
    int n = std::sscanf(line, "%19s %d %d %*s %*s %*s %*s %32s", bssid, &info.frequency, &info.signal_level, ssid);
    // "%*s" conversions are not counted: the SSID is the fourth field read.
    if (n < 4) continue;
    std::snprintf(info.bssid, sizeof info.bssid, "%s", bssid);
    std::snprintf(info.ssid, sizeof info.ssid, "%s", ssid);
    if (std::strstr(line, "WPA") != nullptr) info.flags |= WIFI_FLAG_WPA;
    if (std::strstr(line, "WPA2") != nullptr) info.flags |= WIFI_FLAG_WPA2;
    if (std::strstr(line, "WEP") != nullptr) info.flags |= WIFI_FLAG_WEP;
    items[count++] = info;
  }
  return count;
}

int wifi_connect(const char* ssid, const char* psw) {
  if (ssid == nullptr || psw == nullptr) return -1;
  // The supplicant runs before the two networks are added: numbers asked of
  // a supplicant that is not there are no networks at all, and the join
  // would fail after starting it.
  if (wifi_check() != 0) {
    TAVO_LOGW("wifi isn't running!\n");
    tavo_wifi_on();
    if (wifi_check() != 0) {
      TAVO_LOGW("wifi run failed , give up connect!\n");
      return -1;
    }
  }
  const int a = add_network();
  const int b = add_network();
  if (a < 0 || b < 0) {
    TAVO_LOGW("%s command  execution failed!\n", "add_network");
    return -1;
  }
  const std::string na = std::to_string(a);
  const std::string nb = std::to_string(b);
  // The log shows the commands as the board's shell would read them; the
  // password itself is never logged.
  // A double quote or a line feed would end the quoted text early inside the
  // supplicant's own command: such a name or password fails its command (and
  // is not written into the log either).
  const bool ssid_ok = std::strpbrk(ssid, "\"\n\r") == nullptr;
  const bool psw_ok = std::strpbrk(psw, "\"\n\r") == nullptr;
  auto ssid_shown = [&](const std::string& n) {
    return "set_network " + n + " ssid" + (ssid_ok ? std::string(" '\"") + ssid + "\"'" : std::string());
  };
  struct Step {
    std::string shown;
    std::vector<std::string> args;
    bool text_ok;
  } steps[] = {
      {ssid_shown(na), {"set_network", na, "ssid", quoted(ssid)}, ssid_ok},
      {"set_network " + na + " psk '\"***\"'", {"set_network", na, "psk", quoted(psw)}, psw_ok},
      {"set_network " + na + " key_mgmt WPA-PSK SAE", {"set_network", na, "key_mgmt", "WPA-PSK SAE"}, true},
      {"set_network " + na + " ieee80211w 1", {"set_network", na, "ieee80211w", "1"}, true},
      {"enable_network " + na, {"enable_network", na}, true},
      {ssid_shown(nb), {"set_network", nb, "ssid", quoted(ssid)}, ssid_ok},
      {"set_network " + nb + " psk '\"***\"'", {"set_network", nb, "psk", quoted(psw)}, psw_ok},
      {"set_network " + nb + " key_mgmt NONE", {"set_network", nb, "key_mgmt", "NONE"}, true},
      {"enable_network " + nb, {"enable_network", nb}, true},
  };
  for (const Step& step : steps) {
    if (!step.text_ok) {
      TAVO_LOGW("%s command  execution failed!\n", step.shown.c_str());
      return -1;
    }
    if (!join_step(step.shown, step.args)) return -1;
  }
  tavo_wifi_status_set(WIFI_CONNECTTING);
  return 0;
}

int wifi_disconnect() {
  char out[64] = {0};
  return execute_wpa_cli_command("disconnect", out, sizeof out) == 0 ? 1 : 0;
}

WifiConnectionState wifi_get_connection_state() {
  char out[256] = {0};
  if (execute_wpa_cli_command("status", out, sizeof out) != 0) {
    TAVO_LOGW("wifi status  execution failed!\n");
    return WIFI_UNKNOWN_STATE;
  }
  if (std::strstr(out, "wpa_state=COMPLETED") != nullptr) {
    tavo_wifi_status_set(WIFI_SUCCESS);
    return WIFI_CONNECTED;
  }
  if (std::strstr(out, "wpa_state=DISCONNECTED") != nullptr) {
    tavo_wifi_status_set(WIFI_DISCONNET);
    return WIFI_DISCONNECTED;
  }
  for (const char* s : {"wpa_state=SCANNING", "wpa_state=ASSOCIATING", "wpa_state=4WAY_HANDSHAKE",
                        "wpa_state=AUTHENTICATING"}) {
    if (std::strstr(out, s) != nullptr) {
      tavo_wifi_status_set(WIFI_CONNECTTING);
      return WIFI_CONNECTING;
    }
  }
  return WIFI_UNKNOWN_STATE;
}

int wifi_get_current_network(WifiNetworkInfo* info) {
  if (info == nullptr) return 0;
  char out[1024] = {0};
  if (execute_wpa_cli_command("status", out, sizeof out) != 0) return 0;
  *info = WifiNetworkInfo{};
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    if (std::strncmp(line, "bssid=", 6) == 0) std::snprintf(info->bssid, sizeof info->bssid, "%s", line + 6);
    else if (std::strncmp(line, "ssid=", 5) == 0) std::snprintf(info->ssid, sizeof info->ssid, "%s", line + 5);
    else if (std::strncmp(line, "freq=", 5) == 0) info->frequency = std::atoi(line + 5);
  }
  info->is_current = true;
  return 1;
}

int wifi_save_config() {
  char out[64] = {0};
  return execute_wpa_cli_command("save_config", out, sizeof out) == 0 ? 1 : 0;
}

int wifi_remove_network(const char* ssid) {
  if (ssid == nullptr) return 0;
  char out[1024] = {0};
  if (execute_wpa_cli_command("list_networks", out, sizeof out) != 0) return 0;
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    int id = -1;
    char name[33] = {0};
    if (std::sscanf(line, "%d %*s %32s", &id, name) == 2 && std::strcmp(name, ssid) == 0) {
      char cmd[64];
      std::snprintf(cmd, sizeof cmd, "remove_network %d", id);
      char res[64] = {0};
      return execute_wpa_cli_command(cmd, res, sizeof res) == 0 ? 1 : 0;
    }
  }
  return 0;
}

int wifi_get_network_list(int* ids, int max) {
  if (ids == nullptr || max <= 0) return -1;
  char out[256] = {0};
  if (execute_wpa_cli_command("list_networks", out, sizeof out) != 0) {
    TAVO_LOGW("wpa_cli command execute failed!\n");
    return -1;
  }
  int count = 0;
  bool header = true;
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr && count < max;
       line = strtok_r(nullptr, "\n", &save)) {
    if (header) {
      header = false;
      continue;
    }
    int id = -1;
    if (std::sscanf(line, "%d", &id) == 1) ids[count++] = id;
  }
  return count;
}

int wifi_remove_all_networks() {
  int ids[256];
  int n = wifi_get_network_list(ids, 256);
  if (n < 0) {
    std::printf("无法获取网络列表\n");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "remove_network %d", ids[i]);
    char res[64] = {0};
    if (execute_wpa_cli_command(cmd, res, sizeof res) == 0) std::printf("已删除网络ID: %d\n", ids[i]);
  }
  wifi_save_config();
  std::printf("配置已保存\n");
  return 0;
}

int tavo_wifi_on() {
  const bool disabled = tavo_wifi_status_get() == WIFI_DISABLE;
  if (!disabled) {
    if (wifi_check() == 0) return 0;
    TAVO_LOGW("wifi restart!\n");
    tavo_wifi_status_set(WIFI_DISABLE);
  }
  wifi_init();
  if (wifi_check() != 0) {
    TAVO_LOGW("wifi on failed!\n");
    return disabled ? 0 : -1;
  }
  TAVO_LOGI("wifi on seccess!\n");
  tavo_wifi_status_set(WIFI_IDLE);
  return 0;
}

int tavo_wifi_off() {
  std::string out;
  if (tavo_run_read({"pidof", "wpa_supplicant"}, out, 64) == 0) {
    // Only a plain process number is taken from the tool's answer.
    char* end = nullptr;
    long pid = std::strtol(out.c_str(), &end, 10);
    if (end != out.c_str() && pid > 1 && pid <= INT32_MAX) {
      TAVO_LOGI("executing command : kill %ld\n", pid);
      if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) TAVO_LOGW("kill %ld: %s\n", pid, std::strerror(errno));
      // The supplicant ends on the signal, not at once: allow it a moment.
      for (int i = 0; i < 20 && wifi_check() == 0; ++i) tavo_clock_sleep_ms(50);
    }
  }
  if (wifi_check() != 0) {
    TAVO_LOGI("WiFi is turned off successfully\n");
    tavo_wifi_status_set(WIFI_DISABLE);
    return 0;
  }
  TAVO_LOGW("Failed to turn off the Wi-Fi.\n");
  return -1;
}

int tavo_wifi_connect_confirm() {
  bool idle = false;
  if (!g_confirm_running.compare_exchange_strong(idle, true)) {
    TAVO_LOGI("wifi connect confirm now!\n");
    return 0;
  }
  if (g_confirm.start(confirm_task, "wifi_confirm_task") != 0) {
    g_confirm_running = false;
    return -1;
  }
  return 0;
}

int exe_udhcpc_restart(bool isEth) {
  tavo_run({"killall", "udhcpc"});
  tavo_clock_sleep_ms(1000);
  tavo_system(std::string("udhcpc -i ") + (isEth ? TAVO_ETH_IFACE : TAVO_WIFI_IFACE) + " -x hostname:" +
              TAVO_DHCP_HOSTNAME + " 2>&1 &");
  tavo_clock_sleep_ms(5000);
  return 0;
}

int net_eth_connect_status() {
  std::string out;
  tavo_popen_read("cat " + tavo_shell_quote(tavo_path("/sys/class/net/" TAVO_ETH_IFACE "/carrier")), out, 16);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  TAVO_LOGI("eth status is %s\n", out.c_str());
  if (out.empty()) return 1;
  return out == "1" ? 1 : 0;
}

int net_monitor_server() {
  TAVO_LOGI("Net monitor server!\n");
  if (!g_watch.claim()) return 0;
  if (g_watch.start(watch_thread, "net_monitor_thread") != 0) {
    g_watch.reset();
    return -1;
  }
  return 0;
}

void tavo_wifi_manager_reset() {
  g_watch.stop();
  g_watch.reset();
  g_confirm.stop();
  g_confirm.reset();
  g_confirm_running = false;
}
