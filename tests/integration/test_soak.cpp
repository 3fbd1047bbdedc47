// The whole home at once: the daemon on a board with its real broker and
// Redis, 50 simulated UDP plugs and a central controller that bind,
// heart-beat and report, the app synchronising, reading status and sending
// commands, the bus tool feeding device information, statuses, room changes
// and removals as the sibling processes and the cloud back end do, the cloud
// service sending requests through the cloud broker, the lighting module on
// the serial port sending reports, key presses, noise and split frames, and
// both brokers killed
// with SIGKILL and started again now and then, the board's also stopped for a
// few seconds (SIGSTOP). Checked all along:
//   - every app request (and every cloud request while the cloud is up) is
//     answered within a few seconds: a deadlock shows as silence;
//   - publications per input stay bounded: a loop shows as a storm;
//   - every room change the broker acknowledged takes effect once: not lost,
//     not doubled (a broker killed with a message in flight may deliver it
//     twice or never, a stalled one may make a publisher give up on it; those
//     are told apart and counted on their own);
//   - resident memory and open descriptors stay flat after warm-up;
//   - the daemon stays alive, and its sanitizer (when it runs under one)
//     reports nothing.
// TAVO_SOAK_SECONDS sets the length (60 s by default); bench/soak runs it for
// half an hour. TAVO_HC_BIN runs another build of the daemon (the sanitizer
// builds). The figures are printed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "soak_support.h"
#include "soak_backup.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_app_client.h"
#include "tavo_app_sync.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_cloud_sim.h"
#include "tavo_key_sim.h"
#include "tavo_sim_ble.h"
#include "tavo_sim_fastcon.h"
#include "tavo_sim_device.h"
#include "test_updates_soak.h"

using namespace std::chrono_literals;
using namespace tavo_soak;

namespace {

constexpr const char* kHomeMac = "0a0b0c0d0e0f1111";
constexpr const char* kHomeKey = "SoakHomeKey-0123";
constexpr const char* kCloudCid = "cloudservice";
constexpr const char* kCanMid = "10101";
// The lighting mesh's key (the Gnet key's first 8 hex digits) and its lamps.
constexpr const char* kMeshKey = "01020304";
const char* const kLamps[] = {"a0b0c0d10002", "a0b0c0d1012c"};
constexpr const char* kGatewayMid = "80101";
constexpr int kDisPort = 13150;
constexpr int kPlugs = 50;
constexpr int kRoomDevices = 6;   // bus devices whose room changes are counted
constexpr int kGateways = 2;      // the last of them are power gateways (TAVO_SOAK_GATEWAYS), the rest CAN devices
constexpr int kChurnDevices = 2;  // bus devices added and removed in turn

// Sanitizer reports are written to files named after this prefix (the
// runtime appends the process id).
constexpr const char* kSanitizerLog = "/sim/sanitizer";

// ---- schedules and the status cache during the soak -----------------------------
// The board's Redis holds the simulated home's rooms and scenes (sim/board
// seed); two lamps of the seed's scenes are announced on the bus. Every 4 s a
// scene is broadcast (its lamps get a predicted status 3 s later; a lamp's
// later trigger within 3 s would replace it) and every 5 s the rooms are said
// to have changed (the host rebuilds the room list
// from Redis). Every tenth request of the app is a schedule command.
struct CacheSoak {
  long scenes = 0, notices = 0;
  std::atomic<long> predicted{0}, room_lists{0};
};

constexpr const char* kSoakLamps[] = {"D0C1B2A3F4E501", "D0C1B2A3F4E502"};

bool cache_soak_setup(const std::string& root, tavo_bus::Client& bus, const tavo_bus::Login& login,
                      const std::string& home) {
  if (tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/redis-seed") + " " +
                  tavo_shell_quote(root)) != 0)
    return false;
  for (const char* lamp : kSoakLamps) {
    const std::string body = R"({"t":"devinfo","infolist":[")" + std::string(lamp) +
                             R"(","70701",-1,4,0,"","V1.0","sim","SoakLampKey00001","lamp","","",0]})";
    const std::string payload =
        R"({"mac":")" + home + R"(","sub":")" + lamp + R"(","mid":"70701","plaintext":)" + body + "}";
    if (!bus.publish("devInfoHttp/" + home + "/" + lamp, tavo_bus::build_envelope(payload, 1, kCloudCid, lamp, login)))
      return false;
  }
  return true;
}

void cache_soak_run(tavo_bus::Client& bus, const tavo_bus::Login& login, const std::string& home, CacheSoak& c,
                    const std::function<bool(std::chrono::milliseconds)>& pause) {
  for (long n = 0; pause(1000ms); ++n) {
    const std::string head = R"({"mac":")" + home + R"(","sub":"","mid":"",)";
    if (n % 4 == 0 && bus.publish("scene/broadcast", tavo_bus::build_envelope(head + R"("subSceneID":)" +
                                                                                  (n % 8 == 0 ? "65539" : "65540") + "}",
                                                                              1, kCloudCid, "", login)))
      ++c.scenes;
    if (n % 5 == 0 &&
        bus.publish("/notice/" + home,
                    tavo_bus::build_envelope(head + R"("type":1,"action":0,"detail":{}})", 1, kCloudCid, "", login)))
      ++c.notices;
  }
}

// A schedule command for the app's request `n`: add, change and delete in
// turn, on a plug's timer ids 1 to 3.
std::string schedule_request(long n, const std::string& plug) {
  static const char* const kinds[] = {"AddTiming", "UpdateTiming", "DeleteTiming"};
  const long id = n / 10 % 3 + 1;
  return std::string(R"({"t":")") + kinds[n / 30 % 3] + R"(","mac":")" + plug + R"(","timeid":)" +
         std::to_string(id) + R"(,"mday":127,"hour":6,"min":)" + std::to_string(n % 60) +
         R"(,"enable":1,"action":{"opt":["Pow"],"p":[1]}})";
}

// A schedule command's answer is its "tres", sent plain without an envelope
// (so without a message id), naming the timer.
bool schedule_answered(const cJSON* reply, const std::string& request) {
  const cJSON* tres = cJSON_GetObjectItemCaseSensitive(reply, "plaintext");
  cjson_ptr asked = tavo_json_parse(request.c_str());
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(tres, "timeid");
  const cJSON* want = cJSON_GetObjectItemCaseSensitive(asked.get(), "timeid");
  const char* t = tavo_json_str(tres, "t");
  return t != nullptr && strcmp(t, "tres") == 0 && cJSON_IsNumber(id) && cJSON_IsNumber(want) &&
         id->valuedouble == want->valuedouble;
}

void cache_soak_verdict(const CacheSoak& c, Findings& findings) {
  // The predictions of one broadcast are the scene's lamps, once each.
  const long bound = static_cast<long>(std::size(kSoakLamps)) * c.scenes;
  if (c.predicted.load() > bound)
    findings.add("predicted statuses: " + std::to_string(c.predicted.load()) + " for " + std::to_string(c.scenes) +
                 " scene broadcasts of " + std::to_string(std::size(kSoakLamps)) + " lamps");
  if (c.scenes > 3 && c.predicted.load() == 0) findings.add("no predicted status for any scene broadcast");
  if (c.notices > 1 && c.room_lists.load() == 0) findings.add("no room list from Redis for any room notice");
  std::printf("  scene broadcasts %ld, predicted statuses %ld; room notices %ld, room lists %ld\n", c.scenes,
              c.predicted.load(), c.notices, c.room_lists.load());
}

class Soak : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(board_tool("systemctl start cloud_mosquitto"), 0);
    dis_ = std::make_unique<tavo_cloud::DisServer>(tavo_cloud::DisInfo{}, TAVO_DEFAULT_KEY_VALUE);
    ASSERT_TRUE(dis_->start(kDisPort));
    // The models of the peers: plugs (UDP), the central controller, and the
    // CAN devices and power gateways whose statuses come over the bus.
    std::ofstream(board("/data/domuso/data/mid_config.json"))
        << R"({"70205":{"type_value":3},"60101":{"type_value":6},"70314":{"type_value":4},")" << kCanMid << R"(":{"type_value":1},")"
        << kGatewayMid << R"(":{"type_value":8},"70701":{"type_value":4}})";
    ASSERT_EQ(tavo_system("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " +
                          tavo_shell_quote(board("/data/domuso/data/lib/"))),
              0);
    std::ofstream(board("/data/domuso/data/tavo_params.json"))
        << R"({"homeMac":")" << kHomeMac << R"(","homeKey":")" << kHomeKey << R"(","Gnetkey":")" << kMeshKey
        << R"(","ssid":"soak home","wifiPsw":"soak-psw","dishost":"127.0.0.1","disport":)" << kDisPort << "}";
    // The lighting module on the board's serial port, with two lamps (one
    // at an extended address) and a scene panel.
    module_ = std::make_unique<tavo_sim::FastconSimProcess>(
        TAVO_FASTCON_BIN, root(),
        std::vector<std::string>{"--lamp", "2", "--lamp", "300", "--panel", "10", "--key", kMeshKey});
    ASSERT_TRUE(module_->start()) << module_->output();
    phone_ = std::make_unique<tavo_sim::BleSimProcess>(TAVO_BLE_BIN, root());
    ASSERT_TRUE(phone_->start()) << phone_->output();
  }

  void TearDown() override {
    stop_.store(true);
    watch_stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    for (auto& t : watchers_) {
      if (t.joinable()) t.join();
    }
    // Each device's thread ends within its 50 ms receive: all at once.
    std::vector<std::thread> stops;
    for (auto& d : devices_) stops.emplace_back([&d] { d->stop(); });
    for (auto& t : stops) t.join();
    devices_.clear();
    stop_daemon();
    module_.reset();
    phone_.reset();
    dis_.reset();
    board_tool("systemctl stop cloud_mosquitto");
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // The daemon, with its sanitizer (if any) writing into the board root.
  void start() {
    std::map<std::string, std::string> env = {{"TAVO_SLEEP_SCALE", "0.1"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* v = getenv(name);
      if (v != nullptr) env[name] = std::string(v) + ":log_path=" + board(kSanitizerLog);
    }
    start_daemon(env);
    ASSERT_TRUE(wait_up("[LOCAL]:MQTT's local pub connection was successful", 120s)) << sanitizer_reports();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login_, &err)) << err;
    ASSERT_EQ(login_.home_mac, kHomeMac);
  }

  // Waits for a line of the daemon's log while the daemon lives.
  bool wait_up(const std::string& text, std::chrono::seconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (wait_for_log(text, 1s)) return true;
      if (!daemon_running()) return false;
    }
    return false;
  }

  // Every sanitizer report file of the daemon, with its text.
  std::string sanitizer_reports() const { return sanitizer_report_files(board("/sim")); }

  // Drivers stop at the end of the run; watchers a little later, once the
  // effects of the last inputs had time to arrive.
  void spawn(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  void watch(std::function<void()> body) { watchers_.emplace_back(std::move(body)); }
  bool running() const { return !stop_.load() && !findings_.any.load(); }
  // Sleeps in small steps while the run goes on; false once it has ended.
  bool pause(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
      if (!running()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
    }
    return running();
  }

  // The lighting part: two lamps (one at an extended address) announced
  // through the device information path, then in turn switched from the bus
  // under the home key, asked for ("fastcon/check"), reporting by themselves,
  // a panel key pressed, a scene broadcast, noise and split frames on the
  // line. Every input that makes a lamp report counts as its input for the
  // storm check.
  void lighting_drive(tavo_bus::Client& bus, const std::string& devinfo_prefix, std::mutex& obs_m,
                      std::map<std::string, long>& status_in) {
    const std::string home = kHomeMac;
    const int addrs[] = {2, 300};
    for (int k = 0; k < 2; ++k) {
      const std::string body = R"({"t":"devinfo","infolist":[")" + std::string(kLamps[k]) + R"(","70314",)" +
                               std::to_string(addrs[k]) + R"(,4,1,"","V1.0","sim","SoakLampKey00001","lamp","","",0]})";
      const std::string payload = R"({"mac":")" + home + R"(","sub":")" + kLamps[k] + R"(","mid":"70314","plaintext":)" +
                                  body + "}";
      ASSERT_TRUE(bus.publish(devinfo_prefix + kLamps[k], bus_envelope(payload, kCloudCid, kLamps[k])));
    }
    spawn([&, home] {
      for (long n = 0; pause(700ms); ++n) {
        const std::string lamp = kLamps[n % 2];
        const char* line[] = {"report 2", "press 10 1", "report 300", "noise on", "report 2", "noise off", "split 5",
                              "report 300", "split 0"};
        switch (n % 6) {
          case 0: {  // switched from the bus: the lamp reports, and again when asked 6 s later
            const std::string plain =
                R"({"t":"cmd","sub":")" + lamp + R"(","opt":["Pow"],"p":[)" + std::to_string(n / 6 % 2) + "]}";
            const std::string payload =
                R"({"mac":")" + home + R"(","sub":")" + lamp + R"(","mid":"70314","plaintext":)" + plain + "}";
            if (bus.publish("/jsonRequest/" + home + "/" + lamp,
                            tavo_bus::build_envelope(payload, 0, home, lamp, login_))) {
              std::lock_guard<std::mutex> lock(obs_m);
              status_in[lamp] += 2;
            }
            break;
          }
          case 1: {  // asked for its status
            const std::string payload = R"({"mac":")" + login_.host_mac + R"(","sub":")" + lamp +
                                        R"(","mid":"","plaintext":{"cols":["all"],"dat":[1]}})";
            if (bus.publish("fastcon/check", tavo_bus::build_envelope(payload, 0, login_.host_mac, "", login_))) {
              std::lock_guard<std::mutex> lock(obs_m);
              ++status_in[lamp];
            }
            break;
          }
          case 2: {  // a scene broadcast by the host
            const std::string payload = R"({"mac":")" + login_.host_mac +
                                        R"(","sub":"","mid":"","plaintext":{"subSceneID":520}})";
            bus.publish("scene/broadcast", tavo_bus::build_envelope(payload, 0, login_.host_mac, "", login_));
            break;
          }
          default: {  // the module's own acts: reports, key presses, noise, split frames
            const std::string l = line[n % std::size(line)];
            if (module_->control(l) && l.rfind("report ", 0) == 0) {
              std::lock_guard<std::mutex> lock(obs_m);
              ++status_in[kLamps[l == "report 2" ? 0 : 1]];
            }
            break;
          }
        }
      }
    });
  }

  std::string bus_envelope(const std::string& payload, const std::string& cid, const std::string& tcid) const {
    return tavo_bus::build_envelope(payload, 1, cid, tcid, login_);
  }

  std::unique_ptr<tavo_cloud::DisServer> dis_;
  std::unique_ptr<tavo_sim::FastconSimProcess> module_;
  std::unique_ptr<tavo_sim::BleSimProcess> phone_;
  tavo_bus::Login login_;
  std::atomic<bool> stop_{false}, watch_stop_{false};
  std::vector<std::thread> threads_, watchers_;
  std::vector<std::unique_ptr<tavo_sim::Device>> devices_;
  Findings findings_;
};

// The key and the LED under load: bursts of one to four presses, each burst
// closed (2 s quiet) before the next, so none is a gesture; the host must not
// pair or reset because of them. Every burst must find the key's capture still
// reading, and the LED file must always hold a level.
void key_led_soak(const std::string& root, const std::function<bool(std::chrono::milliseconds)>& pause,
                  Findings& findings, std::atomic<long>& presses) {
  for (int k = 0; pause(2600ms); ++k) {
    const int n = 1 + k % 4;
    if (key_sim::press(root, n, 60ms, 120ms) != 0) {
      findings.add("a key press found nobody reading the key (the key's capture ended)");
      return;
    }
    presses += n;
    if (key_sim::led_level(root) < 0) {
      findings.add("the LED's brightness file held no level");
      return;
    }
  }
}

// The Bluetooth link under load: a phone connects, writes "bind" in shuffled
// fragments, waits for the reply's notifications and leaves, again and again.
void ble_soak(const tavo_sim::BleSimProcess& phone, const std::function<bool(std::chrono::milliseconds)>& pause,
              Findings& findings, std::atomic<long>& answered) {
  tavo_app::Envelope e;
  e.key_type = 1;
  cjson_ptr o = tavo_json_parse(tavo_app::build_packet(R"({"t":"bind"})", e).c_str());
  for (const char* k : {"cid", "tcid", "msgId"}) cJSON_DeleteItemFromObject(o.get(), k);
  cJSON_AddNumberToObject(o.get(), "pIn", 1);
  const std::string bind = tavo_json_print(o.get());
  while (pause(1000ms)) {
    const std::size_t from = phone.output().size();
    for (const std::string& line : {std::string("connect any"), std::string("att 02f700"),
                                    std::string("att 120c000100"), "writecp 3 1 " + bind}) {
      phone.control(line);
    }
    bool got = false;
    for (int i = 0; i < 300 && !got && pause(200ms); ++i) got = phone.output().find("message ", from) != std::string::npos;
    if (!got) {
      if (pause(0ms)) findings.add("a request written over Bluetooth had no answer within 60 s");
      return;
    }
    ++answered;
    phone.control("disconnect");
  }
}

}  // namespace

TEST_F(Soak, WholeHomeUnderLoadWithBrokersKilled) {
  const auto duration = std::chrono::seconds(env_long("TAVO_SOAK_SECONDS", 60));
  const auto deadline = std::chrono::milliseconds(env_long("TAVO_SOAK_ANSWER_MS", 5000));
  const auto settle_limit = std::chrono::seconds(env_long("TAVO_SOAK_SETTLE_SECONDS", 60));
  const auto chaos_period = std::chrono::seconds(env_long("TAVO_SOAK_CHAOS_SECONDS", 15));
  const long storm_bound = env_long("TAVO_SOAK_STORM_PER_5S", 50);
  const long stall_ms = env_long("TAVO_SOAK_STALL_MS", 4000);
  const std::string home = kHomeMac;

  // The bus tool tries each key on every envelope it opens: the misses are
  // no news.
  tavo_log_level_set(TAVO_LOG_ERROR);
  const auto t_setup = Clock::now();
  start();
  if (HasFatalFailure()) return;
  const pid_t pid = daemon_pid_;

  // ---- the bus observer: every message on the board's broker ------------------
  std::mutex obs_m;
  std::map<std::string, long> topic_count;
  long host_key_events = 0;                                      // "/key" announcements of the host
  std::vector<std::string> net_events;                           // the host's "net" announcements, in order
  std::map<std::string, long> status_out;                        // host's "/jsonStatus/<home>/<mac>" per mac
  std::map<std::string, long> status_in;                         // inputs per device
  std::map<long, RoomInput> rooms;                               // by room id
  std::set<std::string> registered;                              // bus devices the host republished
  std::vector<Outage> board_out, cloud_out, board_stall;
  long bus_messages = 0;

  StormCounter storms(storm_bound);
  auto storm_count = [&](const std::string& topic, Clock::time_point at, const char* where) {
    if (storms.count(topic, at))
      findings_.add(std::string("storm on the ") + where + ": " + std::to_string(storm_bound + 1) +
                    " messages within 5 s on \"" + topic + "\" (bound " + std::to_string(storm_bound) + ")");
  };

  auto observer = std::make_unique<tavo_bus::Client>(login_, "soak_watch");
  ASSERT_TRUE(observer->connect(10000));
  ASSERT_TRUE(observer->subscribe({"#"}));
  const std::string status_prefix = "/jsonStatus/" + home + "/";
  const std::string devinfo_prefix = "devInfoHttp/" + home + "/";
  const std::string fake_prefix = "/fakeStatus/" + home + "/";
  CacheSoak cache;
  watch([&] {
    while (!watch_stop_.load()) {
      tavo_bus::Message m;
      if (!observer->next(&m, 100)) continue;
      std::lock_guard<std::mutex> lock(obs_m);
      ++bus_messages;
      if (m.retained) continue;  // a copy the broker kept, not a publication
      ++topic_count[m.topic];
      if (m.topic == "/host") {
        const tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login_);
        cjson_ptr p = tavo_json_parse(o.ok ? o.payload.c_str() : nullptr);
        const cJSON* plain = cJSON_GetObjectItemCaseSensitive(p.get(), "plaintext");
        const cJSON* c = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain, "cols"), 0);
        const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain, "dat"), 0);
        if (cJSON_IsString(c) && cJSON_IsString(d) && std::strcmp(c->valuestring, "net") == 0)
          net_events.emplace_back(d->valuestring);
      }
      // Several devices share a topic ("can/check", "/hbok/..."): a storm is
      // counted per topic and target device.
      cjson_ptr env = tavo_json_parse(m.payload.c_str());
      const char* tcid = tavo_json_str(env.get(), "tcid");
      // The soak's own card-backup request is a "/key" message too; only the
      // host's announcements are gestures.
      const char* key_cid = tavo_json_str(env.get(), "cid");
      if (m.topic == "/key" && (key_cid == nullptr || std::strcmp(key_cid, "soak") != 0)) ++host_key_events;
      storm_count(tcid != nullptr && *tcid != '\0' ? m.topic + " (tcid " + tcid + ")" : m.topic, m.at, "board's bus");
      if (m.topic.rfind(status_prefix, 0) == 0) ++status_out[m.topic.substr(status_prefix.size())];
      if (m.topic.rfind(fake_prefix, 0) == 0) {
        ++cache.predicted;
        ++status_in[m.topic.substr(fake_prefix.size())];  // a predicted status is a status input
      }
      if (m.topic == "roomInfoHttp/" + home) ++cache.room_lists;
      if (m.topic.rfind(devinfo_prefix, 0) != 0) continue;
      tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login_);
      if (!o.ok || o.cid != login_.host_mac) continue;
      const std::string mac = m.topic.substr(devinfo_prefix.size());
      registered.insert(mac);
      cjson_ptr p = tavo_json_parse(o.payload.c_str());
      const cJSON* info = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(p.get(), "plaintext"),
                                                           "infolist");
      const cJSON* room = cJSON_GetArrayItem(info, 4);
      if (!cJSON_IsNumber(room)) continue;
      auto it = rooms.find(static_cast<long>(room->valuedouble));
      if (it == rooms.end() || it->second.mac != mac) continue;
      RoomInput& in = it->second;
      if (in.seen++ == 0) in.first_seen = m.at;
      in.last_seen = m.at;
      // The first change sent after a restart that takes effect ends the
      // broker's outage.
      if (!board_out.empty() && !board_out.back().settled && in.sent > board_out.back().restarted)
        board_out.back().settled = m.at;
    }
  });

  // ---- the cloud side: requests, answers, and what reaches the cloud ------------
  auto cloud = std::make_unique<tavo_cloud::CloudClient>("soak_cloud");
  ASSERT_TRUE(wait_up("[Subscribe]:Subscribe succeeded", 120s))
      << "the host never reached the cloud broker" << sanitizer_reports();
  ASSERT_TRUE(cloud->connect(10000));
  ASSERT_TRUE(cloud->subscribe("#"));
  std::mutex cloud_m;
  std::condition_variable cloud_cv;
  std::string cloud_asked;  // the plug whose status the cloud waits for
  bool cloud_got = false;
  std::vector<double> cloud_lat;
  long cloud_sent = 0, cloud_answered = 0, cloud_excused = 0, cloud_dropped = 0;
  const std::string response_topic = "response/" + login_.host_mac;
  watch([&] {
    while (!watch_stop_.load()) {
      tavo_cloud::Message m;
      if (!cloud->next(&m, 100)) continue;
      if (m.retained || m.topic.rfind("request/", 0) == 0) continue;
      storm_count("cloud:" + m.topic, Clock::now(), "cloud broker");
      if (m.topic != response_topic) continue;
      // Answers carry no message id on this way, and the cloud asks one thing
      // at a time: an answer while it waits is the answer.
      std::lock_guard<std::mutex> lock(cloud_m);
      if (cloud_asked.empty()) continue;
      cloud_got = true;
      cloud_cv.notify_all();
    }
  });
  // ---- devices: 50 plugs and the central controller bind -------------------------
  for (int k = 0; k <= kPlugs; ++k) {
    tavo_sim::DeviceConfig cfg;
    const bool central = k == kPlugs;
    cfg.central = central;
    cfg.ip = "127.0.0." + std::to_string(2 + k);
    cfg.mac = central ? mac_of("c0c0c0c0", 1) : mac_of("a1a2a3a4", k + 1);
    cfg.mid = central ? "60101" : "70205";
    char key[20];
    snprintf(key, sizeof key, "SoakDevKey%06d", k + 1);
    cfg.key = key;
    cfg.hb_period_ms = 3000;
    auto dev = std::make_unique<tavo_sim::Device>(cfg);
    ASSERT_EQ(dev->start(), 0) << cfg.mac;
    devices_.push_back(std::move(dev));
  }
  for (auto& d : devices_) ASSERT_TRUE(d->bind(30000)) << d->config().mac << " never bound";

  // ---- the app: binds, then asks one thing at a time and waits for its answer ----
  auto app = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.60", 0);
  ASSERT_TRUE(app);
  std::string app_key;
  for (int i = 0; i < 60 && app_key.empty(); ++i) {
    ASSERT_EQ(app->send(R"({"t":"UBind","devCnt":0})", tavo_app::Envelope{}), 0);
    std::optional<tavo_app::Reply> r = app->receive(1000);
    if (!r || !r->opened) continue;
    cjson_ptr b = tavo_json_parse(r->body.c_str());
    if (const char* k = tavo_json_str(b.get(), "key")) app_key = k;
  }
  ASSERT_FALSE(app_key.empty()) << "the app never bound";

  // ---- the bus tool: the CAN devices the cloud announces ------------------------
  auto bus = std::make_unique<tavo_bus::Client>(login_, "soak_bus");
  ASSERT_TRUE(bus->connect(10000));
  std::set<std::string> gateways;
  auto mid_of = [&](const std::string& mac) { return gateways.count(mac) ? kGatewayMid : kCanMid; };
  auto devinfo = [&](const std::string& mac) {
    const std::string mid = mid_of(mac);
    const std::string type = gateways.count(mac) ? "8" : "1";
    const std::string body = R"({"t":"devinfo","infolist":[")" + mac + R"(",")" + mid + R"(",-1,)" + type +
                             R"(,0,"","V1.0","sim","SoakBusKey000001","bus )" + mac + R"(","","",0]})";
    const std::string payload = R"({"mac":")" + home + R"(","sub":")" + mac + R"(","mid":")" + mid +
                                R"(","plaintext":)" + body + "}";
    return bus->publish(devinfo_prefix + mac, bus_envelope(payload, kCloudCid, mac));
  };
  std::vector<std::string> room_macs, churn_macs;
  for (int k = 1; k <= kRoomDevices; ++k) room_macs.push_back(mac_of("b0b0b0b0", k));
  gateways.insert(room_macs.end() - std::min<long>(kRoomDevices, env_long("TAVO_SOAK_GATEWAYS", kGateways, 0)),
                  room_macs.end());
  for (int k = 1; k <= kChurnDevices; ++k) churn_macs.push_back(mac_of("b1b1b1b1", k));
  for (const auto& mac : room_macs) ASSERT_TRUE(devinfo(mac)) << mac;
  {
    auto end = Clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(obs_m);
        if (std::all_of(room_macs.begin(), room_macs.end(), [&](auto& m) { return registered.count(m) != 0; })) break;
      }
      ASSERT_LT(Clock::now(), end) << "the host did not take the bus devices the cloud announced";
      std::this_thread::sleep_for(50ms);
    }
  }

  auto cache_bus = std::make_unique<tavo_bus::Client>(login_, "soak_cache");
  ASSERT_TRUE(cache_bus->connect(10000));
  ASSERT_TRUE(cache_soak_setup(root(), *cache_bus, login_, home)) << "the board's Redis could not be seeded";

  const auto t0 = Clock::now();
  const auto t_end = t0 + duration;
  std::printf("soak: %d plugs, a central controller, %d bus devices bound in %.1f s; running for %lld s\n", kPlugs,
              kRoomDevices + kChurnDevices, secs(t0 - t_setup), static_cast<long long>(duration.count()));
  std::fflush(stdout);

  // Devices report in turn (heart-beats go by themselves).
  std::atomic<long> dev_reports{0}, dev_unanswered{0};
  std::mutex in_m;
  spawn([&] {
    for (std::size_t k = 0; running(); k = (k + 1) % devices_.size()) {
      auto& d = *devices_[k];
      {
        std::lock_guard<std::mutex> lock(obs_m);
        ++status_in[d.config().mac];
      }
      ++dev_reports;
      if (!d.report_status(static_cast<int>(deadline.count()))) ++dev_unanswered;
      if (!pause(40ms)) break;
    }
  });

  // The app: status (both forms), commands, and a whole synchronisation now and then.
  std::vector<double> app_lat;
  std::map<std::string, std::vector<double>> kind_lat;
  std::atomic<long> app_requests{0}, app_answers{0};
  long app_syncs = 0;
  spawn([&] {
    long msg_id = 100000;
    for (long n = 0; running(); ++n) {
      const std::string plug = devices_[static_cast<std::size_t>(n % kPlugs)]->config().mac;
      const auto sent = Clock::now();
      ++app_requests;
      if (n % 20 == 19) {
        // The app's own lists; the host's pushes are ordered by the cloud
        // (below), whose "stop" would cut an app-ordered push short.
        tavo_app::SyncScript script;
        script.devices = tavo_app::sync_devices_make(5, "70205", 3);
        script.rooms = tavo_app::sync_rooms_make(3);
        script.wait_ms = static_cast<int>(deadline.count());
        tavo_app::SyncResult r = tavo_app::run_sync_session(*app, script, nullptr);
        if (!r.ok) {
          findings_.add("app synchronisation unanswered: " + r.error);
          break;
        }
        app_key = r.app_key;
        ++app_syncs;
        ++app_answers;
        app_lat.push_back(secs(Clock::now() - sent));
        kind_lat["sync"].push_back(app_lat.back());
        continue;
      }
      std::string body;
      const char* kind = "";
      if (n % 10 == 5) {
        kind = "timing";
        body = schedule_request(n, plug);
      } else
      switch (n % 3) {
        case 0:
          kind = "status list";
          body = R"({"t":"status","list":[{"mac":")" + plug + R"("}]})";
          break;
        case 1:
          kind = "jsonCmd";
          body = R"({"t":"jsonCmd","mac":")" + plug + R"(","opt":["Pow"],"p":[)" + std::to_string(n / 3 % 2) + "]}";
          break;
        default:
          kind = "status";
          body = R"({"t":"status","mac":")" + plug + R"(","cols":["Pow","Power"]})";
          break;
      }
      tavo_app::Envelope env;
      env.key_type = 0;
      env.key = app_key;
      env.tcid = login_.host_mac;
      env.msg_id = ++msg_id;
      if (app->send(body, env) != 0) {
        findings_.add("the app could not send " + body);
        break;
      }
      bool answered = false;
      while (!answered) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + deadline - Clock::now());
        if (left.count() <= 0) break;
        std::optional<tavo_app::Reply> r = app->receive(static_cast<int>(left.count()), app_key);
        if (!r) break;
        cjson_ptr e = tavo_json_parse(r->raw.c_str());
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(e.get(), "msgId");
        answered = cJSON_IsNumber(id) && static_cast<long>(id->valuedouble) == msg_id;
        if (strcmp(kind, "timing") == 0) answered = schedule_answered(e.get(), body);
      }
      if (!answered) {
        findings_.add("app request " + std::to_string(n) + " unanswered after " + std::to_string(deadline.count()) +
                      " ms: " + body);
        break;
      }
      ++app_answers;
      app_lat.push_back(secs(Clock::now() - sent));
      kind_lat[kind].push_back(app_lat.back());
      if (!pause(100ms)) break;
    }
  });

  // The bus tool: room changes (counted), statuses, removals and returns,
  // and the cloud's synchronisation orders.
  long room_seq = 0, bus_unacked = 0;
  spawn([&] {
    std::vector<bool> churn_present(churn_macs.size(), false);
    for (long n = 0; running(); ++n) {
      // Each kind of input goes round the devices on its own.
      const std::string mac = room_macs[static_cast<std::size_t>(n / 4 % kRoomDevices)];
      switch (n % 8) {
        case 0:
        case 4: {  // a room change with a room id never used before
          const long room = 1000 + ++room_seq;
          const std::string payload =
              R"({"mac":")" + home + R"(","subMac":")" + mac + R"(","mid":")" + mid_of(mac) + R"(","roomid":)" +
              std::to_string(room) + "}";
          {
            std::lock_guard<std::mutex> lock(obs_m);
            RoomInput& in = rooms[room];
            in.mac = mac;
            in.sent = Clock::now();
          }
          const bool acked = bus->publish("room/set/" + mac, bus_envelope(payload, kCloudCid, mac));
          std::lock_guard<std::mutex> lock(obs_m);
          rooms[room].acked = acked;
          if (!acked) ++bus_unacked;
          break;
        }
        case 1:
        case 5: {  // the bus service reports the device's status
          const std::string payload = R"({"t":"dat","mac":")" + mac + R"(","sub":"","mid":")" + mid_of(mac) +
                                      R"(","cols":["lvl"],"dat":[)" + std::to_string(n % 100) + "]}";
          if (bus->publish("/jsonStatus/" + mac, bus_envelope(payload, mac, ""))) {
            std::lock_guard<std::mutex> lock(obs_m);
            ++status_in[mac];
          }
          break;
        }
        case 2: {  // a device removed by the cloud, or announced again
          const std::size_t c = static_cast<std::size_t>(n / 8 % kChurnDevices);
          const std::string& cm = churn_macs[c];
          if (churn_present[c]) {
            const std::string payload = R"({"type":0,"action":1,"detail":{"mac":")" + cm + R"("}})";
            if (bus->publish("/notice", bus_envelope(payload, kCloudCid, cm))) churn_present[c] = false;
          } else if (devinfo(cm)) {
            churn_present[c] = true;
          }
          break;
        }
        case 6: {  // the cloud starts or stops a push of the host's devices
          const std::string payload = R"({"mac":")" + home + R"(","sub":"","mid":"","plaintext":{"oper":)" +
                                      std::to_string(n / 8 % 2) + R"(,"type":3}})";
          bus->publish("syncPersistentHttp", bus_envelope(payload, kCloudCid, ""));
          break;
        }
        default:
          break;
      }
      if (!pause(60ms)) break;
    }
  });

  // The cloud service asks the host for a plug's status, one request at a
  // time, about one a second.
  spawn([&] {
    for (long n = 0; running(); ++n) {
      const std::string plug = devices_[static_cast<std::size_t>(n % kPlugs)]->config().mac;
      const std::string body = R"({"t":"status","list":[{"mac":")" + plug + R"("}]})";
      {
        std::lock_guard<std::mutex> lock(cloud_m);
        cloud_asked = plug;
        cloud_got = false;
      }
      const auto sent = Clock::now();
      const std::size_t log_at = daemon_log().size();
      if (cloud->publish("request/" + home, tavo_cloud::request_envelope(body, kHomeKey, "cloudsvc00000001", ""))) {
        std::unique_lock<std::mutex> lock(cloud_m);
        ++cloud_sent;
        if (cloud_cv.wait_until(lock, sent + deadline, [&] { return cloud_got || !running(); }) && cloud_got) {
          ++cloud_answered;
          cloud_lat.push_back(secs(Clock::now() - sent));
          if (!cloud_out.empty() && !cloud_out.back().settled && sent > cloud_out.back().restarted)
            cloud_out.back().settled = Clock::now();
        } else if (!running()) {
          break;
        } else if (!cloud_out.empty() && cloud_out.back().killed <= sent + deadline &&
                   (!cloud_out.back().settled || *cloud_out.back().settled >= sent)) {
          ++cloud_excused;  // the cloud broker died or was still coming back
        } else if (daemon_log().find("[C_Reconnect]:Connection lost", log_at) != std::string::npos) {
          // The host's cloud link dropped while the answer was on its way:
          // answers are not queued across a reconnect.
          ++cloud_dropped;
        } else {
          findings_.add("cloud request " + std::to_string(n) + " unanswered after " +
                        std::to_string(deadline.count()) + " ms (the cloud broker was up): " + body);
          break;
        }
        cloud_asked.clear();
      }
      if (!pause(1000ms)) break;
    }
  });

  // Now and then a broker dies and is started again, the board's and the
  // cloud's in turn, or the board's stops for a while (SIGSTOP, then
  // SIGCONT): what it was sent is confirmed late, never lost, and a
  // publisher that sends it again doubles it. The next event waits until the
  // last outage has settled.
  auto broker_pid = [&](const char* name) {
    pid_t bp = -1;
    std::ifstream(board(std::string("/sim/run/") + name + ".pid")) >> bp;
    return bp;
  };
  spawn([&] {
    for (int round = 0; pause(chaos_period); ++round) {
      const bool board_side = round % 3 != 1, stall = round % 3 == 2;
      std::vector<Outage>& outs = stall ? board_stall : board_side ? board_out : cloud_out;
      std::mutex& m = board_side ? obs_m : cloud_m;
      {
        std::lock_guard<std::mutex> lock(m);
        if (!outs.empty() && !outs.back().settled) continue;  // still coming back
      }
      const char* name = board_side ? "mosquitto" : "cloud_mosquitto";
      const pid_t bp = broker_pid(name);
      if (bp <= 0) {
        findings_.add(std::string("no pid file for ") + name);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(m);
        const auto now = Clock::now();
        outs.push_back(Outage{now, now, std::nullopt});
      }
      if (stall) {
        kill(bp, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        kill(bp, SIGCONT);
        std::lock_guard<std::mutex> lock(m);
        outs.back().restarted = Clock::now();
        outs.back().settled = outs.back().restarted + deadline;
        continue;
      }
      kill(bp, SIGKILL);
      for (int k = 0; k < 250 && kill(bp, 0) == 0; ++k) std::this_thread::sleep_for(20ms);
      const bool up = board_tool(std::string("systemctl start ") + name) == 0;
      std::lock_guard<std::mutex> lock(m);
      outs.back().restarted = Clock::now();
      if (!up) {
        findings_.add(std::string("could not start ") + name + " again");
        break;
      }
    }
  });

  // ---- updates: the download server, a firmware order, file-channel uploads ---------
  UpdatesSoak updates(root(), kHomeMac, kHomeKey);
  ASSERT_TRUE(updates.start());
  spawn([&] { updates.run([&](std::chrono::milliseconds d) { return pause(d); }, findings_); });

  // ---- the lighting module: lamps controlled, asked and reporting; keys and noise ------
  lighting_drive(*bus, devinfo_prefix, obs_m, status_in);

  // ---- the key and the LED ---------------------------------------------------------
  // ---- the uplink: the paired host's network watch sees it come and go -------------
  std::atomic<long> uplink_cuts{0};
  spawn([&] {
    const std::string down = board("/sim/net_down");
    while (pause(9s)) {
      std::ofstream(down).put('\n');
      ++uplink_cuts;
      if (!pause(9s)) break;
      std::remove(down.c_str());
    }
    std::remove(down.c_str());
  });

  std::atomic<long> key_presses{0};
  spawn([&] { key_led_soak(root(), [&](std::chrono::milliseconds d) { return pause(d); }, findings_, key_presses); });

  // ---- schedules and the status cache --------------------------------------------
  spawn([&] { cache_soak_run(*cache_bus, login_, home, cache, [&](std::chrono::milliseconds d) { return pause(d); }); });
  // ---- backup: one card backup under the load, proven by its trial restore --------
  spawn([&] {
    soak_backup_card(*this, login_, [&](std::chrono::milliseconds d) { return pause(d); },
                     [&](const std::string& f) { findings_.add(f); });
  });
  // ---- the Bluetooth link --------------------------------------------------------------
  std::atomic<long> ble_answers{0};
  spawn([&] { ble_soak(*phone_, [&](std::chrono::milliseconds d) { return pause(d); }, findings_, ble_answers); });

  // ---- the watch: alive, quiet sanitizer, memory and descriptors -----------------
  const auto warm = t0 + std::min<Clock::duration>(duration / 3, 120s);
  long rss0 = -1, fd0 = -1, rss_last = -1, fd_last = -1, rss_peak = -1;
  auto next_note = t0 + 60s;
  while (Clock::now() < t_end && !findings_.any.load()) {
    std::this_thread::sleep_for(250ms);
    // A sanitizer ends the daemon on its first report: the report is the news.
    if (!sanitizer_reports().empty()) {
      findings_.add("the daemon's sanitizer reported");
      break;
    }
    if (!daemon_running()) {
      findings_.add("the daemon ended");
      break;
    }
    long r = rss_kb(pid), f = fd_count(pid);
    if (r > 0) rss_last = r, rss_peak = std::max(rss_peak, r);
    if (f > 0) fd_last = f;
    if (rss0 < 0 && Clock::now() >= warm) rss0 = rss_last, fd0 = fd_last;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(obs_m);
      if (!board_out.empty() && !board_out.back().settled && now - board_out.back().restarted > settle_limit)
        findings_.add("no room change took effect within " + std::to_string(settle_limit.count()) +
                      " s after the board's broker was started again (the host's bus did not come back)");
    }
    {
      std::lock_guard<std::mutex> lock(cloud_m);
      if (!cloud_out.empty() && !cloud_out.back().settled && now - cloud_out.back().restarted > settle_limit)
        findings_.add("no cloud request was answered within " + std::to_string(settle_limit.count()) +
                      " s after the cloud broker was started again");
    }
    if (now >= next_note) {
      next_note += 60s;
      std::printf("soak: %.0f s, app %ld/%ld answered, rss %ld kB, fds %ld\n", secs(now - t0), app_answers.load(),
                  app_requests.load(), rss_last, fd_last);
      std::fflush(stdout);
    }
  }
  const auto stopped = Clock::now();
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(cloud_m);
    cloud_cv.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Effects of the last inputs are still on their way: they have the answer
  // time to arrive before the watchers stop.
  for (auto end = Clock::now() + deadline; !findings_.any.load() && Clock::now() < end;) {
    {
      std::lock_guard<std::mutex> lock(obs_m);
      // Only the latest changes may still be on their way.
      if (std::none_of(rooms.begin(), rooms.end(), [&](const auto& r) {
            return r.second.acked && r.second.seen == 0 && r.second.sent + deadline > stopped;
          }))
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  watch_stop_.store(true);
  for (auto& t : watchers_) t.join();
  watchers_.clear();
  const bool alive = daemon_running();
  const double wind_down = secs(Clock::now() - stopped);

  // ---- verdicts -----------------------------------------------------------------
  std::lock_guard<std::mutex> olock(obs_m);
  std::lock_guard<std::mutex> clock_lock(cloud_m);
  RoomVerdicts rv = room_verdicts(rooms, board_out, board_stall, deadline, stopped);
  for (const auto& f : rv.findings) findings_.add(f);
  // Publications per input: a device's status may go out a few times (its
  // report, the command that changed it, the host's own check), never without
  // end.
  long outs = 0, ins = 0;
  double worst_ratio = 0;
  std::string worst;
  for (const auto& d : devices_) status_in[d->config().mac] += static_cast<long>(d->commands().size());
  for (const auto& [mac, n] : status_in) status_out[mac] += 0;
  for (const auto& [mac, n_out] : status_out) {
    const long n_in = status_in.count(mac) ? status_in[mac] : 0;
    outs += n_out;
    ins += n_in;
    const double ratio = static_cast<double>(n_out) / static_cast<double>(std::max(1L, n_in));
    if (ratio > worst_ratio) worst_ratio = ratio, worst = mac;
    if (n_out > 3 * n_in + 10) {
      findings_.add("storm: " + std::to_string(n_out) + " publications on \"" + status_prefix + mac + "\" for " +
                    std::to_string(n_in) + " inputs");
    }
  }
  if (rss0 > 0 && rss_last > rss0 * 3 / 2 + 32 * 1024)
    findings_.add("resident memory grew from " + std::to_string(rss0) + " kB to " + std::to_string(rss_last) + " kB");
  // The link came up on the module's port: its type query was answered and
  // the monitor command followed.
  if (module_->output().find("rx AT+MONITOR") == std::string::npos)
    findings_.add("the lighting link never reached the module's monitor command");
  // The uplink's changes are announced (a "net" event published while the
  // soak has the board's broker down is lost, so their order is not judged
  // here; the network watch's own test does that).
  if (uplink_cuts.load() > 0 && net_events.empty()) findings_.add("the uplink was cut but no \"net\" event came");
  if (host_key_events != 0)
    findings_.add(std::to_string(host_key_events) +
                  " gesture(s) announced on \"/key\" for bursts of at most four presses");
  if (status_out[kLamps[0]] == 0 || status_out[kLamps[1]] == 0)
    findings_.add("a lamp's status never reached the bus");
  if (fd0 > 0 && fd_last > fd0 + 16)
    findings_.add("open descriptors grew from " + std::to_string(fd0) + " to " + std::to_string(fd_last));
  if (!alive && std::none_of(findings_.items.begin(), findings_.items.end(), [](const std::string& s) {
        return s == "the daemon ended" || s == "the daemon's sanitizer reported";
      }))
    findings_.add("the daemon ended");

  updates.verdict(findings_);

  // ---- figures ----------------------------------------------------------------------
  std::vector<std::pair<long, std::string>> loud;
  for (const auto& [t, n] : storms.most()) loud.emplace_back(n, t);
  std::sort(loud.rbegin(), loud.rend());
  std::printf("soak figures (%.0f s of %lld s, set up in %.1f s, wound down in %.1f s):\n", secs(stopped - t0),
              static_cast<long long>(duration.count()), secs(t0 - t_setup), wind_down);
  std::printf("  app requests %ld, answered %ld (%ld synchronisations), latency p50 %.3f s p99 %.3f s\n",
              app_requests.load(), app_answers.load(), app_syncs, percentile(app_lat, 0.5), percentile(app_lat, 0.99));
  for (const auto& [k, v] : kind_lat)
    std::printf("    %-12s %5zu answered, p50 %.3f s p99 %.3f s max %.3f s\n", k.c_str(), v.size(), percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0));
  std::printf("  cloud requests %ld, answered %ld, unanswered during a cloud outage %ld, across a dropped cloud link %ld,"
              " latency p50 %.3f s p99 %.3f s\n",
              cloud_sent, cloud_answered, cloud_excused, cloud_dropped, percentile(cloud_lat, 0.5),
              percentile(cloud_lat, 0.99));
  std::printf("  device status reports %ld (unanswered within %lld ms: %ld)\n", dev_reports.load(),
              static_cast<long long>(deadline.count()), dev_unanswered.load());
  std::printf("  status publications %ld for %ld inputs (%.2f per input; most: %s %.2f)\n", outs, ins,
              static_cast<double>(outs) / static_cast<double>(std::max(1L, ins)), worst.c_str(), worst_ratio);
  std::printf("  busiest topics (most in 5 s):");
  for (std::size_t k = 0; k < loud.size() && k < 3; ++k) std::printf(" %s %ld;", loud[k].second.c_str(), loud[k].first);
  std::printf("\n  bus messages seen %ld; room changes acknowledged %ld (not acknowledged %ld): lost %ld, lost in a"
              " broker outage %ld, lost in a broker stall %ld, doubled %ld, doubled across a broker kill %ld\n",
              bus_messages, rv.acked, bus_unacked, rv.lost, rv.lost_outage, rv.lost_stall, rv.doubled, rv.doubled_kill);
  std::printf("  key presses %ld\n", key_presses.load());
  std::printf("  uplink cuts %ld, \"net\" events %zu\n", uplink_cuts.load(), net_events.size());
  std::printf("  Bluetooth requests answered %ld\n", ble_answers.load());
  std::printf("  restarts: board broker %zu, cloud broker %zu; board broker stalls %zu\n", board_out.size(),
              cloud_out.size(), board_stall.size());
  std::printf("  resident memory %ld kB after warm-up, %ld kB at the end (peak %ld kB); descriptors %ld -> %ld\n",
              rss0, rss_last, rss_peak, fd0, fd_last);
  std::fflush(stdout);

  cache_soak_verdict(cache, findings_);
  std::fflush(stdout);
  const std::string reports = sanitizer_reports();
  if (!reports.empty()) findings_.add("sanitizer report(s) of the daemon:\n" + reports);
  for (const auto& f : findings_.items) ADD_FAILURE() << f;
}
