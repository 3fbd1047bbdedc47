// The daemon with the simulated lighting module and the mesh behind it: the
// app registers the lamps, switches them and reads their status back from
// the bus; scenes are set, bound to a panel key and run; a silent lamp is
// declared off-line and back on-line. Everything is watched on the board's
// bus from outside, through the bus tool's client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_app_client.h"
#include "tavo_app_sync.h"
#include "tavo_bus_client.h"
#include "tavo_sim_fastcon.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kHomeMac = "0a0b0c0d0e0f6601";
const char* const kHomeKey = "LightHomeKey1234";
const char* const kMeshKey = "01020304";
// A scene id whose middle byte is neither 0 (the panel's default scenes) nor
// 1 (the local panel's test keys).
constexpr int kScene = 0x0208;

std::string mac_of(int addr) {
  char b[16];
  snprintf(b, sizeof b, "a0b0c0d1%04x", addr);
  return b;
}

std::string device(int addr, const char* mid, int room) {
  char b[256];
  snprintf(b, sizeof b,
           R"({"mac":"%s","name":"d%d","roomId":%d,"mid":"%s","hid":"","key":"LightKey%08d","ver":"1","vender":"sim","macId":%d})",
           mac_of(addr).c_str(), addr, room, mid, addr, addr);
  return b;
}

class FastconControl : public BoardFixture {
 protected:
  void TearDown() override {
    bus_.reset();
    app_.reset();
    stop_daemon();
    module_.reset();
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // The module with `args`, the daemon, the app's registration of `devices`
  // and the first online list that names them all.
  void start(std::vector<std::string> args, const std::vector<std::string>& devices, size_t expect_online) {
    std::ofstream(board("/data/domuso/data/tavo_params.json"))
        << R"({"homeMac":")" << kHomeMac << R"(","homeKey":")" << kHomeKey << R"(","Gnetkey":")" << kMeshKey << R"("})";
    std::ofstream(board("/data/domuso/data/mid_config.json"))
        << R"({"70314":{"type_value":4},"70718":{"type_value":4},"80501":{"type_value":4},"80401":{"type_value":4}})";
    ASSERT_EQ(tavo_system("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " +
                          tavo_shell_quote(board("/data/domuso/data/lib/"))),
              0);
    args.insert(args.end(), {"--key", kMeshKey});
    module_ = std::make_unique<tavo_sim::FastconSimProcess>(TAVO_FASTCON_BIN, root(), args);
    ASSERT_TRUE(module_->start()) << module_->output();
    start_daemon(kFastBoard);
    ASSERT_TRUE(wait_for_log("[LOCAL]:MQTT's local pub connection was successful", 30s)) << daemon_log();
    // What reaches the bus before the lighting's topics are subscribed is
    // not the lighting's.
    ASSERT_TRUE(wait_for_log("clientid [fastcon_123] sub 13 successfully", 30s)) << daemon_log();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login_, &err)) << err;
    bus_ = std::make_unique<tavo_bus::Client>(login_, "fastcon_watch");
    ASSERT_TRUE(bus_->connect());
    ASSERT_TRUE(bus_->subscribe({"/jsonStatus/#", "/online", "scene/+/resp", "scene/resp", "/linkpad/#",
                                 "/linkpad2/#"}));
    tavo_app::SyncScript script;
    script.devices = devices;
    script.rooms = tavo_app::sync_rooms_make(2);
    app_ = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.31", 0);
    ASSERT_TRUE(app_);
    tavo_app::SyncResult r = tavo_app::run_sync_session(*app_, script, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    app_key_ = r.app_key;
    ASSERT_FALSE(await("/online", [&](const cJSON* p) {
                   return cJSON_GetArraySize(cJSON_GetObjectItem(p, "onlineSub")) == static_cast<int>(expect_online);
                 }).empty())
        << daemon_log() << module_->output();
  }

  // The plaintext of the first message on a topic (prefix) that satisfies
  // `ok`; "" when none came in time.
  template <typename Pred>
  std::string await(const std::string& topic, Pred ok, std::chrono::seconds limit = 20s) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      tavo_bus::Message m;
      if (!bus_->next(&m, 100) || m.topic.rfind(topic, 0) != 0) continue;
      tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login_);
      cjson_ptr p = tavo_json_parse(o.payload.c_str());
      const cJSON* body = cJSON_GetObjectItem(p.get(), "plaintext");
      if (body == nullptr) body = p.get();
      if (p && ok(body)) return m.topic + " " + tavo_json_print(body);
    }
    return "";
  }

  // A lamp's status on the bus with column `col` equal to `value`.
  std::string await_status(int addr, const char* col, int value) {
    return await("/jsonStatus/" + std::string(kHomeMac) + "/" + mac_of(addr), [&](const cJSON* b) {
      const cJSON* cols = cJSON_GetObjectItem(b, "cols");
      const cJSON* dat = cJSON_GetObjectItem(b, "dat");
      for (int i = 0; i < cJSON_GetArraySize(cols); i++) {
        if (std::string(cJSON_GetArrayItem(cols, i)->valuestring) == col) {
          return cJSON_GetArrayItem(dat, i)->valueint == value;
        }
      }
      return false;
    });
  }

  // A host event on the bus, sealed as the host's own (random key).
  void host_event(const std::string& topic, const std::string& plaintext) {
    const std::string payload = R"({"mac":")" + login_.host_mac + R"(","sub":"","mid":"","plaintext":)" + plaintext + "}";
    ASSERT_TRUE(bus_->publish(topic, tavo_bus::build_envelope(payload, 0, login_.host_mac, "", login_)));
  }

  std::string answer(const char* topic, const std::string& reqId, int code) {
    return await(topic, [&](const cJSON* b) {
      const char* id = cJSON_GetStringValue(cJSON_GetObjectItem(b, "reqId"));
      return id != nullptr && id == reqId && cJSON_GetObjectItem(b, "r")->valueint == code;
    });
  }

  std::unique_ptr<tavo_sim::FastconSimProcess> module_;
  std::unique_ptr<tavo_bus::Client> bus_;
  std::unique_ptr<tavo_app::Client> app_;
  tavo_bus::Login login_;
  std::string app_key_;
};

// The app switches a lamp on and reads it back; a control on the bus under
// the home key reaches the lamp at an extended address; a four-gang switch
// reports as four devices, one per gang.
TEST_F(FastconControl, AppSwitchesLampsAndReadsTheirStatusBack) {
  start({"--lamp", "2", "--lamp", "300", "--switch", "5"},
        {device(2, "70314", 1), device(300, "70314", 1), device(5, "80401", 1)}, 3);
  if (HasFatalFailure()) return;
  tavo_app::Envelope env;
  env.key_type = 0;
  env.key = app_key_;
  ASSERT_EQ(app_->send(R"({"t":"jsonCmd","mac":")" + mac_of(2) + R"(","opt":["Pow"],"p":[1]})", env), 0);
  EXPECT_TRUE(module_->wait_for("IHG to 0x0002 kind device_control cmd 80", 20s)) << module_->output() << daemon_log();
  EXPECT_NE(await_status(2, "Pow", 1), "") << daemon_log();

  const std::string plain = R"({"t":"cmd","sub":")" + mac_of(300) + R"(","opt":["Lum"],"p":[50]})";
  const std::string payload = R"({"mac":")" + std::string(kHomeMac) + R"(","sub":")" + mac_of(300) +
                              R"(","mid":"70314","plaintext":)" + plain + "}";
  ASSERT_TRUE(bus_->publish("/jsonRequest/" + std::string(kHomeMac) + "/" + mac_of(300),
                            tavo_bus::build_envelope(payload, 0, kHomeMac, mac_of(300), login_)));
  // Lum 50 is the level 63 (0x3f); the lamp's report comes back at 256 + 0x2c.
  EXPECT_TRUE(module_->wait_for("IHG to 0x012c kind device_control ext cmd 3f", 20s)) << module_->output();
  EXPECT_NE(await_status(300, "Lum", 50), "") << daemon_log();

  const std::string sw = R"({"t":"cmd","sub":")" + mac_of(5) + R"(","opt":["Sw2"],"p":[1]})";
  ASSERT_TRUE(bus_->publish("/jsonRequest/" + std::string(kHomeMac) + "/" + mac_of(5),
                            tavo_bus::build_envelope(R"({"mac":")" + std::string(kHomeMac) + R"(","sub":")" +
                                                         mac_of(5) + R"(","mid":"80401","plaintext":)" + sw + "}",
                                                     0, kHomeMac, mac_of(5), login_)));
  // Gangs 1 to 4 under the MAC with "00" to "03": the second one is on.
  std::set<std::string> gangs;
  const std::string prefix = "/jsonStatus/" + std::string(kHomeMac) + "/" + mac_of(5);
  const std::string seen = await(prefix, [&](const cJSON* b) {
    const cJSON* cols = cJSON_GetObjectItem(b, "cols");
    const cJSON* dat = cJSON_GetObjectItem(b, "dat");
    int index = 0, on = -1;
    for (int i = 0; i < cJSON_GetArraySize(cols); i++) {
      const std::string c = cJSON_GetArrayItem(cols, i)->valuestring;
      if (c == "currentIndex") index = cJSON_GetArrayItem(dat, i)->valueint;
      if (c.rfind("Sw", 0) == 0) on = cJSON_GetArrayItem(dat, i)->valueint;
    }
    const char* mac = cJSON_GetStringValue(cJSON_GetObjectItem(b, "mac"));
    if (mac == nullptr || mac != mac_of(5) + "0" + std::to_string(index - 1) || on != (index == 2 ? 1 : 0)) {
      return false;
    }
    gangs.insert(mac);
    return gangs.size() == 4;
  });
  EXPECT_NE(seen, "") << module_->output() << daemon_log();
}

// Two lamps learn a scene and a panel key is bound to it; the key press runs
// it on the mesh and both lamps are on when asked. A scene set nobody
// confirms is answered by model: 200 for a lamp, 500 for a curtain.
TEST_F(FastconControl, ScenesAreSetBoundRunAndAnsweredByModel) {
  start({"--lamp", "2", "--lamp", "3", "--panel", "10", "--curtain", "9"},
        {device(2, "70314", 1), device(3, "70314", 1), device(10, "70718", 1), device(9, "80501", 1)}, 4);
  if (HasFatalFailure()) return;
  for (int lamp : {2, 3}) {
    const std::string cmd = R"({\"sub\":\")" + mac_of(lamp) + R"(\",\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]})";
    const std::string id = "set" + std::to_string(lamp);
    host_event("scene/set/" + mac_of(lamp),
               R"({"subSceneID":)" + std::to_string(kScene) + R"(,"cmd":")" + cmd + R"(","reqId":")" + id + "\"}");
    EXPECT_NE(answer("scene/resp", id, 200), "") << module_->output() << daemon_log();
  }
  host_event("scene/bind/" + mac_of(10), R"({"subSceneID":)" + std::to_string(kScene) + R"(,"subMac":")" +
                                             mac_of(10) + R"(","keyid":1,"type":"bind","reqId":"b1"})");
  EXPECT_NE(answer("scene/bind/resp", "b1", 200), "") << module_->output() << daemon_log();
  ASSERT_TRUE(module_->wait_for("kind scene_bind_panel scene " + std::to_string(kScene) + " key 0", 10s));

  ASSERT_TRUE(module_->control("press 10 0"));
  EXPECT_NE(await("/linkpad/scenebroadcast",
                  [](const cJSON* b) { return cJSON_GetObjectItem(b, "linksceneid")->valueint == kScene; }),
            "");
  for (int lamp : {2, 3}) {
    host_event("fastcon/check", R"({"sub":")" + mac_of(lamp) + R"(","cols":["all"],"dat":[1]})");
    EXPECT_NE(await_status(lamp, "Pow", 1), "") << module_->output();
  }

  // Off the mesh, neither answers; the repeats run out.
  ASSERT_TRUE(module_->control("drop 3"));
  ASSERT_TRUE(module_->control("drop 9"));
  const std::string lamp_cmd = R"({\"sub\":\")" + mac_of(3) + R"(\",\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[0]})";
  host_event("scene/set/x", R"({"subSceneID":7,"cmd":")" + lamp_cmd + R"(","reqId":"quiet-lamp"})");
  EXPECT_NE(answer("scene/resp", "quiet-lamp", 200), "") << daemon_log();
  const std::string curtain_cmd =
      R"({\"sub\":\")" + mac_of(9) + R"(\",\"t\":\"cmd\",\"opt\":[\"CurPercent\"],\"p\":[40]})";
  host_event("scene/set/x", R"({"subSceneID":7,"cmd":")" + curtain_cmd + R"(","reqId":"quiet-curtain"})");
  EXPECT_NE(answer("scene/resp", "quiet-curtain", 500), "") << daemon_log();
}

// A lamp that stops answering after a control is asked ten times alone, then
// listed off-line; once it reports again it is listed on-line at once.
TEST_F(FastconControl, SilentLampGoesOffLineAndComesBack) {
  start({"--lamp", "2", "--lamp", "3"}, {device(2, "70314", 1), device(3, "70314", 1)}, 2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(module_->control("drop 2"));
  const std::size_t from = module_->output().size();
  const std::string plain = R"({"t":"cmd","sub":")" + mac_of(2) + R"(","opt":["Pow"],"p":[1]})";
  const std::string payload = R"({"mac":")" + std::string(kHomeMac) + R"(","sub":")" + mac_of(2) +
                              R"(","mid":"70314","plaintext":)" + plain + "}";
  ASSERT_TRUE(bus_->publish("/jsonRequest/" + std::string(kHomeMac) + "/" + mac_of(2),
                            tavo_bus::build_envelope(payload, 0, kHomeMac, mac_of(2), login_)));
  const std::string gone = await(
      "/online",
      [&](const cJSON* b) {
        const cJSON* off = cJSON_GetObjectItem(b, "offlineSub");
        return cJSON_GetArraySize(off) == 1 && cJSON_GetArrayItem(off, 0)->valuestring == mac_of(2);
      },
      60s);
  ASSERT_NE(gone, "") << module_->output() << daemon_log();
  // Each query asked for the lamp alone.
  const std::string out = module_->output().substr(from);
  int asked = 0;
  for (std::size_t at = 0; (at = out.find("kind query_status addrs 0x0002\n", at)) != std::string::npos; ++at) asked++;
  EXPECT_EQ(asked, 10) << out;

  ASSERT_TRUE(module_->control("join 2"));
  ASSERT_TRUE(module_->control("report 2"));
  EXPECT_NE(await("/online",
                  [](const cJSON* b) {
                    return cJSON_GetArraySize(cJSON_GetObjectItem(b, "onlineSub")) == 2 &&
                           cJSON_GetArraySize(cJSON_GetObjectItem(b, "offlineSub")) == 0;
                  }),
            "")
      << daemon_log();
}

// At 09:00 on the board's clock (moved there by the test, whatever the hour
// it runs at) every lamp is asked six times, in frames of at most eight,
// though none answers (that this changes no online state is shown by the
// unit test of the whole query).
TEST_F(FastconControl, NineOClockQueryAsksEveryLampSixTimesInFramesOfEight) {
  std::vector<std::string> args, devices;
  for (int a = 2; a <= 11; a++) {
    args.insert(args.end(), {"--lamp", std::to_string(a), "--drop", std::to_string(a)});
    devices.push_back(device(a, "70314", 1));
  }
  start(args, devices, 10);
  if (HasFatalFailure()) return;
  const std::size_t from = module_->output().size();
  // Two seconds before the next 09:00:00: the daemon's clock crosses it soon
  // after.
  const time_t now = tavo_clock_now();
  tm lt{};
  localtime_r(&now, &lt);
  lt.tm_hour = 9;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  lt.tm_isdst = -1;
  time_t nine = mktime(&lt);
  if (nine <= now + 5) nine += 24 * 3600;
  advance_board_clock(static_cast<long>(nine - now - 2));
  std::map<std::string, int> asked;
  int largest = 0;
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    asked.clear();
    largest = 0;
    const std::string out = module_->output().substr(from);
    int total = 0;
    for (std::size_t at = 0; (at = out.find("BYPASS query", at)) != std::string::npos; ++at) {
      const std::size_t eol = out.find('\n', at);
      int n = 0;
      for (std::size_t k = out.find(" 0x", at); k < eol; k = out.find(" 0x", k + 1), ++n, ++total) {
        asked[out.substr(k + 1, 6)]++;
      }
      largest = std::max(largest, n);
    }
    if (total >= 60) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(asked.size(), 10u) << module_->output().substr(from);
  for (const auto& [addr, n] : asked) EXPECT_EQ(n, 6) << addr;
  EXPECT_LE(largest, 8);
}

}  // namespace
