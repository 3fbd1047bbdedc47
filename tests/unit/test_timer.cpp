#include <gtest/gtest.h>

#include "common/tavo_log.h"
#include "common/tavo_timer.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
int g_fired = 0;
void count_cb(void* ctx) {
  ++g_fired;
  if (ctx != nullptr) ++*static_cast<int*>(ctx);
}
}  // namespace

class Timer : public testing::Test {
 protected:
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
  EXPECT_EQ(tavo_timer_create("short", count_cb, 99, nullptr, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("99 msperiod is too small!"), std::string::npos);
  int id = tavo_timer_create("t150", count_cb, 150, nullptr, 1);
  ASSERT_EQ(id, 0);
  EXPECT_EQ(tavo_timer_get_period(id), 100);
  ticks(5);
  EXPECT_EQ(g_fired, 5);
  EXPECT_EQ(tavo_timer_change(id, 50), -1);
  ASSERT_EQ(tavo_timer_change(id, 300), 0);
  g_fired = 0;
  ticks(6);
  EXPECT_EQ(g_fired, 2);
}

TEST_F(Timer, NamesAreUniqueEvenWhenStopped) {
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
  EXPECT_EQ(timer_list.num, 50);
  CaptureStdout();
  EXPECT_EQ(tavo_timer_create("t50", count_cb, 1000, nullptr, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("timer list is full!"), std::string::npos);
  ASSERT_EQ(tavo_timer_delete(&ids[7]), 0);
  EXPECT_EQ(ids[7], -1);
  EXPECT_EQ(timer_list.num, 49);
  EXPECT_EQ(tavo_timer_create("t50", count_cb, 1000, nullptr, 1), 7);
}

TEST_F(Timer, OneShotStaysStoppedUntilDeleted) {
  int hits = 0;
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
  for (int id : {-1, 50, 3}) {
    EXPECT_EQ(tavo_timer_start(id), -1);
    EXPECT_EQ(tavo_timer_stop(id), -1);
    EXPECT_EQ(tavo_timer_change(id, 1000), -1);
    EXPECT_EQ(tavo_timer_get_state(id), -1);
  }
}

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
  ASSERT_EQ(tavo_timer_init(), 0);
  static std::atomic<int> hits{0};
  hits = 0;
  tavo_timer_create("fast", [](void*) { ++hits; }, 100, nullptr, 1);
  for (int i = 0; i < 50 && hits < 3; ++i) usleep(100 * 1000);
  EXPECT_GE(hits.load(), 3);
}
