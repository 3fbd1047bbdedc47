#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tavo_test_json.h"
#include "tavo_test_support.h"
#include "utils/ovela_rudal/src/tavo_leds.h"

using tavo_test::read_all;
using tavo_test::write_all;

namespace {

// A board with the LED's brightness file, the queues and records as a start
// finds them, and the loop driven tick by tick (10 ms each).
class Leds : public testing::Test {
 protected:
  void SetUp() override {
    root.mkdirs("/sys/class/leds/led0");
    write_all(root.path() + TAVO_LED_SYS_PATH, "0\n");
    leds_reset();
  }
  void TearDown() override { tavo_panel_publish_set_hook(nullptr); }

  int level() const { return read_all(root.path() + TAVO_LED_SYS_PATH).substr(0, 1) == "1" ? 1 : 0; }

  // Runs `ticks` ticks and returns the lengths of the phases that ended in
  // them, as +ticks for on and -ticks for off. With `sleep`, it skips the
  // ticks the loop says nothing is due in, as the LED's thread does.
  std::vector<int> run(int ticks, bool sleep = false) {
    std::vector<int> phases;
    int last = level();
    int since = 0;
    for (int t = 0; t < ticks;) {
      const int next = leds_tick();
      ++t;
      ++since;
      const int now = level();
      if (now != last) {
        phases.push_back(last != 0 ? since : -since);
        since = 0;
        last = now;
      }
      if (sleep && next > 1) {
        const int skip = std::min(next - 1, ticks - t);
        leds_elapse(skip);
        t += skip;
        since += skip;
      }
    }
    return phases;
  }

  tavo_test::TempRoot root;
};

// Every phase of a blink is the given length, give or take a tick.
void expect_blink(const std::vector<int>& phases, int on, int off, const std::string& what) {
  ASSERT_GE(phases.size(), 3u) << what;
  // The first phase may have started before the window.
  for (std::size_t i = 1; i < phases.size(); ++i) {
    const int want = phases[i] > 0 ? on : -off;
    EXPECT_NEAR(phases[i], want, 2) << what << " phase " << i;
  }
}

TEST_F(Leds, StatesShowTheirPatternsByPriorityAndResume) {
  // The start: fast blink until start-up completes, then steady on.
  host_led_starting_api();
  expect_blink(run(100), 11, 11, "starting");
  host_led_started_api();
  run(20);
  EXPECT_TRUE(run(300).empty());
  EXPECT_EQ(level(), 1);

  // Pairing over normal: 1 s on, 1 s off; resolving it brings steady on back.
  led_events_queue_add(LED_SYS, HOST_PAIRING);
  expect_blink(run(500), 101, 101, "pairing");
  // A reset pre-empts pairing with its fast blink; when it is done, pairing
  // blinks again.
  led_events_queue_add(LED_SYS, HOST_RESETING);
  expect_blink(run(100), 11, 11, "reset");
  led_events_queue_resolve(LED_SYS, HOST_RESETING);
  run(5);
  expect_blink(run(500), 101, 101, "pairing again");
  led_events_queue_resolve(LED_SYS, HOST_PAIRING);
  run(20);
  EXPECT_TRUE(run(300).empty());
  EXPECT_EQ(level(), 1);

  // A less urgent state after pairing ended shows, and when it goes the
  // steady light comes back rather than its blink staying on.
  led_events_queue_add(LED_SYS, HOST_UNPAIR);
  expect_blink(run(800), 101, 501, "unpaired");
  led_events_queue_rm(LED_SYS, HOST_UNPAIR);
  run(20);
  EXPECT_TRUE(run(700).empty());
  EXPECT_EQ(level(), 1);

  // Power-off: dark.
  led_events_queue_add(LED_SYS, HOST_POWEROFF);
  run(10);
  EXPECT_EQ(level(), 0);
}

TEST_F(Leds, QueueSlotsAndRelatedStates) {
  EXPECT_EQ(led_events_get(LED_SYS, HOST_PAIRING), -1);
  EXPECT_EQ(led_events_queue_add(LED_SYS, static_cast<led_host_state_t>(31)), -1);
  EXPECT_EQ(led_events_queue_rm(LED_SYS, HOST_PAIRING), -1);

  // The same state twice keeps one slot, moved to the front.
  led_events_queue_add(LED_SYS, HOST_BACKUP_COMFIRM);
  led_events_queue_add(LED_SYS, HOST_RESTORE_COMFIRM);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_COMFIRM), 1);
  led_events_queue_add(LED_SYS, HOST_BACKUP_COMFIRM);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_COMFIRM), 0);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORE_COMFIRM), 1);

  // A new restore ends the failed one (and its confirmation); pairing and
  // unpaired replace each other.
  led_events_queue_add(LED_SYS, HOST_RESTORE_FAIL);
  led_events_queue_add(LED_SYS, HOST_RESTORING);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORE_FAIL), -1);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORE_COMFIRM), -1);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORING), 0);
  led_events_queue_add(LED_SYS, HOST_UNPAIR);
  led_events_queue_add(LED_SYS, HOST_PAIRING);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_UNPAIR), -1);

  // The first four states replace the whole most urgent queue.
  led_events_queue_add(LED_SYS, HOST_RESETING);
  led_events_queue_add(LED_SYS, HOST_STARTING);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESETING), -1);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_STARTING), 0);

  // A resolved state leaves its queue once its queue is the one shown.
  led_events_queue_resolve(LED_SYS, HOST_PAIRING);
  run(5);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_PAIRING), 0);
  led_events_queue_resolve(LED_SYS, HOST_STARTING);
  run(5);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_STARTING), -1);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_PAIRING), -1);
}

// Patterns that end by themselves hand over to the next state.
TEST_F(Leds, CountedBlinksEndAndHandOver) {
  host_led_factory_enter_api();
  const std::vector<int> phases = run(600);
  // Five blinks of 50 ms, then the factory mode follows the entry.
  ASSERT_GE(phases.size(), 9u);
  int on = 0;
  for (int p : phases) on += p > 0 ? 1 : 0;
  EXPECT_EQ(on, 5);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_FACTORY_MODE), 0);
  EXPECT_EQ(level(), 0);
}

// The loop sleeps through the ticks where nothing is due; the patterns keep
// the timing of a tick every 10 ms.
TEST_F(Leds, SleepingThroughIdleTicksKeepsTheTiming) {
  const std::function<void()> scenes[] = {
      [] { led_events_queue_add(LED_SYS, HOST_PAIRING); },
      [] { led_events_queue_add(LED_SYS, HOST_UNPAIR); },
      [] { host_led_factory_enter_api(); },
      [] { event_led_callback(EVENT_LED_HOST_STARTED, LED_SYS); },
  };
  for (std::size_t i = 0; i < std::size(scenes); ++i) {
    SCOPED_TRACE(i);
    std::vector<int> phases[2];
    for (int sleep = 0; sleep < 2; ++sleep) {
      leds_reset();
      host_led_started_api();
      run(20);
      scenes[i]();
      phases[sleep] = run(1500, sleep != 0);
    }
    EXPECT_FALSE(phases[0].empty());
    EXPECT_EQ(phases[1], phases[0]);
  }
  // Steady: nothing due at all.
  EXPECT_EQ(leds_tick(), 0);
}

// What each "/key" and "/host" event does to the queues, one after another.
TEST_F(Leds, BusEventsMoveTheQueues) {
  struct {
    const char* topic;
    const char* col;
    const char* dat;
    led_host_state_t state;
    bool queued;  // afterwards
  } const rows[] = {
      {"/key", "key", "readyBackup", HOST_BACKUP_COMFIRM, true},
      {"/key", "key", "backup", HOST_BACKUPING, true},
      {"/key", "key", "backup", HOST_BACKUP_COMFIRM, false},
      {"/host", "backup", "fail", HOST_BACKUP_FAIL, true},
      {"/host", "backup", "fail", HOST_BACKUPING, false},
      {"/key", "key", "readyRestore", HOST_RESTORE_COMFIRM, true},
      {"/key", "key", "webRestore", HOST_RESTORING, true},
      {"/host", "restore", "success", HOST_RESTORE_SUCCESS, true},
      {"/host", "restore", "success", HOST_RESTORING, false},
      {"/host", "host", "fault", HOST_ABNORMAL_SYSTEM, true},
      {"/host", "matching", "unmatch", HOST_UNPAIR, true},
      {"/key", "key", "matching", HOST_PAIRING, true},
      {"/key", "key", "matching", HOST_UNPAIR, false},
      {"/key", "key", "reset", HOST_RESETING, true},
      {"/host", "reset", "done", HOST_POWEROFF, true},
      {"/host", "reset", "done", HOST_RESETING, false},
      {"/host", "net", "0", HOST_ABNORMAL_NET, false},
      {"/key", "other", "matching", HOST_PAIRING, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.topic) + " " + r.col + " " + r.dat);
    event_mqtt_callback(r.topic, tavo_test::plain_host_event(r.col, r.dat).c_str());
    EXPECT_EQ(led_events_get(LED_SYS, r.state) >= 0, r.queued);
  }
  // A match ends pairing: it leaves once its queue is the one shown.
  event_mqtt_callback("/host", tavo_test::plain_host_event("matching", "matched").c_str());
  led_events_queue_rm(LED_SYS, HOST_POWEROFF);
  run(20);
  EXPECT_EQ(led_events_get(LED_SYS, HOST_PAIRING), -1);
  event_mqtt_callback("/host", "not json");
}

std::vector<std::string> g_published;
int catch_publish(const char* topic, const char* col, const char* dat) {
  g_published.push_back(std::string(topic) + " " + col + " " + dat);
  return 0;
}

// With the automatic pairing flag, the first unpaired indication opens
// pairing instead of showing itself; later ones just show.
TEST_F(Leds, FirstUnpairedIndicationPairsWhenAsked) {
  g_published.clear();
  tavo_panel_publish_set_hook(catch_publish);
  led_auto_pair_set(1);
  event_led_callback(EVENT_LED_HOST_MATCHING_UNMATCH, LED_SYS);
  EXPECT_EQ(g_published, std::vector<std::string>{"/key key matching"});
  EXPECT_EQ(led_auto_pair_get(), 0);
  led_auto_pair_set(1);
  event_led_callback(EVENT_LED_HOST_MATCHING_UNMATCH, LED_SYS);
  EXPECT_EQ(g_published.size(), 1u);
  EXPECT_EQ(led_get(LED_SYS).control, LED_BLINK_LOOP);
}

}  // namespace
