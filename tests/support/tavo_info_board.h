#pragma once
// A throw-away simulated board root (sim/board/mkroot) for the identity store
// and the units that drive board tools. Every tool call is in
// "sim/commands.log"; small files under "sim/" change what the tools answer
// (see sim/board/bin/boardtool). Its systemctl records only, and
// mosquitto_passwd writes "<user>:stored", so no broker runs on the machine.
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

// The Wi-Fi MAC the board's ifconfig reports, and the host id text it gives.
inline constexpr const char* kSimWlanMac = "02:A0:B1:C2:D3:E4";
inline constexpr const char* kSimWlanHex = "02a0b1c2d3e4";

class InfoBoard {
 public:
  // With `sub`, the board root is that folder inside the temporary one (to
  // put awkward characters into every board path).
  explicit InfoBoard(const std::string& sub = "") : path_(sub.empty() ? tmp_.path() : tmp_.path() + "/" + sub) {
    std::string mkroot = std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot";
    std::string cmd = "SIM_WLAN_MAC=" + std::string(kSimWlanMac) + " " + tavo_shell_quote(mkroot) + " " +
                      tavo_shell_quote(path_) + " >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    if (!sub.empty()) setenv("TAVO_ROOT", path_.c_str(), 1);
    sim("services_off", "");
    sim("passwd_record", "");
    // Short service configurations, so tests can spell out what the start
    // sequence adds to them.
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
    std::istringstream in(read_all(at("/sim/commands.log")));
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
  void clear_commands() const { write_all(at("/sim/commands.log"), ""); }

 private:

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
