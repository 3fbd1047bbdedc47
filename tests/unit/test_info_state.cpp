/*
 * Tests the shared device-state store: setters tell registered observers only about real changes,
 * the pairing step moves only from an expected status, several threads use it at once, and loading
 * a stored identity tells no one. The observer is the free function record, which appends each
 * (kind, before, now) call to a mutex-guarded vector that tests compare with expected sequences.
 * Each fixture resets the store so values and registrations from one test cannot reach the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_flash.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_info_board.h"
#include "tavo_info_state.h"

namespace {

// One observer call as received: the kind that changed and its value before and after. Defaulted
// equality lets whole sequences be compared with EXPECT_EQ.
struct Seen {
  tavo_state_kind_t kind;
  int before, now;
  bool operator==(const Seen&) const = default;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

// Locked because the threaded test may call this observer from several threads at once.
void record(tavo_state_kind_t kind, int before, int now) {
  std::lock_guard<std::mutex> lk(g_seen_mutex);
  g_seen.push_back({kind, before, now});
}
// Returns a copy taken under the lock, so comparisons don't race with later appends.
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> lk(g_seen_mutex);
  return g_seen;
}

class InfoState : public testing::Test {
 protected:
  // Reset first so values and observers left by an earlier test add no records.
  void SetUp() override {
    tavo_info_state_reset();
    g_seen.clear();
  }
  void TearDown() override { tavo_info_state_reset(); }
};

}  // namespace

TEST_F(InfoState, SettersTellObserversOfChangesOnly) {
  struct Row {
    const char* name;
    tavo_state_kind_t kind;
    void (*set)(int);
    int (*get)();
  } rows[] = {
      {"match", TAVO_STATE_MATCH, product_set_match_status, product_get_match_status},
      {"net", TAVO_STATE_NET, product_set_net_status, product_get_net_status},
      {"cloud", TAVO_STATE_CLOUD, product_set_cloud_connect_state, product_get_cloud_connect_state},
      {"clock", TAVO_STATE_TIME_CALIBRATION, product_set_time_calibration, product_get_time_calibration},
      {"restore", TAVO_STATE_RESTORE, product_set_resotre_status, product_get_resotre_status},
      {"scene lock", TAVO_STATE_SCENE_LOCK, product_set_scene_lock, product_get_scene_lock},
      {"bind result", TAVO_STATE_BIND_RESULT, product_set_bind_result, product_get_bind_result},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_seen.clear();
    ASSERT_EQ(tavo_info_state_observe(r.kind, record), 0);
    ASSERT_EQ(tavo_info_state_observe(r.kind, record), 0);  // kept once
    // Starting from 0 after reset, the repeated set of 2 is no change, so exactly two records are
    // expected: 0 to 2, then 2 to 0.
    r.set(2);
    r.set(2);
    r.set(0);
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(seen(), (std::vector<Seen>{{r.kind, 0, 2}, {r.kind, 2, 0}}));
  }
  // An observer hears only its own kind, and not once it is taken off.
  g_seen.clear();
  ASSERT_EQ(tavo_info_state_unobserve(TAVO_STATE_NET, record), 0);
  product_set_net_status(1);
  EXPECT_EQ(product_get_net_status(), 1);
  tavo_info_state_set(TAVO_STATE_RESTART_SW, 1);
  EXPECT_TRUE(seen().empty());
  // -2 is returned for a kind out of range, and also when the text kind is given to the integer
  // setter.
  EXPECT_EQ(tavo_info_state_observe(TAVO_STATE_KIND_COUNT, record), -2);
  EXPECT_EQ(tavo_info_state_set(TAVO_STATE_OPGATEWAY_TOKENS, 1), -2);

  // The text: a change is announced once, the copy is the caller's.
  ASSERT_EQ(tavo_info_state_observe(TAVO_STATE_OPGATEWAY_TOKENS, record), 0);
  product_set_opgateway_tokens(R"({"a":1})");
  product_set_opgateway_tokens(R"({"a":1})");
  std::string copy = product_get_opgateway_tokens();
  product_set_opgateway_tokens("");
  EXPECT_EQ(copy, R"({"a":1})");
  // Text changes report 0 for both before and now. The two identical sets count once, and clearing
  // to empty is a second change.
  EXPECT_EQ(seen(), (std::vector<Seen>{{TAVO_STATE_OPGATEWAY_TOKENS, 0, 0}, {TAVO_STATE_OPGATEWAY_TOKENS, 0, 0}}));
}

TEST_F(InfoState, PairingStepMovesOnlyFromTheExpectedStatus) {
  ASSERT_EQ(tavo_info_state_observe(TAVO_STATE_MATCH, record), 0);
  product_set_match_status(3);
  g_seen.clear();
  EXPECT_EQ(product_match_status_exchange(2, 5), 0);  // not 2: stays
  EXPECT_EQ(product_match_status_exchange(3, 3), 0);  // no move
  // Only this call, from 3 to 4, moves the status, giving the single record 3 to 4.
  EXPECT_EQ(product_match_status_exchange(3, 4), 1);
  EXPECT_EQ(product_get_match_status(), 4);
  EXPECT_EQ(seen(), (std::vector<Seen>{{TAVO_STATE_MATCH, 3, 4}}));
}

// Two threads racing one step of the pairing machine: exactly one wins, and
// readers, writers, the text and an observer being added all run at once
// (this is the case the ThreadSanitizer build is for).
TEST_F(InfoState, ThreadsSetAndReadAtOnce) {
  std::atomic<int> calls{0};
  // The lambda must capture nothing to convert to the callback pointer type, so it reaches the
  // counter through this static.
  static std::atomic<int>* counter = nullptr;
  counter = &calls;
  auto count = [](tavo_state_kind_t, int before, int now) {
    EXPECT_NE(before, now);
    counter->fetch_add(1);
  };
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      if (t == 0) tavo_info_state_observe(TAVO_STATE_NET, count);
      for (int i = 0; i < 2000; ++i) {
        product_set_net_status((i + t) % 2);
        product_set_restart_sw(i % 3);
        (void)product_get_net_status();
        (void)product_get_restart_sw();
        // Odd passes write 40 copies of one per-thread letter and even passes clear. A torn read
        // would mix letters and fail the check below.
        product_set_opgateway_tokens(i % 2 != 0 ? std::string(40, static_cast<char>('a' + t)) : "");
        std::string text = product_get_opgateway_tokens();
        EXPECT_TRUE(text.empty() || text.find_first_not_of(text[0]) == std::string::npos) << text;
      }
      // After reset the match status is 0, so only one thread can move it to 3. The others then
      // see 3 and get 0.
      wins += product_match_status_exchange(0, 3);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(product_get_match_status(), 3);
  // Thread 0 observes NET while the threads keep flipping the net status, so some changes must
  // reach the counter.
  EXPECT_GT(calls.load(), 0);
}

// The state the host starts in is put in place quietly; only later changes
// are announced.
class InfoStateStart : public tavo_test::InfoBoardTest {};

TEST_F(InfoStateStart, LoadingTheStoredIdentityTellsNoObserver) {
  // This fixture does not derive from InfoState, so the reset and clearing happen here by hand.
  tavo_info_state_reset();
  g_seen.clear();
  for (int k = 0; k < TAVO_STATE_KIND_COUNT; ++k) {
    ASSERT_EQ(tavo_info_state_observe(static_cast<tavo_state_kind_t>(k), record), 0);
  }
  tavo_test::write_all(board->params(), R"({"t":"params","ts":1,"randomkey":"AAAAbbbbCCCCdddd","mqttUser":"u1",
    "mqttPsw":"p1","redisPsw":"r1","Gnetkey":"a1b2c3d4"})");
  tavo_flash_init();
  tavo_dev_info_t record_in = tavo_test::default_identity();
  // Loading the identity sets the match status to 1 even though every kind is observed, and no
  // record results.
  ASSERT_EQ(product_set_info(&record_in), 0);
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_TRUE(seen().empty());

  product_set_match_status(2);
  EXPECT_EQ(seen(), (std::vector<Seen>{{TAVO_STATE_MATCH, 1, 2}}));
  // Reset so the observers registered here don't outlive the test.
  tavo_info_state_reset();
}
