#pragma once
// A throw-away board root with recording stand-ins for the board tools the
// identity store drives (ifconfig, timedatectl, ntpdate, mosquitto_passwd,
// systemctl, reboot). Every call is appended to "cmd.log" in the root; small
// files under "sim/" change what the tools answer.
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_test_support.h"

namespace tavo_test {

// The Wi-Fi MAC the stand-in ifconfig reports, and the host id text it gives.
inline constexpr const char* kSimWlanMac = "02:A0:B1:C2:D3:E4";
inline constexpr const char* kSimWlanHex = "02a0b1c2d3e4";

class InfoBoard {
 public:
  // With `sub`, the board root is that folder inside the temporary one (to
  // put awkward characters into every board path).
  explicit InfoBoard(const std::string& sub = "") : path_(sub.empty() ? tmp_.path() : tmp_.path() + "/" + sub) {
    if (!sub.empty()) {
      mkdir(path_.c_str(), 0755);
      setenv("TAVO_ROOT", path_.c_str(), 1);
    }
    for (const char* d : {"/bin", "/sim", "/etc"}) mkdir((path_ + d).c_str(), 0755);
    tool("ifconfig", R"(sim="$TAVO_ROOT/sim"
case "$1" in
  wlan0)
    [ -f "$sim/no_wlan0" ] && exit 1
    hw=02:A0:B1:C2:D3:E4; [ -f "$sim/wlan0_hw" ] && hw=$(cat "$sim/wlan0_hw")
    echo "wlan0     Link encap:Ethernet  HWaddr $hw  "
    echo "          inet addr:192.168.1.60  Bcast:192.168.1.255  Mask:255.255.255.0" ;;
  eth0)
    echo "eth0      Link encap:Ethernet  HWaddr 02:A0:B1:C2:D3:E5  "
    echo "          inet addr:192.168.1.50  Bcast:192.168.1.255  Mask:255.255.255.0" ;;
esac
)");
    tool("timedatectl", R"(sim="$TAVO_ROOT/sim"
case "$1" in
  set-time)
    while [ -f "$sim/hold_set_time" ]; do sleep 0.02; done
    printf '%s' "$2" > "$sim/clock" ;;
  status)
    t="2000-01-01 00:00:00"; [ -f "$sim/clock" ] && t=$(cat "$sim/clock")
    [ -f "$sim/clock_stuck" ] && t=$(cat "$sim/clock_stuck")
    echo "               Local time: Mon $t UTC"
    echo "           Universal time: Mon $t UTC" ;;
esac
)");
    tool("ntpdate", R"([ -f "$TAVO_ROOT/sim/ntp_fail" ] && exit 1
echo " 6 May 07:08:09 ntpdate[321]: adjust time server 10.0.0.1 offset 0.001234 sec"
)");
    tool("mosquitto_passwd", R"([ -f "$TAVO_ROOT/sim/passwd_fail" ] && exit 1
echo "$3:stored" >> "$2"
)");
    tool("systemctl", "");
    tool("reboot", "");
    write_all(path_ + "/etc/mosquitto.conf", "listener 1883\npassword_file /data/domuso/configs/mqtt_passwd\n");
    write_all(path_ + "/etc/redis.conf", "port 6379\n");
    tavo_board_init();  // the tools folder exists now: put it first on PATH
  }

  const std::string& root() const { return path_; }
  // Host path of a board path.
  std::string at(const std::string& board_path) const { return path_ + board_path; }
  std::string params() const { return at(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME); }
  std::string copy(int index) const { return at(TAVO_DATA_DIR TAVO_PARAMS_BK_PREFIX "_") + std::to_string(index); }
  std::string etc_copy() const { return at(TAVO_PARAMS_ETC_DIR TAVO_PARAMS_ETC_NAME); }
  std::string mac_file() const { return at(TAVO_DATA_DIR TAVO_MAC_FILE_NAME); }

  // Switches a stand-in behaviour on (writes sim/<name>) or off.
  void sim(const std::string& name, const std::string& text) const { write_all(at("/sim/" + name), text); }
  void sim_off(const std::string& name) const { unlink(at("/sim/" + name).c_str()); }

  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::istringstream in(read_all(at("/cmd.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Commands whose line starts with `prefix`.
  std::vector<std::string> commands(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : commands()) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }
  void clear_commands() const { unlink(at("/cmd.log").c_str()); }

 private:
  void tool(const std::string& name, const std::string& body) {
    std::string p = path_ + "/bin/" + name;
    write_all(p, "#!/bin/sh\necho \"${0##*/} $*\" >> \"$TAVO_ROOT/cmd.log\"\n" + body);
    chmod(p.c_str(), 0755);
  }

  TempRoot tmp_;
  std::string path_;
};

// The record the start sequence builds before it loads the stored state.
inline tavo_dev_info_t default_identity() {
  tavo_dev_info_t r{};
  snprintf(r.hid, sizeof r.hid, "%s", "480917203366+QMR22C7V1.100.img");
  snprintf(r.default_key, sizeof r.default_key, "%s", "0123456789abcdef");
  snprintf(r.protocol_ver, sizeof r.protocol_ver, "%s", "V3.2.MF");
  snprintf(r.mid_str, sizeof r.mid_str, "%s", "70503");
  snprintf(r.homeHostMid_str, sizeof r.homeHostMid_str, "%s", "70502_01");
  snprintf(r.version, sizeof r.version, "%s", "1");
  return r;
}

// The pauses of the start checks, recorded instead of slept. A test may hang
// a reaction on them (the board changing while the host waits).
inline std::vector<unsigned> g_waits;
inline std::function<void(unsigned)> g_on_wait;
inline void record_wait(unsigned seconds) {
  g_waits.push_back(seconds);
  if (g_on_wait) g_on_wait(seconds);
}

// Fixture: a fresh board, an empty record and register, the real clock,
// and recorded (not slept) pauses.
class InfoBoardTest : public testing::Test {
 protected:
  void SetUp() override {
    board = std::make_unique<InfoBoard>();
    tavo_dev_info = {};
    product_host_list_reset();
    tavo_clock_reset();
    g_waits.clear();
    g_on_wait = nullptr;
    tavo_sleep_set_hook(record_wait);
    tavo_log_level_set(TAVO_LOG_WARN);
    tavo_info_hooks_install();
  }
  void TearDown() override {
    tavo_sleep_set_hook(nullptr);
    g_on_wait = nullptr;
    tavo_clock_reset();
    product_host_list_reset();
    board.reset();
  }
  std::unique_ptr<InfoBoard> board;
};

}  // namespace tavo_test
