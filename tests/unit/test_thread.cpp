// A service's thread bookkeeping: one start however often it is asked for,
// a stop that wakes and waits for every thread, and a fresh start after reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "common/tavo_thread.h"

using namespace std::chrono_literals;

namespace {

struct Service {
  tavo_thread_group group;
  std::atomic<int> passes{0};
  std::atomic<bool> stuck{false};  // a body that ignores the stop
  char seen_name[16] = {};         // the system's name of the waiting body
};

// Waits on the stop descriptor as a select loop would.
void* waiting_body(void* arg) {
  auto* s = static_cast<Service*>(arg);
  pthread_getname_np(pthread_self(), s->seen_name, sizeof s->seen_name);
  while (!s->group.stopping()) {
    pollfd p{s->group.stop_fd(), POLLIN, 0};
    poll(&p, 1, 60000);
    s->passes++;
  }
  return nullptr;
}

// Ends by itself once released.
void* one_shot_body(void* arg) {
  auto* s = static_cast<Service*>(arg);
  while (s->stuck.load()) std::this_thread::sleep_for(1ms);
  s->passes++;
  return nullptr;
}

// Sleeps between passes.
void* pausing_body(void* arg) {
  auto* s = static_cast<Service*>(arg);
  while (s->group.pause(60000)) s->passes++;
  while (s->stuck.load()) std::this_thread::sleep_for(1ms);
  return nullptr;
}

}  // namespace

TEST(ThreadGroup, StopWakesEveryThreadAndResetAllowsAFreshStart) {
  Service s;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(s.group.claim());
    EXPECT_FALSE(s.group.claim());  // a second starter finds it running
    // Longer than the 15 characters the system keeps: cut, not refused.
    ASSERT_EQ(s.group.start(waiting_body, "waiting_body_with_a_long_name", &s), 0);
    ASSERT_EQ(s.group.start(pausing_body, "pausing_body", &s), 0);
    ASSERT_EQ(s.group.start(pausing_body, "pausing_body", &s), 0);
    EXPECT_EQ(s.group.live(), 3);
    EXPECT_FALSE(s.group.stopping());
    auto begin = std::chrono::steady_clock::now();
    // Every body waits for a minute: only the stop can end them this soon.
    EXPECT_TRUE(s.group.stop(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(s.group.live(), 0);
    EXPECT_EQ(std::string(s.seen_name), "waiting_body_wi");
    EXPECT_TRUE(s.group.stopping());
    EXPECT_FALSE(s.group.claim());  // still claimed until reset
    s.group.reset();
    EXPECT_FALSE(s.group.stopping());
    pollfd p{s.group.stop_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // the stop no longer reads as raised
  }
}

// A one-shot thread is waited for without the stop: the group stays usable.
TEST(ThreadGroup, JoinWaitsForThreadsThatEndByThemselves) {
  Service s;
  s.stuck = true;
  ASSERT_EQ(s.group.start(one_shot_body, "one_shot_body", &s), 0);
  EXPECT_FALSE(s.group.join(100ms));  // still held
  s.stuck = false;
  EXPECT_TRUE(s.group.join(5s));
  EXPECT_EQ(s.passes.load(), 1);
  EXPECT_FALSE(s.group.stopping());
}

TEST(ThreadGroup, StopReportsAThreadThatDoesNotEnd) {
  Service s;
  s.stuck = true;
  ASSERT_TRUE(s.group.claim());
  ASSERT_EQ(s.group.start(pausing_body, "pausing_body", &s), 0);
  EXPECT_FALSE(s.group.stop(100ms));
  EXPECT_EQ(s.group.live(), 1);
  s.stuck = false;
  EXPECT_TRUE(s.group.stop(5s));
  s.group.reset();
}
