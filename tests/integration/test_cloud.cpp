// The cloud connection of the daemon against the simulated cloud: a
// distribution server in this process and a second real Mosquitto as the
// cloud broker, watched from outside by a cloud-side client and the bus tool.
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_app_client.h"
#include "tavo_bus_client.h"
#include "tavo_cloud_sim.h"
#include "utils/host_mqtt/src/mqtt_service.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kHomeMac = "0a0b0c0d0e0f1111";
constexpr const char* kHomeKey = "HomeKey-0123456x";
constexpr int kDisPort = 13150;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Cloud : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    ASSERT_EQ(board_tool("systemctl start cloud_mosquitto"), 0);
    dis_ = std::make_unique<tavo_cloud::DisServer>(tavo_cloud::DisInfo{}, TAVO_DEFAULT_KEY_VALUE);
    ASSERT_TRUE(dis_->start(kDisPort));
  }
  void TearDown() override {
    stop_daemon();
    dis_.reset();
    board_tool("systemctl stop cloud_mosquitto");
    BoardFixture::TearDown();
    // The next test builds its own board: this process leaves this one.
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // The parameter file of a host bound to a home, with or without the
  // distribution address the app gives at binding.
  void seed(bool with_dis) {
    std::string text = std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"";
    if (with_dis) text += R"(,"dishost":"localhost","disport":)" + std::to_string(kDisPort);
    text += "}";
    std::ofstream(board("/data/domuso/data/tavo_params.json")) << text;
  }

  // Starts the daemon on the seeded board and loads the bus login it made.
  void start() {
    start_daemon(kFastBoard);
    ASSERT_TRUE(wait_for_log("[LOCAL]:MQTT's local pub connection was successful", 30s));
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login_, &err)) << err;
  }

  std::unique_ptr<tavo_bus::Client> bus_watch(const std::vector<std::string>& filters) {
    auto c = std::make_unique<tavo_bus::Client>(login_, "cloud_test_watch");
    EXPECT_TRUE(c->connect());
    EXPECT_TRUE(c->subscribe(filters));
    return c;
  }

  // The next local message on `topic` (its envelope opened when `login` is
  // given); empty on time-out.
  static std::string bus_next(tavo_bus::Client& c, const std::string& topic, std::chrono::milliseconds timeout,
                              const tavo_bus::Login* login = nullptr) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      tavo_bus::Message m;
      if (!c.next(&m, 100) || m.topic != topic) continue;
      if (login == nullptr) return m.payload;
      tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, *login);
      return o.ok ? o.payload : "";
    }
    return "";
  }

  // SIGKILL to the cloud broker; returns once it is gone.
  void cloud_broker_kill() {
    pid_t pid = -1;
    std::ifstream(board("/sim/run/cloud_mosquitto.pid")) >> pid;
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    for (int k = 0; k < 100 && kill(pid, 0) == 0; ++k) std::this_thread::sleep_for(20ms);
  }

  std::unique_ptr<tavo_cloud::DisServer> dis_;
  tavo_bus::Login login_;
};

const std::string kConnectBody = R"({"t":"connect","offlineSub":[],"onlineSub":[]})";

}  // namespace

TEST_F(Cloud, WithoutDistributionAddressTheCloudWaitsAndTheLocalSideRuns) {
  seed(false);
  start();
  ASSERT_TRUE(wait_for_log("[Parameters]:Getting dis region", 10s));
  auto watch = bus_watch({"/cloud_test/#"});
  tavo_bus::Client other(login_, "cloud_test_other");
  ASSERT_TRUE(other.connect());
  ASSERT_TRUE(other.publish("/cloud_test/ping", "{}"));
  tavo_bus::Message m;
  EXPECT_TRUE(watch->next(&m, 5000));
  ASSERT_TRUE(wait_for_log("device_handle_create is success!", 5s));
  // It keeps waiting: the line comes again.
  std::size_t first = daemon_log().find("[Parameters]:Getting dis region");
  EXPECT_TRUE(wait_for_log("[Parameters]:Getting dis region", 10s, first + 1));
  EXPECT_EQ(dis_->asked(), 0);
  EXPECT_TRUE(daemon_running());
}

TEST_F(Cloud, LookupRetriesUntilTheReplyOpensThenConnectsAndSubscribes) {
  dis_->mode(tavo_cloud::DisMode::empty);
  seed(true);
  start();
  auto watch = bus_watch({"mqtt/connect", "/parameter"});
  ASSERT_TRUE(wait_for_log("[Parameters]:Data receivied from DisServes", 10s));
  dis_->mode(tavo_cloud::DisMode::garbage);
  ASSERT_TRUE(wait_for_log("[Parameters]:MQTT_Info is NULL", 20s));
  std::size_t garbage_from = daemon_log().size();
  ASSERT_TRUE(wait_for_log("[Parameters]:MQTT_Info is NULL", 20s, garbage_from)) << "the lookup is repeated";
  dis_->mode(tavo_cloud::DisMode::normal);
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  ASSERT_TRUE(wait_for_log("[Inital]:MQTT firstly connect successfully!", 10s));

  std::string asked = dis_->last_request();
  EXPECT_EQ(asked, std::string(R"({"t":"dis","mac":")") + kHomeMac + R"(","needMqtt":1,"nlu":1})" + "\n");
  // The four subscriptions at their QoS, as the cloud broker saw them.
  std::string broker = read_file(board("/sim/cloud_mosquitto.log"));
  for (const std::string& s : {std::string("request/") + kHomeMac + "/# (QoS 2)", std::string("time (QoS 0)"),
                               std::string("airManageDevice/") + kHomeMac + " (QoS 2)",
                               std::string("thirdRoomMap/") + kHomeMac + "/davad (QoS 2)"}) {
    EXPECT_NE(broker.find(s), std::string::npos) << s;
  }
  EXPECT_NE(broker.find(std::string("as ") + kHomeMac + "-"), std::string::npos) << "client id: home MAC, dash";
  EXPECT_NE(bus_next(*watch, "/parameter", 5s, &login_).find(R"("cols":["domain-mqtt"],"dat":["127.0.0.1"])"),
            std::string::npos);
  EXPECT_NE(bus_next(*watch, "mqtt/connect", 5s, &login_).find(R"("cols":["connect"],"dat":[1])"), std::string::npos);
}

TEST_F(Cloud, RequestsFromTheCloudAreRelayedQueuedAndAnswered) {
  seed(true);
  start();
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  auto watch = bus_watch({"/jsonRequest/#"});
  tavo_cloud::CloudClient cloud("cloud_test");
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(cloud.subscribe("connect/#"));

  // For the host itself: relayed on the local bus with the home MAC as cid,
  // and answered on the retained reply topic.
  std::string req = tavo_cloud::request_envelope(kConnectBody, kHomeKey, "cloudsvc00000001", "");
  ASSERT_TRUE(cloud.publish(std::string("request/") + kHomeMac, req));
  cjson_ptr relayed = tavo_json_parse(bus_next(*watch, std::string("/jsonRequest/") + kHomeMac, 10s).c_str());
  EXPECT_STREQ(tavo_json_str(relayed.get(), "cid"), kHomeMac);
  tavo_cloud::Message reply;
  ASSERT_TRUE(cloud.wait_topic("connect/" + login_.host_mac, &reply, 10000));
  tavo_cloud::CloudClient later("cloud_test_later");
  ASSERT_TRUE(later.connect());
  ASSERT_TRUE(later.subscribe("connect/#"));
  tavo_cloud::Message kept;
  ASSERT_TRUE(later.next(&kept, 5000));
  EXPECT_TRUE(kept.retained);
  cjson_ptr env = tavo_json_parse(reply.payload.c_str());
  EXPECT_NE(tavo_cloud::open(tavo_json_str(env.get(), "pack"), TAVO_DEFAULT_KEY_VALUE).find(R"("t":"connect")"),
            std::string::npos);

  // For a sub-device: only queued, with the sub-device as its target.
  const std::string sub = "a1b2c3d4e5f60708";
  ASSERT_TRUE(cloud.publish(std::string("request/") + kHomeMac + "/" + sub, req));
  ASSERT_TRUE(wait_for_log("mqtt ctrl: " + sub + " -->", 10s));
  EXPECT_EQ(bus_next(*watch, std::string("/jsonRequest/") + kHomeMac, 500ms), "");
}

TEST_F(Cloud, CloudBrokerKilledAndRestartedTheHostReconnectsAndPublishes) {
  seed(true);
  start();
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  for (int round = 1; round <= 2; ++round) {
    std::size_t from = daemon_log().size();
    cloud_broker_kill();
    ASSERT_TRUE(wait_for_log("[C_Reconnect]:Connection lost", 10s, from)) << round;
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(board_tool("systemctl start cloud_mosquitto"), 0);
    ASSERT_TRUE(wait_for_log("[Monitor]:get the parameters successfully", 30s, from)) << round;
    ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s, from)) << round;

    tavo_cloud::CloudClient cloud("cloud_test_" + std::to_string(round));
    ASSERT_TRUE(cloud.connect());
    ASSERT_TRUE(cloud.subscribe("connect/#"));
    std::string req = tavo_cloud::request_envelope(kConnectBody, kHomeKey, "cloudsvc00000001", "");
    ASSERT_TRUE(cloud.publish(std::string("request/") + kHomeMac, req));
    tavo_cloud::Message reply;
    EXPECT_TRUE(cloud.wait_topic("connect/" + login_.host_mac, &reply, 10000)) << round;
  }
  EXPECT_TRUE(daemon_running());
  // A clean session only for the first connect of the process: later ones
  // keep the broker's session. The client id is the home MAC, a dash and the
  // end of the host id.
  const std::string id = std::string(kHomeMac) + "-" + login_.host_mac.substr(10);
  // (A broker killed loses the log lines it had not written yet, and the
  // running one writes its log out about once a second: wait for it.) A
  // reconnect whose first try the restarting broker dropped comes back under
  // the library's older protocol level (p1); either level counts.
  auto connects = [&](const std::string& log, const char* session) {
    return count_of(log, "as " + id + " (p2, " + session) + count_of(log, "as " + id + " (p1, " + session);
  };
  std::string broker;
  auto end = std::chrono::steady_clock::now() + 10s;
  do {
    broker = read_file(board("/sim/cloud_mosquitto.log"));
    if (connects(broker, "c0") >= 1u) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(connects(broker, "c1"), 1u);
  EXPECT_GE(connects(broker, "c0"), 1u);
}

TEST_F(Cloud, OneSlowDeliveryIsWaitedOutWithoutAReconnect) {
  seed(true);
  start();
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  tavo_cloud::CloudClient cloud("cloud_test_slow");
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(cloud.subscribe("jsonStatus/#"));
  tavo_bus::Client bus(login_, "cloud_test_slow");
  ASSERT_TRUE(bus.connect());

  // The cloud broker stops answering while the host's own status goes out:
  // the send waits its 3 s in vain, then the broker is back.
  pid_t pid = -1;
  std::ifstream(board("/sim/run/cloud_mosquitto.pid")) >> pid;
  ASSERT_GT(pid, 0);
  std::size_t from = daemon_log().size();
  kill(pid, SIGSTOP);
  std::string body = std::string(R"({"mac":")") + kHomeMac + R"(","sub":"","plaintext":{"cols":["onoff"],"dat":[1]}})";
  ASSERT_TRUE(bus.publish(std::string("/jsonStatus/") + kHomeMac, tavo_bus::build_envelope(body, 1, kHomeMac, "", login_)));
  bool timed_out = wait_for_log("[Publish]:MQTTAsync_waitForCompletion  Time's Out,1", 20s, from);
  kill(pid, SIGCONT);
  ASSERT_TRUE(timed_out);

  // The late delivery completes, and the connection was kept.
  tavo_cloud::Message m;
  ASSERT_TRUE(cloud.wait_topic(std::string("jsonStatus/") + kHomeMac, &m, 10000));
  ASSERT_TRUE(cloud.subscribe("connect/#"));
  std::string req = tavo_cloud::request_envelope(kConnectBody, kHomeKey, "cloudsvc00000001", "");
  ASSERT_TRUE(cloud.publish(std::string("request/") + kHomeMac, req));
  ASSERT_TRUE(cloud.wait_topic("connect/" + login_.host_mac, &m, 10000));
  std::string since = daemon_log().substr(from);
  EXPECT_EQ(since.find("[Monitor]:MQTT actively disconnects"), std::string::npos);
  EXPECT_EQ(since.find("[C_Reconnect]:Connection lost"), std::string::npos);
  EXPECT_EQ(since.find("[Subscribe]:Subscribe succeeded"), std::string::npos);
}

TEST(CloudLookup, EachConnectTryToTheDistributionServerHasAFreshSocket) {
  // Nobody listens at the first try; the server is up before the second,
  // which a socket whose connect already failed could never reach.
  tavo_cloud::DisServer dis(tavo_cloud::DisInfo{}, TAVO_DEFAULT_KEY_VALUE);
  std::thread later([&dis] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(dis.start(kDisPort));
  });
  char reply[MQTT_DIS_REPLY_SIZE + 1];
  int rc = Connet_disServes("127.0.0.1", kDisPort, kHomeMac, 1, 1, reply);
  later.join();
  EXPECT_EQ(rc, 0);
  cjson_ptr info(mqtt_dis_reply_open(reply, TAVO_DEFAULT_KEY_VALUE));
  EXPECT_TRUE(info) << reply;
  EXPECT_EQ(dis.asked(), 1);
}

namespace {

constexpr const char* kDevKey = "DeviceKey0123456";

// A device's status event as it arrives on the local bus: sealed with the
// device's own key, sent under its MAC.
std::string status_event(const std::string& mac, const std::string& body) {
  cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "cid", mac.c_str());
  cJSON_AddStringToObject(env.get(), "tcid", "");
  cJSON_AddNumberToObject(env.get(), "uid", 0);
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", 0);
  cJSON_AddStringToObject(env.get(), "pack", tavo_cloud::seal(body, kDevKey).c_str());
  return tavo_json_print(env.get());
}

}  // namespace

TEST_F(Cloud, DeviceStatusIsResealedForTheCloudNewestOnlyAndNotForUdpDevices) {
  std::ofstream(board("/data/domuso/data/mid_config.json")) << R"({"70205":{"type_value":3},"60101":{"type_value":6}})";
  seed(true);
  start();
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  using tavo_app::Client;
  auto app = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.60", 0);
  std::optional<tavo_app::Reply> r;
  for (int i = 0; i < 20 && !r; ++i) {
    ASSERT_EQ(app->send(R"({"t":"UBind","devCnt":0})", tavo_app::Envelope{}), 0);
    r = app->receive(500);
  }
  ASSERT_TRUE(r);
  const std::string panel = "a1b2c3d4e5a2", udp = "a1b2c3d4e5a1", marker = "a1b2c3d4e5a3";
  auto dev = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.61", tavo_app::kDeviceUdpPort);
  for (const auto& [mac, mid] : {std::pair{panel, "60101"}, std::pair{udp, "70205"}, std::pair{marker, "60101"}}) {
    tavo_app::Envelope e;
    e.cid = mac;
    ASSERT_EQ(dev->send(std::string(R"({"t":"UBind","mid":")") + mid + R"(","devkey":")" + kDevKey + R"("})", e), 0);
    ASSERT_TRUE(dev->receive(2000, kDevKey)) << mac;
  }

  tavo_bus::Client bus(login_, "cloud_test_status");
  ASSERT_TRUE(bus.connect());
  tavo_cloud::CloudClient cloud("cloud_test_status");
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(cloud.subscribe("jsonStatus/#"));
  const std::string topic = std::string("jsonStatus/") + kHomeMac + "/" + panel;
  ASSERT_TRUE(bus.publish("/jsonStatus/" + udp, status_event(udp, R"({"mid":"70205","opt":["onoff"],"p":[1]})")));
  ASSERT_TRUE(bus.publish("/jsonStatus/" + panel, status_event(panel, R"({"mid":"60101","opt":["onoff"],"p":[1]})")));
  tavo_cloud::Message m;
  ASSERT_TRUE(cloud.next(&m, 10000));
  EXPECT_EQ(m.topic, topic) << "nothing for the UDP device, which the app reaches directly";
  cjson_ptr env = tavo_json_parse(m.payload.c_str());
  EXPECT_STREQ(tavo_json_str(env.get(), "cid"), kHomeMac);
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
  EXPECT_EQ(tavo_cloud::open(tavo_json_str(env.get(), "pack"), kHomeKey), "{\"cols\":[\"onoff\"],\"dat\":[1]}\n");
  EXPECT_NE(daemon_log().find(udp + " dev is not exist or dev_type is udp"), std::string::npos);

  // While the cloud is away two states of the panel wait: only the newer
  // one is sent once it is back. (The host logs the first delivery once the
  // broker confirmed it, which may be after the cloud client got it.)
  ASSERT_TRUE(wait_for_log("--> " + topic, 10s));
  std::size_t from = daemon_log().size();
  cloud_broker_kill();
  ASSERT_TRUE(wait_for_log("[C_Reconnect]:Connection lost", 10s, from));
  ASSERT_TRUE(bus.publish("/jsonStatus/" + panel, status_event(panel, R"({"opt":["onoff"],"p":[0]})")));
  ASSERT_TRUE(bus.publish("/jsonStatus/" + panel, status_event(panel, R"({"opt":["onoff"],"p":[2]})")));
  // Another device's status queued behind them: once it is out, so is
  // whatever of the panel's the list held (one publisher takes the list in
  // order).
  const std::string marker_topic = std::string("jsonStatus/") + kHomeMac + "/" + marker;
  ASSERT_TRUE(wait_for_log("topic name :" + topic, 10s, from));
  ASSERT_TRUE(bus.publish("/jsonStatus/" + marker, status_event(marker, R"({"opt":["onoff"],"p":[9]})")));
  ASSERT_TRUE(wait_for_log("topic name :" + marker_topic, 10s, from));
  ASSERT_EQ(count_of(daemon_log().substr(from), "topic name :" + topic), 2u);
  ASSERT_EQ(board_tool("systemctl start cloud_mosquitto"), 0);
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s, from));
  ASSERT_TRUE(wait_for_log("--> " + marker_topic, 20s, from));
  EXPECT_EQ(count_of(daemon_log().substr(from), "--> " + topic), 1u);
  tavo_cloud::CloudClient later("cloud_test_later");
  ASSERT_TRUE(later.connect());
  ASSERT_TRUE(later.subscribe(topic));
  ASSERT_TRUE(later.next(&m, 5000));
  env = tavo_json_parse(m.payload.c_str());
  EXPECT_EQ(tavo_cloud::open(tavo_json_str(env.get(), "pack"), kHomeKey), "{\"cols\":[\"onoff\"],\"dat\":[2]}\n");
}
