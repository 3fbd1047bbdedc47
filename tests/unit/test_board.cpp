#include <dirent.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <set>

#include "platform/tavo_board.h"
#include "tavo_test_support.h"

TEST(Board, PathsArePrefixedWithTheRoot) {
  setenv("TAVO_ROOT", "/tmp/some root/", 1);
  tavo_board_init();
  EXPECT_EQ(tavo_path("/data/domuso/data/"), "/tmp/some root/data/domuso/data/");
  setenv("TAVO_ROOT", "/", 1);
  tavo_board_init();
  EXPECT_EQ(tavo_path("/dev/ttyS5"), "/dev/ttyS5");
  unsetenv("TAVO_ROOT");
  tavo_board_init();
  EXPECT_EQ(tavo_path("/tmp/queue"), "/tmp/queue");
}

TEST(Board, BoardToolsComeFirstOnPath) {
  tavo_test::TempRoot root;
  root.mkdirs("/bin");
  tavo_test::write_all(root.path() + "/bin/reboot", "#!/bin/sh\necho simulated-reboot\n");
  chmod((root.path() + "/bin/reboot").c_str(), 0755);
  tavo_board_init();
  std::string out;
  EXPECT_EQ(tavo_popen_read("reboot", out, 100), 0);
  EXPECT_EQ(out, "simulated-reboot\n");
  // A second init must not stack the folder twice.
  std::string path_before = getenv("PATH");
  tavo_board_init();
  EXPECT_EQ(path_before, getenv("PATH"));
}

// Whatever the text holds, the quoted form reaches the command as one
// unchanged argument and nothing in it is run.
TEST(Board, QuotedTextReachesTheShellAsOneWord) {
  tavo_test::TempRoot root;
  const std::string marker = root.path() + "/pwned";
  const char* texts[] = {"plain", "two words", "it's", "$(touch MARK)", "`touch MARK`", "a;touch MARK",
                         "\"dq\" 'sq'", "line\nbreak", "", "back\\slash", "*"};
  for (std::string text : texts) {
    for (auto pos = text.find("MARK"); pos != std::string::npos; pos = text.find("MARK")) text.replace(pos, 4, marker);
    std::string out;
    ASSERT_EQ(tavo_popen_read("printf '%s' " + tavo_shell_quote(text), out, 4096), 0) << text;
    EXPECT_EQ(out, text);
  }
  EXPECT_FALSE(tavo_test::exists(marker));
}

TEST(Board, ArgvFormPassesTextUntouchedAndReportsStatus) {
  std::string out;
  EXPECT_EQ(tavo_run_read({"printf", "%s|", "a b", "$(id)", ";"}, out, 100), 0);
  EXPECT_EQ(out, "a b|$(id)|;|");
  EXPECT_EQ(tavo_run({"sh", "-c", "exit 3"}), 3);
  EXPECT_NE(tavo_run({"/no/such/tool"}), 0);  // -1, or 127 where exec fails in the child
  // Output past the limit is dropped, and the writer is not left blocked.
  EXPECT_EQ(tavo_run_read({"head", "-c", "100000", "/dev/zero"}, out, 10), 0);
  EXPECT_EQ(out.size(), 10u);
}

TEST(Board, AtomicWriteReplacesWholeFile) {
  tavo_test::TempRoot root;
  std::string p = root.path() + "/f.json";
  tavo_test::write_all(p, "old content that is longer");
  ASSERT_EQ(tavo_file_write_atomic(p, "new", 3), 0);
  EXPECT_EQ(tavo_test::read_all(p), "new");
  EXPECT_FALSE(tavo_test::exists(p + ".tmp"));
  EXPECT_EQ(tavo_file_write_atomic(root.path() + "/missing/dir/f", "x", 1), -1);
}

TEST(Board, ClockCanBeMovedByTests) {
  long t0 = tavo_clock_ticks();
  time_t s0 = tavo_clock_now();
  tavo_clock_advance(9001, 3600);
  EXPECT_GE(tavo_clock_ticks() - t0, 9001);
  EXPECT_GE(tavo_clock_now() - s0, 3600);
  tavo_clock_reset();
  EXPECT_LT(tavo_clock_ticks() - t0, 9001);
}

// The board clock is shared through the root's clock file: a move made by
// another mapping (another process of the board) shows in this process's clock
// and ends a board-time sleep at once; without a move the sleep takes real time.
TEST(Board, BoardClockMovesEveryProcessAndWakesSleeps) {
  tavo_test::TempRoot root;
  EXPECT_EQ(tavo_board_clock_advance(root.path(), 0, 60), -1);  // no clock file yet
  root.mkdirs("/sim");
  tavo_test::write_all(root.path() + "/sim/clock", std::string(4096, '\0'));
  tavo_board_init();
  time_t s0 = tavo_clock_now();
  long t0 = tavo_clock_ticks();

  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    tavo_clock_sleep_ms(3600 * 1000L);
    woke = true;
  });
  ASSERT_EQ(tavo_board_clock_advance(root.path(), 0, 1800), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke) << "half the time moved must not end the sleep";
  // The sleeper may have started after the first move: move well past it.
  ASSERT_EQ(tavo_board_clock_advance(root.path(), 100 * tavo_clock_ticks_per_second(), 3600), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!woke && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(woke);
  sleeper.join();
  EXPECT_GE(tavo_clock_now() - s0, 5400);
  EXPECT_GE(tavo_clock_ticks() - t0, 100 * tavo_clock_ticks_per_second());

  auto t = std::chrono::steady_clock::now();
  tavo_clock_sleep_ms(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(30));
}

// On a simulated board a board tool without its stub is refused rather than
// taken from the machine: no test can reboot or reconfigure the host, however
// the command line hides the tool.
TEST(Board, BoardToolsWithoutStubAreNeverTheMachines) {
  tavo_test::TempRoot root;
  root.mkdirs("/bin");
  const std::string marker = root.path() + "/ran";
  struct Line {
    const char* text;
    bool refused;
  } lines[] = {
      {"reboot", true},
      {"  systemctl restart mosquitto", true},
      {"sync; reboot", true},
      {"true && reboot -f", true},
      {"false || reboot", true},
      {"true | reboot", true},
      {"true & reboot", true},
      {"true\nreboot", true},
      {"echo $(reboot)", true},
      {"echo `reboot`", true},
      {"(reboot)", true},
      {"nohup reboot", true},
      {"sh -c 'sync;reboot'", true},
      {"\"reboot\"", true},
      {"/sbin/reboot", true},
      {"echo x >/dev/null;ifconfig wlan0 down", true},
      {"true", false},
      {"echo rebooted > MARK", false},
      {"printf '%s' not-a-tool", false},
  };
  for (const Line& l : lines) {
    std::string text = l.text;
    if (auto at = text.find("MARK"); at != std::string::npos) text.replace(at, 4, tavo_shell_quote(marker));
    std::string out = "stale";
    EXPECT_EQ(tavo_system(text) == -1, l.refused) << text;
    EXPECT_EQ(tavo_popen_read(text, out, 100) == -1, l.refused) << text;
    if (l.refused) {
      EXPECT_EQ(out, "") << text;
    }
  }
  EXPECT_TRUE(tavo_test::exists(marker));  // ordinary tools stay the machine's
  EXPECT_EQ(tavo_run({"timedatectl", "set-ntp", "false"}), -1);
  std::string out;
  EXPECT_EQ(tavo_run_read({"ifconfig", "wlan0"}, out, 100), -1);
  EXPECT_EQ(tavo_run({"sh", "-c", "sync; reboot"}), -1);
  EXPECT_EQ(tavo_run({"timeout", "5", "reboot"}), -1);
  EXPECT_EQ(tavo_run({"/sbin/reboot"}), -1);
  // A stub that appears after start is still the one run, by either form,
  // also behind a separator or by its full path in bin/.
  tavo_test::write_all(root.path() + "/bin/reboot", "#!/bin/sh\necho stub \"$@\"\n");
  chmod((root.path() + "/bin/reboot").c_str(), 0755);
  tavo_test::write_all(root.path() + "/bin/sync", "#!/bin/sh\n");
  chmod((root.path() + "/bin/sync").c_str(), 0755);
  EXPECT_EQ(tavo_popen_read("reboot", out, 100), 0);
  EXPECT_EQ(out, "stub\n");
  EXPECT_EQ(tavo_popen_read("sync; reboot now", out, 100), 0);
  EXPECT_EQ(out, "stub now\n");
  EXPECT_EQ(tavo_popen_read(tavo_shell_quote(root.path() + "/bin/reboot") + " x", out, 100), 0);
  EXPECT_EQ(out, "stub x\n");
  EXPECT_EQ(tavo_run_read({"reboot", "-f"}, out, 100), 0);
  EXPECT_EQ(out, "stub -f\n");
  EXPECT_EQ(tavo_system("/sbin/reboot"), -1);
}

// The simulated board installs a stub for exactly the tools the board layer
// guards: one list, so neither a stub-less tool nor an unguarded stub slips in.
TEST(Board, SimulatedBoardHasAStubForEveryBoardTool) {
  tavo_test::TempRoot root;
  std::string mkroot = std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot";
  ASSERT_EQ(system((tavo_shell_quote(mkroot) + " " + tavo_shell_quote(root.path()) + " >/dev/null").c_str()), 0);
  std::set<std::string> stubs;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root.path() + "/bin").c_str()), closedir);
  ASSERT_TRUE(dir);
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "boardtool") stubs.insert(name);
  }
  std::vector<std::string> tools = tavo_board_tools();
  EXPECT_EQ(stubs, std::set<std::string>(tools.begin(), tools.end()));
}
