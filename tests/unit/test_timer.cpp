/*
 * Tests the timer table that tavo_timer_tick walks. Periods round down to whole 100 ms ticks, with
 * one tick as the floor. Names stay unique even for stopped timers. The table has TAVO_TIMER_MAX
 * slots, and a freed slot is reused. One-shot timers stop after they fire. Each test starts from
 * tavo_timer_reset and mostly drives ticks by hand; two start the real tick thread with
 * tavo_timer_init. The last tests arm and delete timers from callbacks and from other threads
 * while the tick runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_timer.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// Counts every count_cb call across all timers; a non-null ctx points to a per-test int, so one
// timer's hits can be told apart from the total.
int g_fired = 0;
void count_cb(void* ctx) {
  ++g_fired;
  if (ctx != nullptr) ++*static_cast<int*>(ctx);
}
}  // namespace

class Timer : public testing::Test {
 protected:
  // Reset empties the table so ids start at slot 0 in each test; WARN keeps info lines out of
  // captured output unless a test raises the level.
  void SetUp() override {
    tavo_timer_reset();
    g_fired = 0;
    tavo_log_level_set(TAVO_LOG_WARN);
  }
  void TearDown() override { tavo_timer_reset(); }
  static void ticks(int n) {
    for (int i = 0; i < n; ++i) tavo_timer_tick();
  }
};

TEST_F(Timer, PeriodRoundsDownToWholeTicks) {
  CaptureStdout();
  // 99 ms is less than one tick, so it is refused with -1 and the message.
  EXPECT_EQ(tavo_timer_create("short", count_cb, 99, nullptr, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("99 msperiod is too small!"), std::string::npos);
  // 150 ms rounds down to 100, one tick, so the timer fires on every tick: 5 ticks give 5 calls.
  int id = tavo_timer_create("t150", count_cb, 150, nullptr, 1);
  ASSERT_EQ(id, 0);
  EXPECT_EQ(tavo_timer_get_period(id), 100);
  ticks(5);
  EXPECT_EQ(g_fired, 5);
  // 50 ms is refused; 300 ms is three ticks, so 6 ticks give 2 calls.
  EXPECT_EQ(tavo_timer_change(id, 50), -1);
  ASSERT_EQ(tavo_timer_change(id, 300), 0);
  g_fired = 0;
  ticks(6);
  EXPECT_EQ(g_fired, 2);
}

TEST_F(Timer, NamesAreUniqueEvenWhenStopped) {
  // A stopped timer still holds its name, and the tick does not call it.
  int id = tavo_timer_create("dup", count_cb, 100, nullptr, 1);
  ASSERT_EQ(tavo_timer_stop(id), 0);
  EXPECT_EQ(tavo_timer_get_state(id), TIMER_STOP);
  CaptureStdout();
  EXPECT_EQ(tavo_timer_create("dup", count_cb, 100, nullptr, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("timer dup is already exist!"), std::string::npos);
  ticks(3);
  EXPECT_EQ(g_fired, 0);
}

TEST_F(Timer, FiftyFirstTimerRefusedAndFreedSlotReused) {
  int ids[TAVO_TIMER_MAX];
  for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
    ids[i] = tavo_timer_create(("t" + std::to_string(i)).c_str(), count_cb, 1000, nullptr, 1);
    ASSERT_EQ(ids[i], i);
  }
  // num counts occupied slots; here it equals TAVO_TIMER_MAX.
  EXPECT_EQ(timer_list.num, 50);
  CaptureStdout();
  EXPECT_EQ(tavo_timer_create("t50", count_cb, 1000, nullptr, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("timer list is full!"), std::string::npos);
  // Delete writes -1 back through the pointer, and the next create takes the freed slot 7 rather
  // than anything past the end.
  ASSERT_EQ(tavo_timer_delete(&ids[7]), 0);
  EXPECT_EQ(ids[7], -1);
  EXPECT_EQ(timer_list.num, 49);
  EXPECT_EQ(tavo_timer_create("t50", count_cb, 1000, nullptr, 1), 7);
}

TEST_F(Timer, OneShotStaysStoppedUntilDeleted) {
  int hits = 0;
  // 300 ms one-shot: it fires once at tick 3, then stays stopped through the other 7 ticks while
  // keeping its name; start rearms it for one more period; after delete, slot 0 reads -1 and
  // deleting id -1 again fails.
  int id = tavo_timer_create("once", count_cb, 300, &hits, 0);
  ticks(10);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(tavo_timer_get_state(id), TIMER_STOP);
  EXPECT_EQ(tavo_timer_create("once", count_cb, 300, nullptr, 0), -1);
  ASSERT_EQ(tavo_timer_start(id), 0);
  ticks(3);
  EXPECT_EQ(hits, 2);
  ASSERT_EQ(tavo_timer_delete(&id), 0);
  EXPECT_EQ(tavo_timer_get_state(0), -1);
  EXPECT_EQ(tavo_timer_delete(&id), -1);
}

TEST_F(Timer, BadIdsAreRefused) {
  // -1 and 50 lie outside the table; 3 lies inside it but is empty.
  for (int id : {-1, 50, 3}) {
    EXPECT_EQ(tavo_timer_start(id), -1);
    EXPECT_EQ(tavo_timer_stop(id), -1);
    EXPECT_EQ(tavo_timer_change(id, 1000), -1);
    EXPECT_EQ(tavo_timer_get_state(id), -1);
  }
}

// Both timers fire on every tick in slot order, a before b; 100 ticks log the 5-second line twice,
// once per 50 ticks.
TEST_F(Timer, TickTockEveryFiftyTicksAndSlotOrder) {
  static std::string order;
  order.clear();
  tavo_timer_create("a", [](void*) { order += "a"; }, 100, nullptr, 1);
  tavo_timer_create("b", [](void*) { order += "b"; }, 100, nullptr, 1);
  tavo_log_level_set(TAVO_LOG_INFO);
  CaptureStdout();
  ticks(100);
  std::string out = GetCapturedStdout();
  size_t n = 0;
  for (size_t p = out.find("this's tick tock at 5 seconds"); p != std::string::npos;
       p = out.find("this's tick tock at 5 seconds", p + 1))
    ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(order.substr(0, 4), "abab");
}

TEST_F(Timer, RealTickThreadDrivesTimers) {
  // Starts the real tick thread, then waits up to 5 s for three 100 ms firings.
  ASSERT_EQ(tavo_timer_init(), 0);
  static std::atomic<int> hits{0};
  hits = 0;
  tavo_timer_create("fast", [](void*) { ++hits; }, 100, nullptr, 1);
  for (int i = 0; i < 50 && hits < 3; ++i) usleep(100 * 1000);
  EXPECT_GE(hits.load(), 3);
}

// On a simulated board the tick scale shortens every period: three 10 s
// periods pass in well under the 30 s they take on the board.
TEST_F(Timer, TickScaleShortensEveryPeriod) {
  setenv("TAVO_TICK_SCALE", "0.01", 1);
  ASSERT_EQ(tavo_timer_init(), 0);
  unsetenv("TAVO_TICK_SCALE");  // read once, when the tick thread starts
  static std::atomic<int> hits{0};
  hits = 0;
  tavo_timer_create("slow", [](void*) { ++hits; }, 10000, nullptr, 1);
  // The wait is capped at 10 s, while three unscaled 10 s periods need 30 s.
  for (int i = 0; i < 100 && hits < 3; ++i) usleep(100 * 1000);
  EXPECT_GE(hits.load(), 3);
}

// A timer armed by a callback while the tick walks the table must wait its
// whole period; the walk it was armed in does not count as one of its ticks.
TEST_F(Timer, ArmedFromCallbackWaitsFullPeriod) {
  static std::function<void()> action;
  static int target = -1;
  struct Case {
    const char* what;
    std::function<void()> prepare;  // runs before the first tick
    std::function<void()> in_callback;
  } cases[] = {
      {"create", [] {}, [] { target = tavo_timer_create("target", count_cb, 200, nullptr, 1); }},
      {"start",
       [] {
         target = tavo_timer_create("target", count_cb, 200, nullptr, 1);
         tavo_timer_stop(target);
       },
       [] { tavo_timer_start(target); }},
      {"change", [] { target = tavo_timer_create("target", count_cb, 1000, nullptr, 1); },
       [] { tavo_timer_change(target, 200); }},
  };
  // The one-shot driver fires on tick 1 and arms a 200 ms (two-tick) target in slot 1. If that
  // same walk counted, the target would fire on tick 2; it must wait for tick 3.
  for (auto& c : cases) {
    tavo_timer_reset();
    g_fired = 0;
    action = c.in_callback;
    // The driver takes slot 0, so the target lies ahead of it in the walk.
    ASSERT_EQ(tavo_timer_create("driver", [](void*) { action(); }, 100, nullptr, 0), 0) << c.what;
    c.prepare();
    ticks(1);  // the driver fires and arms the target
    ASSERT_EQ(target, 1) << c.what;
    ticks(1);
    EXPECT_EQ(g_fired, 0) << c.what << ": fired one tick early";
    ticks(1);
    EXPECT_EQ(g_fired, 1) << c.what;
  }
}

TEST_F(Timer, OneShotDeletesItselfFromItsCallback) {
  static int self = -1;
  static int calls = 0;
  calls = 0;
  // The one-shot frees its own slot from its callback at tick 2.
  self = tavo_timer_create("self", [](void*) {
    ++calls;
    tavo_timer_delete(&self);
  }, 200, nullptr, 0);
  int other = tavo_timer_create("other", count_cb, 100, nullptr, 1);
  ticks(5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(self, -1);
  EXPECT_EQ(timer_list.num, 1);
  EXPECT_EQ(g_fired, 5);  // the walk went on past the freed slot
  EXPECT_EQ(tavo_timer_create("self", count_cb, 100, nullptr, 0), 0);  // name and slot are free again
  EXPECT_EQ(tavo_timer_get_state(other), TIMER_START);
}

// Timers are made from many threads while the tick runs: no two creators may
// take the same slot, and a timer deleted under the tick's feet must never be
// called without its context.
TEST_F(Timer, CreatesAndDeletesRaceTheTick) {
  // Counts callbacks that arrive with a null context, though churn always passes &token.
  static std::atomic<int> null_ctx{0};
  null_ctx = 0;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) tavo_timer_tick();
  });
  std::thread churn([] {
    static int token = 0;
    for (int i = 0; i < 3000; ++i) {
      int id = tavo_timer_create("churn", [](void* ctx) {
        if (ctx == nullptr) ++null_ctx;
      }, 100, &token, 1);
      if (id >= 0) tavo_timer_delete(&id);
    }
  });
  std::vector<int> ids[4];
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([t, &ids] {
      for (int i = 0; i < 12; ++i) {
        ids[t].push_back(tavo_timer_create(("m" + std::to_string(t) + "_" + std::to_string(i)).c_str(), count_cb,
                                           100000, nullptr, 1));
      }
    });
  }
  for (auto& m : makers) m.join();
  churn.join();
  stop = true;
  ticker.join();
  std::set<int> distinct;
  for (auto& v : ids) {
    for (int id : v) {
      EXPECT_GE(id, 0);
      distinct.insert(id);
    }
  }
  // 4 makers times 12 timers give 48 distinct slots; each churn timer is deleted after creation,
  // so only the makers' timers remain.
  EXPECT_EQ(distinct.size(), 48u);
  EXPECT_EQ(timer_list.num, 48);
  EXPECT_EQ(null_ctx.load(), 0);
}

TEST_F(Timer, FindByName) {
  int a = tavo_timer_create("alpha", count_cb, 1000, nullptr, 1);
  int b = tavo_timer_create("beta", count_cb, 1000, nullptr, 0);
  // Lookup is by name and gives the slot id, or -1 when the name is absent or its timer has been
  // deleted.
  EXPECT_EQ(tavo_timer_find("alpha"), a);
  EXPECT_EQ(tavo_timer_find("beta"), b);
  EXPECT_EQ(tavo_timer_find("gamma"), -1);
  tavo_timer_delete(&a);
  EXPECT_EQ(tavo_timer_find("alpha"), -1);
}
