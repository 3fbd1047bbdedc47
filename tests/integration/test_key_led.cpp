// The configuration key and the system LED through the daemon: presses are
// written to the board's key pipe by the simulated key, the bus is watched
// from outside, and the LED is read back from the board's brightness file.
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "platform/tavo_board.h"
#include "tavo_bus_client.h"
#include "tavo_key_sim.h"

using namespace std::chrono_literals;

namespace {

class KeyLed : public BoardFixture {
 protected:
  void TearDown() override {
    watcher_.reset();
    stop_daemon();
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // Starts the daemon and waits until the key and the LED follow the bus
  // and start-up is done, then watches "/key" from outside.
  // The board's pauses run about three times faster, no more: the reset
  // gives its announcement 1.5 s to leave (the bus's publishers look at
  // their list once a second when idle) before it stops the broker.
  void start() {
    const std::size_t from = daemon_log().size();
    start_daemon({{"TAVO_SLEEP_SCALE", "0.3"}, {"TAVO_TICK_SCALE", "0.1"}});
    ASSERT_TRUE(wait_for_log("clientid [leds_server] sub 2 successfully", 60s, from)) << daemon_log();
    ASSERT_TRUE(wait_for_log("clientid [key_server] sub 1 successfully", 60s, from)) << daemon_log();
    // Start-up done: its own "unmatch" indication is out (it would replace
    // a pairing the key opened before it).
    ASSERT_TRUE(wait_for_log("randomkey -> ", 60s, from)) << daemon_log();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login_, &err)) << err;
    watcher_ = std::make_unique<tavo_bus::Client>(login_, "key_watch");
    ASSERT_TRUE(watcher_->connect());
    ASSERT_TRUE(watcher_->subscribe({"/key"}));
  }

  // Waits for a "/key" event whose first column is "key" with value `dat`.
  bool key_event(const std::string& dat, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      tavo_bus::Message m;
      if (!watcher_->next(&m, 200)) continue;
      const tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login_);
      if (!o.ok) continue;
      cJSON* p = cJSON_Parse(o.payload.c_str());
      const cJSON* plain = cJSON_GetObjectItem(p, "plaintext");
      const cJSON* c = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0);
      const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0);
      const bool hit = cJSON_IsString(c) && cJSON_IsString(d) && std::string(c->valuestring) == "key" &&
                       dat == d->valuestring;
      cJSON_Delete(p);
      if (hit) return true;
    }
    return false;
  }

  // The pattern the LED settles into within `within`.
  key_sim::led_pattern led_pattern_after(std::chrono::milliseconds within) {
    const auto changes = key_sim::watch(root(), within);
    return key_sim::recognise(changes, within, 1500ms, 100ms);
  }

  tavo_bus::Login login_;
  std::unique_ptr<tavo_bus::Client> watcher_;
};

// Seven presses put the host into pairing: the bus carries the "/key" event
// and the LED blinks one second on, one second off.
TEST_F(KeyLed, SevenPressesEnterPairingAndTheLedBlinksSlowly) {
  start();
  ASSERT_EQ(key_sim::press(root(), 7), 0);
  ASSERT_TRUE(key_event("matching", 10s)) << daemon_log();
  const key_sim::led_pattern p = led_pattern_after(5500ms);
  EXPECT_EQ(p.kind, key_sim::led_pattern::BLINK) << p.text();
  EXPECT_NEAR(p.on_ms, 1010, 100);
  EXPECT_NEAR(p.off_ms, 1010, 100);
  // Four presses are no gesture.
  ASSERT_EQ(key_sim::press(root(), 4), 0);
  EXPECT_FALSE(key_event("matching", 3s));
}

// A 10 s hold resets the host while held and asks the board to reboot; the
// next start opens pairing by itself.
TEST_F(KeyLed, LongHoldResetsAndTheNextStartPairs) {
  start();
  ASSERT_EQ(key_sim::hold(root(), 10500ms), 0);
  ASSERT_TRUE(key_event("reset", 5s)) << daemon_log();
  ASSERT_TRUE(wait_for_log("======reset done,will reboot after 5s =======", 20s)) << daemon_log();
  ASSERT_TRUE(wait_for_log("[hold_reset]", 1s));
  const auto rebooted = [this] { return command_log().find("reboot \n") != std::string::npos; };
  for (auto end = std::chrono::steady_clock::now() + 20s; !rebooted() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(rebooted()) << command_log();
  EXPECT_NE(command_log().find("systemctl stop mosquitto"), std::string::npos);

  // The "reboot": the board's services come back and the daemon starts anew.
  watcher_.reset();
  stop_daemon();
  ASSERT_EQ(board_tool("systemctl start mosquitto"), 0);
  start();
  ASSERT_TRUE(key_event("matching", 20s)) << daemon_log();
}

}  // namespace
