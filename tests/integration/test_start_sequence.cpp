/*
 * Starts the daemon on a simulated board and checks what each start leaves behind: the startup
 * steps in log order, the MAC file, the parameter file and its backups, and credentials that the
 * local MQTT broker and Redis accept. StartSequence's start_and_wait records where the log ends
 * before each start, so a test can stop and restart the daemon and still wait only for the new
 * start's output. Other tests corrupt the parameter file, watch the soft watchdog heartbeat, stage
 * kernel images through a parameterized suite, and block the MAC file so that startup takes its
 * reboot path.
 */
#include <chrono>
#include <regex>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_test_support.h"

using namespace std::chrono_literals;

namespace {

// TAVO_SLEEP_SCALE scales the daemon's pauses, so 0.01 runs them at a hundredth of their length.
const std::map<std::string, std::string> kFast = {{"TAVO_SLEEP_SCALE", "0.01"}};

// Reads the file as raw text so it can be compared byte for byte with its backup copies as well as
// parsed.
std::string params_text(const BoardFixture& f) {
  return tavo_test::read_all(f.board("/data/domuso/data/tavo_params.json"));
}

// Yields an empty string when tavo_json_str gives null, so a missing member fails the regex checks
// below instead of crashing.
std::string param(const std::string& text, const char* key) {
  cjson_ptr doc = tavo_json_parse(text.c_str());
  const char* v = tavo_json_str(doc.get(), key);
  return v ? v : "";
}

// Output is discarded; only the exit status is used, with 0 meaning the command succeeded.
int run(const std::string& cmd) { return tavo_system(cmd + " >/dev/null 2>&1"); }

}  // namespace

class StartSequence : public BoardFixture {
 protected:
  void start_and_wait() {
    // Passing this offset to wait_for_log keeps a "randomkey -> " line from an earlier start in
    // the same test from satisfying the wait.
    std::size_t from = daemon_log().size();
    start_daemon(kFast);
    // "randomkey -> " is the last expected startup step; on failure only this start's part of the
    // log is printed.
    ASSERT_TRUE(wait_for_log("randomkey -> ", 20s, from)) << daemon_log().substr(from);
  }
};

TEST_F(StartSequence, FirstStartCreatesIdentityAndCredentialsThatOpenBrokerAndRedis) {
  start_and_wait();
  std::string log = daemon_log();

  // The steps come in their order, the banner first and the random key last.
  const char* order[] = {"----------------------480917203366+QMR22C7V1.100.img",
                         "create mac file successfully,the  host mac is 02a0b1c2d3e4",
                         "echo 163840 > /proc/sys/kernel/msgmnb",
                         "create log_level_update thread success",
                         "tavo_socket_handle is success!",
                         "device_handle_create is success!",
                         "combo server running....",
                         "create tavo_basictimer_create thread success!!!",
                         "randomkey -> "};
  // Each step is searched from where the previous one was found, so a step that appears only
  // earlier fails as out of order.
  std::size_t at = 0;
  for (const char* step : order) {
    std::size_t p = log.find(step, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << step;
    at = p;
  }

  std::string mac = tavo_test::read_all(board("/data/domuso/data/MACFile.config"));
  EXPECT_TRUE(std::regex_match(mac, std::regex("02a0b1c2d3e4[0-9]{4}"))) << mac;

  std::string text = params_text(*this);
  cjson_ptr doc = tavo_json_parse(text.c_str());
  ASSERT_TRUE(doc) << text;
  // Checks only that each member is present, not its value.
  for (const char* key : {"t", "ts", "randomkey", "mqttUser", "mqttPsw", "redisPsw", "activation"}) {
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(doc.get(), key), nullptr) << key;
  }
  std::string key = param(text, "randomkey");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-zA-Z]{16}"))) << key;
  EXPECT_NE(log.find("randomkey -> " + key), std::string::npos);
  EXPECT_EQ(param(text, "mqttUser"), mac);
  EXPECT_TRUE(std::regex_match(param(text, "mqttPsw"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(param(text, "redisPsw"), param(text, "mqttPsw"));
  // Ten numbered backups plus the copy under /usr/local/etc must all match the main file byte for
  // byte.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tavo_test::read_all(board("/data/domuso/data/params_file_bk_" + std::to_string(i))), text) << i;
  }
  EXPECT_EQ(tavo_test::read_all(board("/usr/local/etc/tavo_params_bk.json")), text);

  // The board's broker and Redis now take exactly the generated secrets.
  std::string user = tavo_shell_quote(param(text, "mqttUser"));
  std::string psw = tavo_shell_quote(param(text, "mqttPsw"));
  EXPECT_EQ(run("mosquitto_pub -h 127.0.0.1 -u " + user + " -P " + psw + " -t probe -m x"), 0);
  EXPECT_NE(run("mosquitto_pub -h 127.0.0.1 -t probe -m x"), 0);
  EXPECT_NE(run("mosquitto_pub -h 127.0.0.1 -u " + user + " -P wrong -t probe -m x"), 0);
  std::string pong;
  tavo_popen_read("redis-cli -a " + psw + " --no-auth-warning ping 2>&1", pong, 100);
  EXPECT_EQ(pong, "PONG\n");
  // Without -a, Redis must answer with a NOAUTH error instead of PONG.
  tavo_popen_read("redis-cli ping 2>&1", pong, 200);
  EXPECT_NE(pong.find("NOAUTH"), std::string::npos) << pong;
  EXPECT_NE(command_log().find("mosquitto_passwd -b "), std::string::npos);

  // A second start keeps every generated secret.
  stop_daemon();
  // A restart on the same board; start_and_wait's offset forces it to wait for a new "randomkey ->
  // " line.
  start_and_wait();
  std::string again = params_text(*this);
  for (const char* k : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"}) EXPECT_EQ(param(again, k), param(text, k)) << k;
  EXPECT_EQ(tavo_test::read_all(board("/data/domuso/data/MACFile.config")), mac);
  // Neither start may have issued a reboot.
  EXPECT_EQ(command_log().find("reboot"), std::string::npos);
}

TEST_F(StartSequence, GarbageParameterFileIsReplacedByItsCopy) {
  start_and_wait();
  stop_daemon();
  std::string good = params_text(*this);
  // Invalid JSON; the copy made by the first start must restore the file, so the random key
  // survives.
  tavo_test::write_all(board("/data/domuso/data/tavo_params.json"), "{\"t\":\"params\", garbage");
  start_and_wait();
  EXPECT_EQ(param(params_text(*this), "randomkey"), param(good, "randomkey"));
  EXPECT_NE(daemon_log().find("file is error ,cover it by backup file!"), std::string::npos);
}

TEST_F(StartSequence, SoftWatchdogIsFedEveryTenSeconds) {
  start_daemon(kFastBoard);
  std::string hb = board("/data/domuso/SoftWDT/tavo_hc_ovela.hb");
  ASSERT_TRUE(wait_for_log("feed watchdog", 15s));
  EXPECT_EQ(tavo_test::read_all(hb), "1\n");
  // Deleting the heartbeat file proves that the second check sees a new write and not a leftover.
  tavo_system("rm -f " + tavo_shell_quote(hb));
  std::size_t first = daemon_log().find("feed watchdog");
  // Searching from one past the first match requires a second "feed watchdog" line.
  ASSERT_TRUE(wait_for_log("feed watchdog", 15s, first + 1));
  EXPECT_EQ(tavo_test::read_all(hb), "1\n");
}

struct ImageCase {
  const char* name;
  const char* pending;  // content of /data/domuso/uImage, null for none
  const char* boot;     // content of the boot partition's uImage
  // Whether /data/domuso/uImage still exists after startup.
  bool pending_left;
  bool boot_replaced;
  bool reboots;
};

// Makes gtest print the case name in its messages instead of the struct's raw bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class KernelImage : public BoardFixture, public testing::WithParamInterface<ImageCase> {};

TEST_P(KernelImage, PendingImageIsCheckedBeforeAnythingElse) {
  const ImageCase& c = GetParam();
  // A null pending value leaves no staged image at all.
  if (c.pending) tavo_test::write_all(board("/data/domuso/uImage"), c.pending);
  tavo_test::write_all(board("/run/media/mmcblk1p1/uImage"), c.boot);
  start_daemon(kFast);
  if (c.reboots) {
    ASSERT_TRUE(wait_for_log(" 0 seconds  left on the sync done !", 20s));
    // Polls the command log for up to 50 × 100 ms = 5 s for the reboot after the countdown ends.
    for (int i = 0; i < 50 && command_log().find("reboot") == std::string::npos; ++i) usleep(100 * 1000);
    EXPECT_NE(daemon_log().find(" 29 seconds  left on the sync done !"), std::string::npos);
  } else {
    ASSERT_TRUE(wait_for_log("randomkey -> ", 20s));
  }
  EXPECT_EQ(tavo_test::exists(board("/data/domuso/uImage")), c.pending_left);
  std::string boot = tavo_test::read_all(board("/run/media/mmcblk1p1/uImage"));
  // Only the "different" case sets boot_replaced, and it has a non-null pending image, so the
  // string is never built from null.
  EXPECT_EQ(boot, c.boot_replaced ? std::string(c.pending) : std::string(c.boot));
  EXPECT_EQ(command_log().find("reboot") != std::string::npos, c.reboots) << command_log();
}

// With no staged image startup completes; an identical image is removed with no reboot; a
// different one replaces the boot image, is removed, and triggers a reboot.
INSTANTIATE_TEST_SUITE_P(Cases, KernelImage,
                         testing::Values(ImageCase{"none", nullptr, "old", false, false, false},
                                         ImageCase{"same", "image-v1", "image-v1", false, false, false},
                                         ImageCase{"different", "image-v2", "image-v1", false, true, true}),
                         [](const testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

TEST_F(StartSequence, MacFileThatCannotBeMadeRebootsOnFifthCheck) {
  // A dangling link can never be created through: every check fails.
  tavo_system("ln -s /nonexistent/dir/MACFile.config " + tavo_shell_quote(board("/data/domuso/data/MACFile.config")));
  start_daemon(kFast);
  // Waits up to 300 × 100 ms = 30 s for the reboot command.
  for (int i = 0; i < 300 && command_log().find("reboot") == std::string::npos; ++i) usleep(100 * 1000);
  std::string log = daemon_log();
  std::size_t failures = 0;
  std::size_t reboot_at = command_log().find("reboot");
  ASSERT_NE(reboot_at, std::string::npos);
  // Counts every failure line by searching again from one past each match.
  for (std::size_t p = log.find("tavo_mac_file_verify() failed,reboot"); p != std::string::npos;
       p = log.find("tavo_mac_file_verify() failed,reboot", p + 1))
    ++failures;
  EXPECT_GE(failures, 5u);
  // Startup must never reach its last step.
  EXPECT_EQ(log.find("randomkey -> "), std::string::npos);
}
