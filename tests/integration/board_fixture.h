#pragma once
// Integration-test harness: every test gets a fresh simulated board root with
// its own broker and Redis inside the test binary's private network and IPC
// namespaces, runs the real daemon on it and reads what it printed and which
// board tools it called.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>

// Environment for a daemon whose board passes faster: its long pauses
// (TAVO_SLEEP_SCALE) and its 100 ms tick (TAVO_TICK_SCALE, and with it every
// timer period) run ten times faster.
inline const std::map<std::string, std::string> kFastBoard = {{"TAVO_SLEEP_SCALE", "0.01"},
                                                              {"TAVO_TICK_SCALE", "0.1"}};

class BoardFixture : public testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Starts the daemon on the board root; its standard output and error go to
  // sim/daemon.log in the root. The program is the build's tavo_hc, or the one
  // the environment names in TAVO_HC_BIN.
  void start_daemon(const std::map<std::string, std::string>& env = {});
  void stop_daemon();
  bool daemon_running() const;
  // Waits until the daemon's output holds the text (from the given offset).
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);
  std::string daemon_log() const;
  std::string command_log() const;
  // Runs one board tool (systemctl, ...) the way the daemon would.
  int board_tool(const std::string& args) const;
  // Absolute host path of a board path.
  std::string board(const std::string& board_path) const { return root_ + board_path; }
  const std::string& root() const { return root_; }
  // Moves the board clock of the daemon (and of every other process on the
  // root) and wakes its board-time sleeps.
  void advance_board_clock(long seconds, long ticks = 0) const;

  std::string root_;
  pid_t daemon_pid_ = -1;
};

// Sets up lo and the broadcast route in the namespace the tests run in.
void tavo_test_network_setup();
