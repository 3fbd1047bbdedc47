#include <gtest/gtest.h>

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

// On a simulated board a board tool without its stub is refused rather than
// taken from the machine: no test can reboot or reconfigure the host.
TEST(Board, BoardToolsWithoutStubAreNeverTheMachines) {
  tavo_test::TempRoot root;
  root.mkdirs("/bin");
  std::string out = "stale";
  EXPECT_EQ(tavo_system("reboot"), -1);
  EXPECT_EQ(tavo_popen_read("  systemctl restart mosquitto", out, 100), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(tavo_run({"timedatectl", "set-ntp", "false"}), -1);
  EXPECT_EQ(tavo_run_read({"ifconfig", "wlan0"}, out, 100), -1);
  // Ordinary tools stay the machine's, and a stub present is used.
  EXPECT_EQ(tavo_system("true"), 0);
  // A stub that appears after start is still the one run, by either form.
  tavo_test::write_all(root.path() + "/bin/reboot", "#!/bin/sh\necho stub \"$@\"\n");
  chmod((root.path() + "/bin/reboot").c_str(), 0755);
  EXPECT_EQ(tavo_popen_read("reboot", out, 100), 0);
  EXPECT_EQ(out, "stub\n");
  EXPECT_EQ(tavo_run_read({"reboot", "-f"}, out, 100), 0);
  EXPECT_EQ(out, "stub -f\n");
}
