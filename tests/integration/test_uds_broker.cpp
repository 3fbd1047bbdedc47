// The host's side of the board's Unix-domain event broker, against the
// simulated broker running as its own process on real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_broker.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using namespace std::chrono_literals;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::string> g_received;

void on_event(const char* text, int /*length*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_received.emplace_back(text);
  g_cv.notify_all();
}

// The "data" member of every event received so far.
std::vector<std::string> received_events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& text : g_received) {
    cjson_ptr json(tavo_json_parse(text.c_str()));
    out.push_back(tavo_json_print(cJSON_GetObjectItemCaseSensitive(json.get(), "data")));
  }
  return out;
}

bool wait_received(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, timeout, [&] { return g_received.size() >= count; });
}

std::string event_text(const std::string& topic, const std::string& body, bool retain = false) {
  cJSON* plaintext = cJSON_CreateObject();
  cJSON_AddStringToObject(plaintext, "body", body.c_str());
  cjson_ptr msg(event_msg_send_aseemble(
      0, topic.c_str(), event_msg_payload_aseemble("A1B2C3D4E5F6", "", "10001", plaintext), "host", "data", retain));
  return tavo_json_print(msg.get());
}

class UdsBroker : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo_uds_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(tavo_run({"mkdir", "-p", root_ + "/data/domuso", root_ + "/sim"}), 0);
    setenv("TAVO_ROOT", root_.c_str(), 1);
    // The client's retry pauses (1 s, 5 s, 10 s) run at a fifth.
    setenv("TAVO_SLEEP_SCALE", "0.2", 1);
    tavo_board_init();
    broker_ = std::make_unique<tavo_broker_process>(TAVO_BROKER_BIN, root_);
    ASSERT_TRUE(broker_->start());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_received.clear();
  }
  void TearDown() override {
    for (auto& s : subs_) {
      s.flag->store(1);
      EXPECT_EQ(s.result.get(), 0);
    }
    subs_.clear();
    event_brocker_reset();
    broker_.reset();
    if (HasFailure()) {
      fprintf(stderr, "broker output kept in %s/sim/broker.out\n", root_.c_str());
    } else {
      tavo_run({"rm", "-rf", root_});
    }
    unsetenv("TAVO_SLEEP_SCALE");
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // Subscribes on a thread of its own and waits until the broker has it.
  void subscribe(const std::string& topic) {
    auto flag = std::make_unique<event_exit_flag_t>(0);
    event_exit_flag_t* f = flag.get();
    subs_.push_back(
        {std::move(flag), std::async(std::launch::async, [topic, f] { return event_subscribe("test", topic.c_str(), on_event, f); })});
    ASSERT_TRUE(wait_subscribers(topic, 1, 10s)) << topic;
  }

  // Asks the broker (through the client's query) how many hold the filter.
  bool wait_subscribers(const std::string& topic, int count, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int len = 0;
      char* reply = event_select("test", topic.c_str(), &len);
      cjson_ptr json(tavo_json_parse(reply));
      free(reply);
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(json.get(), "subscribers");
      if (cJSON_IsNumber(n) && n->valueint >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  struct sub_t {
    std::unique_ptr<event_exit_flag_t> flag;
    std::future<int> result;
  };
  std::string root_;
  std::unique_ptr<tavo_broker_process> broker_;
  std::vector<sub_t> subs_;
};

}  // namespace

TEST_F(UdsBroker, LargeEventArrivesOnceAndWhole) {
  subscribe("device/big");
  std::string big = event_text("device/big", std::string(12000, 'z'));
  ASSERT_TRUE(tavo_broker_send(tavo_broker_socket(root_), big));
  // Delivered once the socket has been quiet for the 3 s wait.
  ASSERT_TRUE(wait_received(1, 10s));
  std::this_thread::sleep_for(500ms);
  auto events = received_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], big);
}

TEST_F(UdsBroker, RefusedSubscriptionEndsWithMinusOne) {
  // The broker refuses a subscription without a topic.
  event_exit_flag_t flag{0};
  auto result = std::async(std::launch::async, [&] { return event_subscribe("test", "", on_event, &flag); });
  if (result.wait_for(10s) != std::future_status::ready) flag.store(1);
  EXPECT_EQ(result.get(), -1);
}

TEST_F(UdsBroker, StatusEventsLeaveAfterOtherEvents) {
  subscribe("#");
  std::string a = event_text("device/status", "A");
  std::string b = event_text("scene/create/scene", "B");
  std::string c = event_text("device/status", "C");
  // Queued before any publisher runs: they wait for it.
  for (const auto& m : {a, b, c}) ASSERT_EQ(event_publish(m.c_str(), static_cast<int>(m.size())), 0);
  ASSERT_EQ(event_brocker_init(), 0);
  ASSERT_TRUE(wait_received(3, 10s));
  EXPECT_EQ(received_events(), (std::vector<std::string>{b, a, c}));
}

TEST_F(UdsBroker, KilledBrokerGetsSubscriptionsAndQueuedEventsBack) {
  subscribe("scene/create/+");
  ASSERT_EQ(event_brocker_init(), 0);
  std::vector<std::string> sent;
  for (int round = 0; round < 2; round++) {
    std::string live = event_text("scene/create/live", "live " + std::to_string(round));
    ASSERT_EQ(event_publish(live.c_str(), static_cast<int>(live.size())), 0);
    sent.push_back(live);
    ASSERT_TRUE(wait_received(sent.size(), 10s)) << round;

    broker_->kill_hard();
    // Published while the broker is down; retained, so the subscriber gets it
    // whichever of the two connections comes back first.
    std::string queued = event_text("scene/create/retained", "queued " + std::to_string(round), true);
    ASSERT_EQ(event_publish(queued.c_str(), static_cast<int>(queued.size())), 0);
    sent.push_back(queued);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(broker_->start());
    ASSERT_TRUE(wait_subscribers("scene/create/+", 1, 15s)) << round;
    ASSERT_TRUE(wait_received(sent.size(), 15s)) << round;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received_events(), sent);
}
