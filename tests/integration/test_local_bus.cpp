// The local MQTT bus against the board's real broker: the daemon generates the
// broker account, then the bus runs in this process on the same board root
// and is watched from outside through the bus tool's client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

using namespace std::chrono_literals;

namespace {

// The board is shared by the whole suite: the bus is a process-wide service
// that starts once.
struct SharedBoard : BoardFixture {
  void TestBody() override {}
};
SharedBoard* g_board = nullptr;
std::string g_daemon_log;
tavo_bus::Login g_login;

// What in-process subscribers received, in order.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> items;
  void add(const char* topic, const char* payload) {
    std::lock_guard<std::mutex> lock(m);
    items.emplace_back(topic, payload);
    cv.notify_all();
  }
  // Waits until `n` messages on topics starting with `prefix` have arrived.
  std::vector<std::string> wait(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m);
    std::vector<std::string> got;
    cv.wait_for(lock, timeout, [&] {
      got.clear();
      for (const auto& [t, p] : items)
        if (t.rfind(prefix, 0) == 0) got.push_back(t + " " + p);
      return got.size() >= n;
    });
    return got;
  }
};
Received g_first, g_second, g_kill, g_session;
void first_cb(const char* topic, const char* payload) { g_first.add(topic, payload); }
void session_cb(const char* topic, const char* payload) { g_session.add(topic, payload); }
void second_cb(const char* topic, const char* payload) { g_second.add(topic, payload); }
void kill_cb(const char* topic, const char* payload) { g_kill.add(topic, payload); }

pid_t broker_pid() {
  std::ifstream in(g_board->root() + "/sim/run/mosquitto.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

void broker_kill() {
  pid_t pid = broker_pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int k = 0; k < 100 && kill(pid, 0) == 0; ++k) std::this_thread::sleep_for(20ms);
}

void broker_start() { ASSERT_EQ(g_board->board_tool("systemctl start mosquitto"), 0); }

// Messages a tool client gets until `pred` holds for them, or the time-out.
std::vector<tavo_bus::Message> collect(tavo_bus::Client& c, std::chrono::milliseconds timeout,
                                       const std::function<bool(const std::vector<tavo_bus::Message>&)>& pred) {
  std::vector<tavo_bus::Message> got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred(got) && std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    if (c.next(&m, 100)) got.push_back(m);
  }
  return got;
}

std::unique_ptr<tavo_bus::Client> tool_client(const std::string& id, const std::vector<std::string>& filters) {
  auto c = std::make_unique<tavo_bus::Client>(g_login, id);
  EXPECT_TRUE(c->connect());
  if (!filters.empty()) {
    EXPECT_TRUE(c->subscribe(filters));
  }
  return c;
}

// Messages queued before the publishers ran, watched by a client that was
// there first.
std::unique_ptr<tavo_bus::Client> g_order_watch;
constexpr int kStatusAhead = 40;

}  // namespace

class LocalBus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_board = new SharedBoard;
    g_board->SetUp();
    // The daemon makes the broker account and the random key and starts its
    // own bus with them.
    g_board->start_daemon();
    // Ten publishers connect side by side, in no fixed order.
    for (int n = 1; n <= LOCAL_MQTT_PUB_THREADS; ++n) {
      std::string line = "[LOCAL]:MQTT's local pub connection was successful[LocalPub_" + std::to_string(n) + "]";
      ASSERT_TRUE(g_board->wait_for_log(line, 60s)) << line;
    }
    g_daemon_log = g_board->daemon_log();
    g_board->stop_daemon();

    setenv("TAVO_ROOT", g_board->root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&g_login, &err)) << err;
    tavo_text_copy(tavo_dev_info.host_mac_str, g_login.host_mac.c_str());
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    ASSERT_EQ(product_set_home_key("HomeKey-0123456x"), 0);
    ASSERT_EQ(product_set_mac_str("0a0b0c0d0e0f1234"), 0);
    ASSERT_TRUE(tavo_bus::login_load(&g_login, &err)) << err;

    g_order_watch = tool_client("order_watch", {"/jsonStatus/order/#", "/jsonRequest/order"});
    for (int k = 0; k < kStatusAhead; ++k) {
      std::string text = "{\"n\":" + std::to_string(k) + "}";
      ASSERT_EQ(mqtt_event_publish(("/jsonStatus/order/" + std::to_string(k)).c_str(), text.c_str(), text.size(), 0), 0);
    }
    ASSERT_EQ(mqtt_event_publish("/jsonRequest/order", "{\"ctrl\":1}", 10, 0), 0);
    ASSERT_EQ(local_mqtt_service(), 0);
  }
  static void TearDownTestSuite() {
    g_order_watch.reset();
    // Later suites in this process expect the local-bus way out unset.
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_UDS, nullptr);
    g_board->TearDown();
    delete g_board;
  }
};

TEST_F(LocalBus, DaemonLogsInWithTheGeneratedAccountAndStrangersAreRefused) {
  EXPECT_NE(g_daemon_log.find("randomkey is " + g_login.random_key), std::string::npos);
  EXPECT_NE(g_daemon_log.find("[LOCAL]:MQTT's local pub connection was successful[LocalPub_10]"), std::string::npos);
  ASSERT_FALSE(g_login.user.empty());
  ASSERT_FALSE(g_login.psw.empty());
  tavo_bus::Login wrong = g_login;
  wrong.psw += "x";
  tavo_bus::Client stranger(wrong, "stranger");
  EXPECT_FALSE(stranger.connect(2000));
}

TEST_F(LocalBus, ControlMessageQueuedBehindStatusLeavesFirst) {
  auto got = collect(*g_order_watch, 20s, [](const auto& v) { return v.size() >= kStatusAhead + 1; });
  ASSERT_EQ(got.size(), static_cast<size_t>(kStatusAhead + 1));
  size_t ctrl_at = got.size();
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k].topic == "/jsonRequest/order") ctrl_at = k;
  // Ten publishers start together, so a few status messages may leave beside
  // it; in queue order it would have been the last.
  EXPECT_LT(ctrl_at, static_cast<size_t>(LOCAL_MQTT_PUB_THREADS));
}

TEST_F(LocalBus, SubscriberWithSeveralFiltersGetsWhatAnotherClientPublishes) {
  const char* first[] = {"bus/req/#", "bus/room/+/light", "bus/exact"};
  ASSERT_EQ(local_sub_topic_3("bus_test_sub", first, 3, first_cb), 3);
  // A second module under the same client id shares the connection.
  const char* second[] = {"bus/second"};
  ASSERT_EQ(local_sub_topic_3("bus_test_sub", second, 1, second_cb), 1);
  auto pub = tool_client("filters_pub", {});
  // The last one matches too: whatever else the client would wrongly hand
  // over arrives before it.
  for (const char* t : {"bus/req/a/b", "bus/room/5/light", "bus/exact", "bus/exact/more", "bus/room/5/fan",
                        "bus/second", "bus/other", "bus/req/end"})
    ASSERT_TRUE(pub->publish(t, std::string("{\"to\":\"") + t + "\"}"));
  ASSERT_EQ(g_first.wait("bus/req/end", 1, 10s).size(), 1u);
  EXPECT_EQ(g_first.wait("", 0, 0ms), (std::vector<std::string>{"bus/req/a/b {\"to\":\"bus/req/a/b\"}",
                                                               "bus/room/5/light {\"to\":\"bus/room/5/light\"}",
                                                               "bus/exact {\"to\":\"bus/exact\"}",
                                                               "bus/req/end {\"to\":\"bus/req/end\"}"}));
  EXPECT_EQ(g_second.wait("", 1, 5s), std::vector<std::string>{"bus/second {\"to\":\"bus/second\"}"});
  EXPECT_EQ(local_sub_topic_3(nullptr, first, 3, first_cb), -1);
  EXPECT_EQ(local_sub_topic_3("x", first, 3, nullptr), -1);
}

TEST_F(LocalBus, EachKeySelectorOpensWithTheKeyItsRuleNames) {
  const std::string other_mac = "a1b2c3d4e5f6";
  struct Case {
    const char* cid;
    int i;
    const char* key;
  } cases[] = {
      {"a1b2c3d4e5f6", 0, "random"},
      {"", 0, "random"},    // this host's own MAC text (filled in below)
      {nullptr, 0, "home"},  // the home host's MAC text
      {"a1b2c3d4e5f6", 1, "default"},
      {"", 2, "plain"},
  };
  auto watch = tool_client("key_watch", {"bus/key/#"});
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.key);
    std::string cid = c.cid == nullptr ? g_login.home_mac : (c.i == 0 && *c.cid == '\0') ? g_login.host_mac : c.cid;
    std::string payload = "{\"mac\":\"" + cid + "\",\"sub\":\"\",\"mid\":\"70503\",\"plaintext\":{\"n\":" +
                          std::to_string(n) + "}}";
    cjson_ptr env(event_msg_package_aseemble(cid.c_str(), c.i, "", 0, payload.c_str()));
    ASSERT_TRUE(env);
    std::string text = tavo_json_print(env.get());
    std::string topic = "bus/key/" + std::to_string(n);
    ASSERT_EQ(mqtt_event_publish(topic.c_str(), text.c_str(), text.size(), 0), 0);
    tavo_bus::Message m;
    ASSERT_TRUE(watch->next(&m, 5000));
    EXPECT_EQ(m.topic, topic);
    tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, g_login);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.key, c.key);
    EXPECT_EQ(o.i, c.i);
    EXPECT_EQ(o.payload, payload);

    // The other way round: what the tool builds the bus opens.
    std::string built = tavo_bus::build_envelope(payload, c.i, cid, "", g_login);
    const char* key = c.i == 1 ? TAVO_DEFAULT_KEY_VALUE
                      : std::string(c.key) == "home" ? g_login.home_key.c_str()
                                                     : g_login.random_key.c_str();
    cjson_ptr plain(local_mqtt_get_pack_str(built.c_str(), key, 1));
    ASSERT_TRUE(plain);
    EXPECT_EQ(tavo_json_print(plain.get()), "{\"n\":" + std::to_string(n) + "}");
  }
  EXPECT_EQ(event_msg_package_aseemble(other_mac.c_str(), 3, "", 0, "{}"), nullptr);
  cjson_ptr wrong(local_mqtt_get_pack_str(tavo_bus::build_envelope("{\"a\":1}", 0, other_mac, "", g_login).c_str(),
                                          g_login.home_key.c_str(), 0));
  EXPECT_FALSE(wrong);
}

TEST_F(LocalBus, DeleteRetainClearsTheRetainedValue) {
  auto pub = tool_client("retain_pub", {});
  ASSERT_TRUE(pub->publish("bus/retained", "{\"v\":1}", 2, true));
  {
    auto before = tool_client("retain_before", {"bus/retained"});
    tavo_bus::Message m;
    ASSERT_TRUE(before->next(&m, 3000));
    EXPECT_TRUE(m.retained);
    ASSERT_EQ(delete_mqtt_retain("bus/retained"), 0);
    // The clearing message itself reaches the subscribers: empty.
    ASSERT_TRUE(before->next(&m, 5000));
    EXPECT_EQ(m.payload, "");
  }
  // A retained value comes right after the subscription, so before a
  // message published once subscribed.
  auto after = tool_client("retain_after", {"bus/retained", "bus/retained_marker"});
  ASSERT_TRUE(pub->publish("bus/retained_marker", "{}"));
  tavo_bus::Message m;
  ASSERT_TRUE(after->next(&m, 5000));
  EXPECT_EQ(m.topic, "bus/retained_marker") << m.payload;
}

TEST_F(LocalBus, BrokerKillsLoseNeitherSubscriptionsNorQueuedMessages) {
  const char* topics[] = {"/jsonRequest/kill/#"};
  ASSERT_EQ(local_sub_topic_3("bus_kill_sub", topics, 1, kill_cb), 1);
  auto prober = tool_client("kill_prober", {});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    broker_kill();
    std::this_thread::sleep_for(200ms);
    // Queued while nobody can take it; retained so that whoever subscribes
    // after the restart sees whether (and how often) it was published.
    std::string queued = "/jsonRequest/kill/queued" + std::to_string(round);
    std::string text = "{\"round\":" + std::to_string(round) + "}";
    ASSERT_EQ(mqtt_event_publish(queued.c_str(), text.c_str(), text.size(), 1), 0);
    // Back before the library's first reconnect try (3 s, less its jitter),
    // so the time to receive again is ours, not the library's back-off.
    std::this_thread::sleep_for(300ms);
    broker_start();
    auto restarted = std::chrono::steady_clock::now();

    // The subscriber is back: a probe published now reaches it.
    std::string probe = "/jsonRequest/kill/probe" + std::to_string(round);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() - restarted < 15s) {
      if (prober->connected()) prober->publish(probe, "{}", 1);
      back = !g_kill.wait(probe, 1, 500ms).empty();
    }
    ASSERT_TRUE(back);
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
    EXPECT_EQ(g_kill.wait(queued, 1, 10s).size(), 1u);
    // A second subscription would replay it before a marker sent now.
    std::string marker = "/jsonRequest/kill/marker" + std::to_string(round);
    ASSERT_TRUE(prober->publish(marker, "{}", 2));
    ASSERT_EQ(g_kill.wait(marker, 1, 10s).size(), 1u);
    EXPECT_EQ(g_kill.wait(queued, 0, 0ms).size(), 1u);

    // Publishers are back and continue.
    auto watch = tool_client("kill_watch" + std::to_string(round), {"/jsonRequest/after/#"});
    for (int k = 0; k < 12; ++k) {
      std::string t = "/jsonRequest/after/" + std::to_string(round) + "/" + std::to_string(k);
      ASSERT_EQ(mqtt_event_publish(t.c_str(), "{}", 2, 0), 0);
    }
    EXPECT_EQ(collect(*watch, 10s, [](const auto& v) { return v.size() >= 12; }).size(), 12u);
  }
}

TEST_F(LocalBus, ReconnectToAKeptSessionDoesNotSubscribeAgain) {
  const char* topics[] = {"bus/session/#"};
  ASSERT_EQ(local_sub_topic_3("bus_session_sub", topics, 1, session_cb), 1);
  auto pub = tool_client("session_pub", {});
  ASSERT_TRUE(pub->publish("bus/session/kept", "{\"v\":1}", 2, true));
  ASSERT_EQ(g_session.wait("bus/session/kept", 1, 10s).size(), 1u);
  // Another connection under the client's id (from a process of its own)
  // takes the session over and leaves it to the broker: the client loses its
  // connection and comes back to a broker that kept its session.
  ASSERT_EQ(system((tavo_shell_quote(TAVO_BUS_BIN) + " pub --raw --id bus_session_sub --keep-session bus/other {}"
                    " >/dev/null").c_str()),
            0);
  // Sent while the client is away: the kept session holds it for the client.
  ASSERT_TRUE(pub->publish("bus/session/while_away", "{}", 2));
  ASSERT_EQ(g_session.wait("bus/session/while_away", 1, 30s).size(), 1u);
  ASSERT_TRUE(pub->publish("bus/session/marker", "{}", 2));
  ASSERT_EQ(g_session.wait("bus/session/marker", 1, 10s).size(), 1u);
  // Subscribing again would have replayed the retained value.
  EXPECT_EQ(g_session.wait("bus/session/kept", 0, 0ms).size(), 1u);
  EXPECT_EQ(g_session.wait("bus/session/while_away", 0, 0ms).size(), 1u);
}

TEST_F(LocalBus, MessagesWhoseSendFailedAreSentAgainAndLateOnesAreNot) {
  // The broker stops answering in the middle of a burst for longer than a
  // send may wait, so sends in flight time out and their connections are
  // reset. Each message goes to a topic of its own, retained: afterwards the
  // broker holds one value per message that reached it. The broker was only
  // paused: every message it had was confirmed late, not lost, so a watcher
  // there all along gets each exactly once.
  constexpr int kCount = 300;
  auto watch = tool_client("burst_watch", {"/jsonRequest/burst/#"});
  for (int k = 0; k < kCount; ++k) {
    std::string t = "/jsonRequest/burst/" + std::to_string(k);
    std::string text = "{\"k\":" + std::to_string(k) + "}";
    ASSERT_EQ(mqtt_event_publish(t.c_str(), text.c_str(), text.size(), 1), 0);
  }
  auto live = collect(*watch, 20s, [](const auto& v) { return v.size() >= kCount / 3; });
  pid_t pid = broker_pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  std::this_thread::sleep_for(4s);
  kill(pid, SIGCONT);
  auto index = [](const tavo_bus::Message& m) { return static_cast<size_t>(std::stoi(m.topic.substr(19))); };
  std::vector<int> copies(kCount, 0);
  for (const auto& m : live) copies[index(m)]++;
  auto all_there = [&](const std::vector<tavo_bus::Message>& v) {
    std::vector<int> c = copies;
    for (const auto& m : v) c[index(m)]++;
    return std::count(c.begin(), c.end(), 0) == 0;
  };
  for (const auto& m : collect(*watch, 60s, all_there)) copies[index(m)]++;

  auto fresh = tool_client("burst_fresh", {"/jsonRequest/burst/#"});
  auto held = collect(*fresh, 30s, [](const auto& v) { return v.size() >= kCount; });
  std::vector<bool> seen(kCount, false);
  for (const auto& m : held) seen[index(m)] = true;
  std::vector<int> missing, doubled;
  for (int k = 0; k < kCount; ++k) {
    if (!seen[static_cast<size_t>(k)]) missing.push_back(k);
    if (copies[static_cast<size_t>(k)] > 1) doubled.push_back(k);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " lost, first " << missing.front();
  // Whatever would come twice has had the fresh client's time to do so.
  for (const auto& m : watch->drain()) copies[index(m)]++;
  for (int k = 0; k < kCount; ++k)
    if (copies[static_cast<size_t>(k)] > 1 && std::find(doubled.begin(), doubled.end(), k) == doubled.end())
      doubled.push_back(k);
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " sent twice, first " << doubled.front();
}

TEST_F(LocalBus, RepliesByTheLocalBusGoToTheReplyTopic) {
  auto watch = tool_client("reply_watch", {"bus/reply"});
  tavo_text_copy(uds_send_topic, static_cast<const char*>("bus/reply"));
  dev_socket_t sock{};
  sock.type = SOCKET_CONNECT_TYPE_UDS;
  const char packet[] = "{\"t\":\"reply\"}";
  ASSERT_EQ(socket_connect_write(packet, static_cast<int>(sizeof packet - 1), &sock, "a1b2c3d4e5f6"), 0);
  tavo_bus::Message m;
  ASSERT_TRUE(watch->next(&m, 5000));
  EXPECT_EQ(m.payload, packet);
  EXPECT_FALSE(m.retained);
  EXPECT_EQ(m.qos, 2) << "the bus publishes at QoS 2";
}

TEST_F(LocalBus, LongTopicIsPublishedAsItsFirst64Characters) {
  std::string topic = "bus/long/" + std::string(61, 't');  // 70 characters
  auto watch = tool_client("long_watch", {"bus/long/#"});
  ASSERT_EQ(mqtt_event_publish(topic.c_str(), "{}", 2, 0), 0);
  tavo_bus::Message m;
  ASSERT_TRUE(watch->next(&m, 5000));
  EXPECT_EQ(m.topic, topic.substr(0, 64));
  EXPECT_EQ(mqtt_event_publish("", "{}", 2, 0), -1);
  EXPECT_EQ(mqtt_event_publish(nullptr, "{}", 2, 0), -1);
  EXPECT_EQ(mqtt_event_publish("bus/x", nullptr, 0, 0), -1);
}

TEST(LocalBusTopics, FiltersMatchAsTheBrokerDoes) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"/jsonStatus/#", "/jsonStatus/a/b", true},
      {"/jsonStatus/#", "/jsonStatus", true},
      {"/jsonStatus/#", "/jsonStatusX", false},
      {"#", "anything/at/all", true},
      {"room/+/light", "room/5/light", true},
      {"room/+/light", "room//light", true},
      {"room/+/light", "room/5/6/light", false},
      {"room/+", "room/5/light", false},
      {"exact", "exact", true},
      {"exact", "exact/more", false},
      {"exact/more", "exact", false},
  };
  for (const Case& c : cases) EXPECT_EQ(local_mqtt_topic_match(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

TEST_F(LocalBus, QueuedDeviceCommandIsMirroredSealedWithTheDeviceKey) {
  tavo_text_copy(tavo_dev_info.home_mac_str, static_cast<const char*>("02f0e1d2c3b45678"));
  auto watch = tool_client("mirror_watch", {"/binRequest/#"});
  tavo_subdev_list_t dev{};
  tavo_text_copy(dev.mac, static_cast<const char*>("a1b2c3d4e5f6"));
  tavo_text_copy(dev.key, static_cast<const char*>("DevKey0123456789"));
  const std::string command = R"({"t":"reset","mac":"a1b2c3d4e5f6"})";
  ASSERT_EQ(pub_binReques_event(&dev, command.c_str(), static_cast<int>(command.size())), 0);
  tavo_bus::Message m;
  ASSERT_TRUE(watch->next(&m, 5000));
  EXPECT_EQ(m.topic, "/binRequest/02f0e1d2c3b45678/a1b2c3d4e5f6");
  cjson_ptr env = tavo_json_parse(m.payload.c_str());
  ASSERT_TRUE(env) << m.payload;
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 2);  // the envelope itself is plain
  EXPECT_STREQ(tavo_json_str(env.get(), "cid"), product_get_host_mac_text().c_str());
  EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), "a1b2c3d4e5f6");
  std::string pack = tavo_json_str(env.get(), "pack");
  int size = 0;
  ASSERT_EQ(tavo_aes_decrypt("DevKey0123456789", pack.data(), &size), 0);
  EXPECT_EQ(std::string(pack.c_str()), command + "\n");
}
