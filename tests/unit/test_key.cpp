#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tavo_input.h"
#include "tavo_info_board.h"
#include "tavo_info_state.h"
#include "tavo_test_json.h"
#include "utils/ovela_rudal/src/tavo_key.h"
#include "utils/ovela_rudal/src/tavo_leds.h"

using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;

namespace {

// What the key announced, with the tick it happened on.
struct seen_t {
  int tick;
  std::string what;
};
std::vector<seen_t> g_seen;
int g_tick = 0;

int catch_publish(const char* topic, const char* col, const char* dat) {
  g_seen.push_back({g_tick, std::string(topic) + " " + col + " " + dat});
  return 0;
}
int catch_scene(int scene) {
  g_seen.push_back({g_tick, "scene " + std::to_string(scene)});
  return 0;
}

void set_level(int pressed) {
  tavo_input_event_t ev{TAVO_INPUT_EV_KEY, TAVO_KEY_CODE, pressed};
  key_capture_event(key_entry(), &ev);
}

// One step of a script: the key held (or not) for a number of 10 ms ticks.
struct step_t {
  int pressed;
  int ticks;
};

// A board, the key's entry as a start finds it, its events caught, the LED
// queues empty, and pauses recorded instead of slept.
class Key : public tavo_test::InfoBoardTest {
 protected:
  void SetUp() override {
    InfoBoardTest::SetUp();
    key_reset();
    leds_reset();
    g_seen.clear();
    g_tick = 0;
    tavo_panel_publish_set_hook(catch_publish);
    key_scene_broadcast_set_hook(catch_scene);
  }
  void TearDown() override {
    tavo_info_state_set(TAVO_STATE_FACTORY_MODE, 0);
    tavo_panel_publish_set_hook(nullptr);
    key_scene_broadcast_set_hook(nullptr);
    InfoBoardTest::TearDown();
  }

  // Runs the script tick by tick and returns the tick the last release
  // began on.
  int run(const std::vector<step_t>& script) {
    int last_release = -1;
    for (const step_t& s : script) {
      if (s.pressed == 0 && key_get_value(key_entry()) == 0) last_release = g_tick;
      set_level(s.pressed);
      for (int i = 0; i < s.ticks; ++i, ++g_tick) {
        key_value_reflush(key_entry());
        configuration_key_handler(key_entry());
      }
    }
    return last_release;
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& s : g_seen) out.push_back(s.what);
    return out;
  }
};

// `count` presses of 100 ms, 150 ms apart, then 3 s released.
std::vector<step_t> presses(int count) {
  std::vector<step_t> script;
  for (int i = 0; i < count; ++i) {
    script.push_back({1, 10});
    script.push_back({0, i + 1 < count ? 15 : 300});
  }
  return script;
}

TEST_F(Key, ShortGesturesOnVirtualTicks) {
  struct {
    const char* name;
    std::vector<step_t> script;
    bool test_config;
    std::vector<std::string> want;
  } const cases[] = {
      {"contact under 50 ms", {{1, 4}, {0, 300}}, false, {}},
      {"a bounce inside a press", {{1, 8}, {0, 1}, {1, 8}, {0, 300}}, false, {}},
      {"four presses", presses(4), false, {}},
      {"seven presses", presses(7), false, {"/key key matching"}},
      {"seventeen presses", presses(17), false, {"/key key matching"}},
      {"twenty presses, no test.config", presses(20), false, {}},
      {"twenty presses on a test bench", presses(20), true, {"scene 253", "/key key reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key_reset();
    g_seen.clear();
    g_tick = 0;
    const std::string config = board->at(TAVO_KEY_TEST_CONFIG);
    if (c.test_config) write_all(config, "");
    else unlink(config.c_str());
    const int released = run(c.script);
    EXPECT_EQ(seen(), c.want);
    // A burst closes 2 s after the last release.
    if (!g_seen.empty()) {
      EXPECT_NEAR(g_seen.front().tick - released, 200, 2);
    }
    // Every burst is over: the next one counts from zero.
    EXPECT_EQ(key_entry()->touch_continue_count, 0);
  }
  // The bench's broadcast ends in a reset and a reboot.
  EXPECT_EQ(board->commands("reboot").size(), 1u);
  EXPECT_NE(read_all(board->at("/data/domuso/data/system_oper.log")).find("reset Broadcast"), std::string::npos);
}

// A 10 s hold starts the reset while the key is still held; the reboot comes
// 7 s after it is let go, and the next start will open pairing by itself.
TEST_F(Key, LongHoldResetsWhileHeldAndRebootsAfterRelease) {
  int released_after_waits = -1;
  tavo_test::g_on_wait = [&](unsigned seconds) {
    if (seconds == 1 && released_after_waits < 0) {
      released_after_waits = static_cast<int>(tavo_test::g_waits.size());
      EXPECT_EQ(seen(), std::vector<std::string>{"/key key reset"});
      EXPECT_TRUE(board->commands("reboot").empty());
      set_level(0);
    }
  };
  write_all(board->params(), "{\"homeId\":77}");
  run({{1, 1010}, {0, 300}});
  EXPECT_EQ(seen(), (std::vector<std::string>{"/key key reset", "/host reset done"}));
  // 5 s before the wipe, 1 s polls while held, 7 s after release, then the
  // reboot's own pause.
  EXPECT_EQ(tavo_test::g_waits, (std::vector<unsigned>{5, 1, 7, 8}));
  EXPECT_EQ(board->commands("reboot").size(), 1u);
  EXPECT_EQ(read_all(board->params()).find("homeId"), std::string::npos);
  EXPECT_TRUE(exists(board->at(TAVO_LED_AUTO_PAIR_MARK)));
  EXPECT_GE(led_events_get(LED_SYS, HOST_RESETING), 0);
}

// On the factory test node the key only lights the LED while pressed.
TEST_F(Key, FactoryTestNodeOnlyDrivesTheLed) {
  flag_test_node = TAVO_KEY_TEST_NODE_RUNNING;
  run({{1, 20}});
  EXPECT_EQ(led_get(LED_SYS).control, LED_OPEN);
  run({{0, 5}});
  EXPECT_EQ(led_get(LED_SYS).control, LED_CLOSE);
  run(presses(7));
  run({{1, 1100}, {0, 10}});
  EXPECT_TRUE(g_seen.empty());
  EXPECT_TRUE(tavo_test::g_waits.empty());
}

// A short press acknowledges a failed backup or restore on the LED; while
// a restore holds the key, presses do nothing.
TEST_F(Key, PressClearsFailureIndicationUnlessLocked) {
  led_events_queue_add(LED_SYS, HOST_RESTORE_FAIL);
  key_control_lock_set(1);
  run(presses(7));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_GE(led_events_get(LED_SYS, HOST_RESTORE_FAIL), 0);
  key_control_lock_set(0);
  run(presses(1));
  leds_tick();
  EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORE_FAIL), -1);
  EXPECT_TRUE(g_seen.empty());
}

// The key's own listener: the factory test makes the key drive the LED only;
// a failed restore releases the key.
TEST_F(Key, HostEventsOfTheFactoryTestAndRestore) {
  key_control_lock_set(1);
  mqttevent_cb_handler("/host", tavo_test::plain_host_event("restore", "success").c_str());
  EXPECT_EQ(key_restore_result(), 1);
  EXPECT_EQ(key_control_lock_get(), 1);
  mqttevent_cb_handler("/host", tavo_test::plain_host_event("restore", "fail").c_str());
  EXPECT_EQ(key_restore_result(), -1);
  EXPECT_EQ(key_control_lock_get(), 0);
  mqttevent_cb_handler("/host", tavo_test::plain_host_event("backup", "fail").c_str());
  EXPECT_EQ(key_backup_result(), -1);

  mqttevent_cb_handler("/host", tavo_test::plain_host_event("factory", "enter").c_str());
  EXPECT_EQ(flag_test_node.load(), TAVO_KEY_TEST_NODE_RUNNING);
  EXPECT_EQ(board->commands("killall udhcpc").size(), 1u);
  EXPECT_EQ(board->commands("ifconfig eth1 172.21.43.200").size(), 1u);
  EXPECT_EQ(tavo_test::g_waits, (std::vector<unsigned>{3, 3}));
  mqttevent_cb_handler("/host", tavo_test::plain_host_event("factory", "exit").c_str());
  EXPECT_EQ(key_factory_exit_mark(), 1);
}

// Raw records as the kernel writes them: only key events of the key's code
// move the level; a short read ends the capture.
TEST(KeyInput, RecordsAndShortReads) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const uint8_t press[24] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xF0, 0x00, 1, 0, 0, 0};
  const uint8_t sync[24] = {0};
  const uint8_t other[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x1C, 0x00, 0, 0, 0, 0};
  ASSERT_EQ(write(p[1], press, 24), 24);
  ASSERT_EQ(write(p[1], sync, 24), 24);
  ASSERT_EQ(write(p[1], other, 24), 24);
  ASSERT_EQ(write(p[1], press, 10), 10);
  close(p[1]);
  key_reset();
  tavo_input_event_t ev{};
  ASSERT_EQ(tavo_input_read(p[0], &ev), 1);
  EXPECT_EQ(ev.type, 1);
  EXPECT_EQ(ev.code, 240);
  EXPECT_EQ(ev.value, 1);
  key_capture_event(key_entry(), &ev);
  EXPECT_EQ(key_get_value(key_entry()), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(tavo_input_read(p[0], &ev), 1);
    key_capture_event(key_entry(), &ev);
  }
  EXPECT_EQ(key_get_value(key_entry()), 0);  // neither the sync nor another key released it
  EXPECT_EQ(tavo_input_read(p[0], &ev), -1);
  close(p[0]);
}

}  // namespace
