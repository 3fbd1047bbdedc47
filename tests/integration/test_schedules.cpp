// Schedules through the request path in one process: the phone app sets
// timers over UDP and reads the codes, and the checking pass, run at the
// minute a timer names, sends its command to a simulated Wi-Fi device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_app_client.h"
#include "tavo_bus_client.h"
#include "tavo_build_config.h"
#include "tavo_devlist.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_request_path.h"
#include "tavo_sim_device.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"
#include "tavo_timer_app.h"

using namespace std::chrono_literals;

namespace {

// Host and home identities that SetUpTestSuite copies into tavo_dev_info; code() also addresses
// every app envelope to kHostMac as its tcid.
const char* const kHostMac = "02a0b1c2d3e40021";
const char* const kHomeMac = "02f0e1d2c3b40021";
// Key of the "miniApp" entry added in SetUp; code() seals each request with it and opens each
// reply with it.
const char* const kAppKey = "AppKey0123456789";
// The plug is added inside each test rather than in SetUp, because ADueTimerCommandsTheDevice must
// register it with the simulated device's key.
const char* const kPlug = "a0b0c0d0e0a1";
const char* const kPanel = "c0c1c2c3c4c5";

// Returns the list entry, or null when adding failed; every caller asserts against null.
tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, const char* key, const char* mid) {
  return tavo_test::add_test_device({.mac = mac, .type = type, .key = key, .mid = mid});
}

// Builds a schedule request whose action object is pasted in verbatim, so it must be valid JSON.
// With only the first three arguments it is an enabled EVERYDAY timer at 07:30 that switches Pow
// on. For example, timing("AddTiming", kPlug, 1) yields
// {"t":"AddTiming","mac":"a0b0c0d0e0a1","timeid":1,...}.
std::string timing(const char* t, const char* mac, int id, const char* action = R"({"opt":["Pow"],"p":[1]})",
                   int mday = EVERYDAY, int hour = 7, int min = 30) {
  char body[512];
  snprintf(body, sizeof body, R"({"t":"%s","mac":"%s","timeid":%d,"mday":%d,"hour":%d,"min":%d,"enable":1,"action":%s})",
           t, mac, id, mday, hour, min, action);
  return body;
}

}  // namespace

class Schedules : public tavo_test::RequestPathSuite {
 protected:
  // The model table is written before tavo_mid_config_init so that init reads it. The request path
  // starts last, after the plugins and the identities are in place. If any earlier step fails, the
  // function returns before request_path_start.
  static void SetUpTestSuite() {
    std::string data = board().mkdirs(TAVO_DATA_DIR);
    // The plug's model has no timers_max (5 timers); the panel's allows 2 a switch.
    tavo_test::write_all(data + "/mid_config.json",
                         R"({"70205":{"type_value":3},"70901":{"type_value":6,"timers_max":2}})");
    tavo_mid_config_reset();
    if (tavo_mid_config_init() != 0) return;
    std::string lib = board().mkdirs("/data/domuso/data/lib");
    // The glob stays outside the quoted directory so the shell expands it to every plugin file.
    if (system(("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " + tavo_shell_quote(lib)).c_str()) != 0) return;
    tavo_text_copy(tavo_dev_info.host_mac_str, kHostMac);
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    request_path_start(false);
  }
  static void TearDownTestSuite() {
    request_path_stop();
    tavo_mid_config_reset();
  }
  // Each test starts with empty host and retry state, a running retry thread, the app's key entry
  // and the panel with model 70901, which allows two timers per switch.
  void SetUp() override {
    RequestPathSuite::SetUp();
    if (HasFatalFailure()) return;
    product_host_list_reset();
    bincmd_retry_reset();
    // bincmd_retry_thread returns 0 when the thread started.
    ASSERT_EQ(bincmd_retry_thread(), 0);
    ASSERT_NE(add_device("miniApp", DEV_TYPE_MINIPRO, kAppKey, ""), nullptr);
    ASSERT_NE(add_device(kPanel, DEV_TYPE_CENTCTRL, "PanelKey01234567", "70901"), nullptr);
    app_ = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.31", 0);
    ASSERT_TRUE(app_);
  }
  // The timer list is cleared here, so the next test starts with no timers. TheAppsCodes relies on
  // this when it counts exactly 9.
  void TearDown() override {
    app_.reset();
    bincmd_retry_reset();
    std::this_thread::sleep_for(300ms);
    timer_app_list_reset();
    product_host_list_reset();
    RequestPathSuite::TearDown();
  }

  // The app's code for a schedule command, -1 when no answer came.
  int code(const std::string& body) {
    // key_type 0 together with kAppKey selects the app key that SetUp registered.
    tavo_app::Envelope env;
    env.key_type = 0;
    env.key = kAppKey;
    env.tcid = kHostMac;
    if (app_->send(body, env) != 0) return -1;
    // The client waits up to 2000 ms. A reply that could not be opened with kAppKey counts as no
    // answer.
    std::optional<tavo_app::Reply> r = app_->receive(2000, kAppKey);
    if (!r || !r->opened) return -1;
    cjson_ptr got = tavo_json_parse(r->body.c_str());
    // "r" is read from "plaintext" when the reply has one, otherwise from the top level. A missing
    // or non-numeric "r" gives -1, which no real code takes.
    const cJSON* tres = cJSON_GetObjectItem(got.get(), "plaintext");
    const cJSON* rc = cJSON_GetObjectItem(tres != nullptr ? tres : got.get(), "r");
    return cJSON_IsNumber(rc) ? rc->valueint : -1;
  }

  std::unique_ptr<tavo_app::Client> app_;
};

// The expected codes, traced. Plug ids 1–5 fill its 5 slots. Id 3 again gives 501 (duplicate). Id
// 6 gives 503 (full). mday 128 gives 500 rather than 503, so the day is checked before the limit.
// Updating the unknown id 9 gives 500. Deleting the never-added id 42 still gives 200. Deleting id
// 5 frees the slot for id 6. On the panel, id 1 is accepted on Sw2 although Sw1 holds id 1, and
// Pow is rejected with 500.
TEST_F(Schedules, TheAppsCodes) {
  ASSERT_NE(add_device(kPlug, DEV_TYPE_UDP, "PlugKey012345678", "70205"), nullptr);
  const char* sw1 = R"({"opt":["Sw1"],"p":[1]})";
  const char* sw2 = R"({"opt":["Sw2"],"p":[0]})";
  struct Case {
    std::string body;
    int r;
  } cases[] = {
      {timing("AddTiming", kPlug, 1), 200},
      {timing("AddTiming", kPlug, 2), 200},
      {timing("AddTiming", kPlug, 3), 200},
      {timing("AddTiming", kPlug, 4), 200},
      {timing("AddTiming", kPlug, 5), 200},
      {timing("AddTiming", kPlug, 3), 501},
      {timing("AddTiming", kPlug, 6), 503},
      {timing("AddTiming", kPlug, 7, R"({"opt":["Pow"],"p":[1]})", 128), 500},
      {timing("UpdateTiming", kPlug, 2, R"({"opt":["Pow"],"p":[0]})", MONDAY, 6, 5), 200},
      {timing("UpdateTiming", kPlug, 9), 500},
      {timing("DeleteTiming", kPlug, 42), 200},
      {timing("DeleteTiming", kPlug, 5), 200},
      {timing("AddTiming", kPlug, 6), 200},
      // Each switch of the panel has its own limit of 2.
      {timing("AddTiming", kPanel, 1, sw1), 200},
      {timing("AddTiming", kPanel, 2, sw1), 200},
      {timing("AddTiming", kPanel, 3, sw1), 503},
      {timing("AddTiming", kPanel, 3, sw2), 200},
      {timing("AddTiming", kPanel, 1, sw2), 200},
      {timing("AddTiming", kPanel, 4, R"({"opt":["Pow"],"p":[1]})"), 500},
  };
  // EXPECT rather than ASSERT, so every case runs, and the failing body is printed.
  for (const Case& c : cases) EXPECT_EQ(code(c.body), c.r) << c.body;

  // The returned text is heap memory released with free. The list holds 9 entries: plug ids 1, 2,
  // 3, 4, 6 and the panel's Sw1 ids 1, 2 and Sw2 ids 3, 1.
  char* text = timer_app_list_get_Timedat(&timer_app_list);
  ASSERT_NE(text, nullptr);
  cjson_ptr list = tavo_json_parse(text);
  free(text);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(list.get(), "list")), 9);
}

// The host's entry for the plug takes cfg.key, the simulated device's own key, so the host's
// commands can reach the device.
TEST_F(Schedules, ADueTimerCommandsTheDevice) {
  tavo_sim::DeviceConfig cfg;
  cfg.ip = "127.0.0.2";
  cfg.mac = kPlug;
  cfg.mid = "70205";
  ASSERT_NE(add_device(kPlug, DEV_TYPE_UDP, cfg.key.c_str(), "70205"), nullptr);
  tavo_sim::Device dev(cfg);
  ASSERT_EQ(dev.start(), 0);
  ASSERT_TRUE(dev.report_status());

  // A single timer two minutes ahead, in the host's local time (UTC+8).
  const time_t due = tavo_clock_now() + 120;
  // Shifting by the offset and then using gmtime_r yields the host's wall-clock fields. If due is
  // 10:15:40 UTC and the offset is 8 h, hour and min become 18 and 15; the seconds are dropped
  // because a timer names only a minute.
  const time_t local = due + TAVO_TIMER_APP_UTC_OFFSET_S;
  struct tm t;
  gmtime_r(&local, &t);
  ASSERT_EQ(code(timing("AddTiming", kPlug, 11, R"({"opt":["Pow","Countdown"],"p":[0,90]})", SINGLE, t.tm_hour,
                        t.tm_min)),
            200);
  // One minute early nothing fires (0), and at due the timer fires once (1). due + 20 may still
  // fall in the same minute, yet it returns 0, so a fired SINGLE timer does not fire again.
  EXPECT_EQ(timer_node_refresh(due - 60), 0);
  EXPECT_EQ(timer_node_refresh(due), 1);
  EXPECT_EQ(timer_node_refresh(due + 20), 0);
  // opt and p are parallel arrays, so the device ends with Pow 0 and Countdown 90.
  ASSERT_TRUE(dev.wait_commands(1, 5000));
  EXPECT_EQ(dev.value("Pow"), 0);
  EXPECT_EQ(dev.value("Countdown"), 90);
  // Run once: switched off, kept in the list.
  char* text = timer_app_list_get_Timedat(&timer_app_list);
  ASSERT_NE(text, nullptr);
  // The trailing comma keeps ids such as 110 from matching.
  EXPECT_NE(std::string(text).find(R"("timeid":11,)"), std::string::npos);
  EXPECT_NE(std::string(text).find(R"("enable":0)"), std::string::npos) << text;
  free(text);
}

// The daemon keeps its schedules only on the bus: the list it published
// retained comes back into a fresh daemon.
class ScheduleDaemon : public BoardFixture {
 protected:
  // Undoing TAVO_ROOT and re-initialising the board stops later tests from using this fixture's
  // board root, which up_home set.
  void TearDown() override {
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // wait_for_log searches only from log_from_, so after a restart it sees lines of the new daemon
  // only.
  void up() {
    start_daemon(kFastBoard);
    ASSERT_TRUE(wait_for_log("sub 38 successfully", 60s, log_from_)) << daemon_log();
  }
  // The daemon on a board bound to `home`, and the board's bus login (this
  // process then reads the board's clock too).
  void up_home(const std::string& home, tavo_bus::Login* login) {
    // The params file is written before the daemon starts, so the daemon comes up bound to `home`
    // with kSchedHomeKey.
    std::ofstream(board("/data/domuso/data/tavo_params.json"))
        << R"({"homeMac":")" << home << R"(","homeKey":")" << kSchedHomeKey << R"("})";
    up();
    if (HasFatalFailure()) return;
    // Only once the daemon is up does this process switch to the board root, so login_load reads
    // the board's login; the home key is then set to the one written above.
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    ASSERT_TRUE(tavo_bus::login_load(login));
    login->home_key = kSchedHomeKey;
  }
  static constexpr const char* kSchedHomeKey = "SchedHomeKey0123";
  // The app binds and returns its key.
  std::string app_bind(tavo_app::Client& app) {
    // Up to 60 UBind attempts, each waiting 1 s for an opened reply. The first reply carrying
    // "key" wins; if none does, the result is an empty string. A failed send retries at once
    // without waiting.
    for (int i = 0; i < 60; ++i) {
      if (app.send(R"({"t":"UBind","devCnt":0})", tavo_app::Envelope{}) != 0) continue;
      std::optional<tavo_app::Reply> r = app.receive(1000);
      if (!r || !r->opened) continue;
      cjson_ptr b = tavo_json_parse(r->body.c_str());
      if (const char* k = tavo_json_str(b.get(), "key")) return k;
    }
    return {};
  }
  // Up to five replies are read. Any reply whose plaintext is not a "tres" is skipped, and a 2000
  // ms silence gives -1.
  int app_code(tavo_app::Client& app, const std::string& key, const std::string& body) {
    tavo_app::Envelope env;
    env.key_type = 0;
    env.key = key;
    if (app.send(body, env) != 0) return -1;
    for (int i = 0; i < 5; ++i) {
      std::optional<tavo_app::Reply> r = app.receive(2000, key);
      if (!r) return -1;
      cjson_ptr got = tavo_json_parse(r->body.c_str());
      const cJSON* tres = cJSON_GetObjectItem(got.get(), "plaintext");
      if (!str_eq(tavo_json_str(tres, "t"), "tres")) continue;
      return cJSON_GetObjectItem(tres, "r")->valueint;
    }
    return -1;
  }
  static bool str_eq(const char* a, const char* b) { return a != nullptr && strcmp(a, b) == 0; }

  // Log offset where up() begins looking; it is 0 for the first start and is moved past the old
  // log before a restart.
  std::size_t log_from_ = 0;
};

TEST_F(ScheduleDaemon, TimersComeBackFromTheRetainedListAfterARestart) {
  const std::string home = "0a0b0c0d0e0f2121";
  std::ofstream(board("/data/domuso/data/mid_config.json")) << R"({"10101":{"type_value":1}})";
  tavo_bus::Login login;
  up_home(home, &login);
  if (HasFatalFailure()) return;
  tavo_bus::Client watch(login, "sched_watch");
  ASSERT_TRUE(watch.connect());
  // The daemon's published timer list arrives on this topic.
  ASSERT_TRUE(watch.subscribe({"TimerInfo/" + home}));
  // A bus device the cloud announces (retained, so a restarted host has it
  // again before the schedules come back).
  const std::string mac = "b0b0b0b00021";
  const std::string body = R"({"t":"devinfo","infolist":[")" + mac +
                           R"(","10101",-1,1,0,"","V1.0","sim","SchedBusKey00001","bus","","",0]})";
  const std::string payload =
      R"({"mac":")" + home + R"(","sub":")" + mac + R"(","mid":"10101","plaintext":)" + body + "}";
  ASSERT_TRUE(watch.publish("devInfoHttp/" + home + "/" + mac,
                            tavo_bus::build_envelope(payload, 1, "cloudservice", mac, login), 2, true));

  // Binds from 127.0.0.60. The key returned by app_bind then seals every request.
  auto app = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.60", 0);
  ASSERT_TRUE(app);
  std::string key = app_bind(*app);
  ASSERT_FALSE(key.empty());
  const std::string add = timing("AddTiming", mac.c_str(), 21, R"({"opt":["Pow"],"p":[1]})", WORKDAY, 6, 40);
  int rc = -1;
  // AddTiming is repeated for up to 10 s while no tres comes back; the first real code ends the
  // loop and must be 200.
  for (auto end = std::chrono::steady_clock::now() + 10s; rc == -1 && std::chrono::steady_clock::now() < end;)
    rc = app_code(*app, key, add);
  ASSERT_EQ(rc, 200) << daemon_log();

  // The list is on the bus, retained.
  std::string listed;
  // Each message is opened with the home login. listed keeps only the latest payload and stops
  // once timer 21 appears in it.
  for (auto end = std::chrono::steady_clock::now() + 10s; listed.find("\"timeid\":21") == std::string::npos &&
                                                           std::chrono::steady_clock::now() < end;) {
    tavo_bus::Message m;
    if (!watch.next(&m, 500)) continue;
    listed = tavo_bus::open_envelope(m.payload, login).payload;
  }
  EXPECT_NE(listed.find(R"("t":"Timedat")"), std::string::npos) << listed;
  ASSERT_NE(listed.find(R"("timeid":21)"), std::string::npos) << listed;

  // Moving log_from_ past the old output makes up() and the wait below match only lines of the
  // restarted daemon.
  stop_daemon();
  log_from_ = daemon_log().size();
  up();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_log("tid [21] will execute at", 30s, log_from_)) << daemon_log().substr(log_from_);
  // The fresh daemon is bound again, and the requests below use that bind's key.
  key = app_bind(*app);
  ASSERT_FALSE(key.empty());
  // 501, a duplicate, shows timer 21 came back into the new daemon's list; deleting it then
  // succeeds.
  EXPECT_EQ(app_code(*app, key, timing("AddTiming", mac.c_str(), 21)), 501);
  EXPECT_EQ(app_code(*app, key, timing("DeleteTiming", mac.c_str(), 21)), 200);
}

// A timer set from the app runs at its minute against a simulated device,
// once: the board clock is moved to the minute instead of waiting for it.
TEST_F(ScheduleDaemon, ATimerRunsAtItsMinuteOnTheBoardClock) {
  const std::string home = "0a0b0c0d0e0f2222";
  std::ofstream(board("/data/domuso/data/mid_config.json")) << R"({"70205":{"type_value":3}})";
  // The plugins are copied before the daemon starts.
  ASSERT_EQ(tavo_system("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " +
                        tavo_shell_quote(board("/data/domuso/data/lib/"))),
            0);
  tavo_bus::Login login;
  up_home(home, &login);
  if (HasFatalFailure()) return;
  tavo_bus::Client watch(login, "sched_watch");
  ASSERT_TRUE(watch.connect());
  ASSERT_TRUE(watch.subscribe({"TimerBroadcast/" + home}));

  tavo_sim::DeviceConfig cfg;
  cfg.ip = "127.0.0.2";
  cfg.mac = "a1a2a3a4a5a7";
  cfg.mid = "70205";
  tavo_sim::Device dev(cfg);
  ASSERT_EQ(dev.start(), 0);
  // The simulated device must bind within 30 s.
  ASSERT_TRUE(dev.bind(30000)) << daemon_log();
  ASSERT_TRUE(dev.report_status());
  auto app = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.60", 0);
  ASSERT_TRUE(app);
  const std::string key = app_bind(*app);
  ASSERT_FALSE(key.empty());

  // A single timer three minutes ahead in the host's local time.
  const time_t due = tavo_clock_now() + 180;
  const time_t local = due + TAVO_TIMER_APP_UTC_OFFSET_S;
  struct tm t;
  gmtime_r(&local, &t);
  ASSERT_EQ(app_code(*app, key, timing("AddTiming", cfg.mac.c_str(), 31, R"({"opt":["Pow","Countdown"],"p":[0,45]})",
                                       SINGLE, t.tm_hour, t.tm_min)),
            200);
  // Only commands after this count. The advance below moves to due - due % 60 + 5. For due = 1000
  // s that is 1000 - 40 + 5 = 965, five seconds into the timer's minute.
  const std::size_t sent_before = dev.commands().size();
  // To five seconds into the minute: the next check falls in it.
  advance_board_clock(static_cast<long>(due - due % 60 + 5 - tavo_clock_now()));
  ASSERT_TRUE(dev.wait_commands(sent_before + 1, 15000)) << daemon_log();
  EXPECT_EQ(dev.value("Pow"), 0);
  EXPECT_EQ(dev.value("Countdown"), 45);
  // Switched off, and the other apps are told.
  std::string told;
  // Messages are read until one announces "enable":0, for at most 10 s.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       told.find(R"("enable":0)") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    tavo_bus::Message m;
    if (watch.next(&m, 500)) told = tavo_bus::open_envelope(m.payload, login).payload;
  }
  EXPECT_NE(told.find(R"("t":"UpdateTiming")"), std::string::npos) << told;
  EXPECT_NE(told.find(R"("timeid":31)"), std::string::npos) << told;
  // The rest of the minute runs it no more.
  advance_board_clock(40);
  // 5 + 40 puts the clock 45 s into the same minute. After a second's wait the count must not have
  // grown.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(dev.commands().size(), sent_before + 1);
}

// The scheduled restart: at the stored minute the host stores the next
// restart time (the interval later), publishes its settings and reboots.
TEST_F(ScheduleDaemon, TheHostRestartsAtTheStoredMinute) {
  const std::string home = "0a0b0c0d0e0f2323";
  tavo_bus::Login login;
  up_home(home, &login);
  if (HasFatalFailure()) return;
  tavo_bus::Client bus(login, "sched_bus");
  ASSERT_TRUE(bus.connect());

  // The same offset-and-gmtime_r conversion to host wall-clock fields as in the timer tests.
  auto local_of = [](time_t when) {
    const time_t local = when + TAVO_TIMER_APP_UTC_OFFSET_S;
    struct tm t;
    gmtime_r(&local, &t);
    return t;
  };
  const time_t due = tavo_clock_now() + 180;
  const struct tm t = local_of(due);
  // tm_mon counts from 0, so restart_month is tm_mon + 1. restart_interval is 2, matching the two
  // days added further down.
  char settings[512];
  snprintf(settings, sizeof settings,
           R"({"mac":"%s","sub":"","mid":"","plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":0,)"
           R"("cloud_backup_time":0},"restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":%d,)"
           R"("restart_day":%d,"restart_hour":%d,"restart_min":%d,"restart_interval":2}}}})",
           home.c_str(), t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  ASSERT_TRUE(bus.publish("/appInsInfo", tavo_bus::build_envelope(settings, 1, "cloudservice", "", login)));
  const std::size_t from = daemon_log().size();
  // The daemon logs this line once it has read the switch from the published settings.
  ASSERT_TRUE(wait_for_log("restart switch : 1", 20s, from)) << daemon_log().substr(from);
  // A minute of running time first: the restart waits for it.
  advance_board_clock(61);
  // The subscription starts only now, so got below reads messages published after this point.
  ASSERT_TRUE(bus.subscribe({"/appInsInfo"}));
  advance_board_clock(static_cast<long>(due - due % 60 + 5 - tavo_clock_now()));
  ASSERT_TRUE(wait_for_log("host ready to restart and refresh next restart time", 20s, from))
      << daemon_log().substr(from);
  // The reboot shows up in the board's command log; it is polled for up to 10 s.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       command_log().find("reboot") == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(command_log().find("reboot"), std::string::npos) << command_log();

  // The settings come back with the next restart two days on.
  const struct tm next = local_of(due + 2 * 86400);
  // The expected next restart is due plus 2 days. If due falls on the 30th of a 30-day month, this
  // gives the 2nd of the next month at the same hour and minute.
  char want[128];
  snprintf(want, sizeof want, R"("restart_month":%d,"restart_day":%d,"restart_hour":%d,"restart_min":%d)",
           next.tm_mon + 1, next.tm_mday, next.tm_hour, next.tm_min);
  std::string got;
  // The loop reads /appInsInfo for up to 10 s, keeping the latest opened payload until it contains
  // want.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    tavo_bus::Message m;
    if (bus.next(&m, 500)) got = tavo_bus::open_envelope(m.payload, login).payload;
  }
  EXPECT_NE(got.find(want), std::string::npos) << got;
}
