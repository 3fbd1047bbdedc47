// The network watch through the daemon: a paired host with stored Wi-Fi
// credentials joins the simulated board's Wi-Fi, and its uplink coming and
// going shows as "net" host events on the bus. The watch's one-second passes
// and DHCP pauses run on the board clock, which the test moves.
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "platform/tavo_board.h"
#include "tavo_bus_client.h"

using namespace std::chrono_literals;

namespace {

class NetWatch : public BoardFixture {
 protected:
  void TearDown() override {
    watcher_.reset();
    stop_daemon();
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  void start_paired() {
    std::ofstream(board("/data/domuso/data/tavo_params.json"))
        << R"({"Gnetkey":"GnK12345","ssid":"home net","wifiPsw":"pa'ss$x"})";
    start_daemon();
    ASSERT_TRUE(wait_for_log("randomkey -> ", 60s)) << daemon_log();
    ASSERT_TRUE(wait_for_log("Net monitor server!", 1s)) << daemon_log();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login_, &err)) << err;
    watcher_ = std::make_unique<tavo_bus::Client>(login_, "net_watch");
    ASSERT_TRUE(watcher_->connect());
    ASSERT_TRUE(watcher_->subscribe({"/host"}));
  }

  // The "net" values published while the board clock is moved on, until
  // `want` is seen or the deadline passes.
  std::vector<std::string> net_events_until(const std::string& want, std::chrono::seconds timeout) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      advance_board_clock(2);
      tavo_bus::Message m;
      while (watcher_->next(&m, 50)) {
        const tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login_);
        if (!o.ok) continue;
        cJSON* p = cJSON_Parse(o.payload.c_str());
        const cJSON* plain = cJSON_GetObjectItem(p, "plaintext");
        const cJSON* c = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0);
        const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0);
        if (cJSON_IsString(c) && cJSON_IsString(d) && std::string(c->valuestring) == "net") {
          seen.emplace_back(d->valuestring);
        }
        cJSON_Delete(p);
      }
      if (!seen.empty() && seen.back() == want) break;
    }
    return seen;
  }

  tavo_bus::Login login_;
  std::unique_ptr<tavo_bus::Client> watcher_;
};

TEST_F(NetWatch, UplinkLossAndReturnAreAnnouncedOnce) {
  start_paired();
  // At start the host is not yet joined ("unconnect"), then joins
  // ("connected"). With the clock moved this fast the two leave within
  // milliseconds of each other and the bus's publisher threads may deliver
  // them in either order: wait for both, then for anything late.
  std::vector<std::string> seen = net_events_until("connected", 60s);
  if (seen.size() < 2) {
    const std::vector<std::string> more = net_events_until("unconnect", 10s);
    seen.insert(seen.end(), more.begin(), more.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", "unconnect"})) << daemon_log();
  seen = net_events_until("never", 2s);
  EXPECT_TRUE(seen.empty()) << seen.size();
  std::ifstream ssid(board("/sim/wifi/net.0.ssid"));
  std::string text((std::istreambuf_iterator<char>(ssid)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "\"home net\"");

  // The uplink goes: one "unconnect", however many passes it lasts.
  std::ofstream(board("/sim/net_down")).put('\n');
  seen = net_events_until("unconnect", 60s);
  EXPECT_EQ(seen, std::vector<std::string>{"unconnect"});
  seen = net_events_until("never", 3s);
  EXPECT_TRUE(seen.empty()) << seen.size();
  // It comes back: "connected".
  std::remove(board("/sim/net_down").c_str());
  seen = net_events_until("connected", 60s);
  EXPECT_EQ(seen, std::vector<std::string>{"connected"});
  EXPECT_NE(command_log().find("udhcpc -i wlan0 -x hostname:TAVO-HC-KR07"), std::string::npos);
}

// A network that never takes: every pass joins again, and each 50th failure
// stops the supplicant so that the next pass starts it anew.
TEST_F(NetWatch, SupplicantIsRestartedAfterFiftyFailedJoins) {
  std::ofstream(board("/sim/wifi/ap_ssid")) << "another net";
  start_paired();
  const std::string notice = "The Wi-Fi connection fails. Restart the service every 50 times.";
  for (auto end = std::chrono::steady_clock::now() + 120s;
       daemon_log().find(notice) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    advance_board_clock(5);
    std::this_thread::sleep_for(50ms);
  }
  std::string log = daemon_log();
  const std::size_t at = log.find(notice);
  ASSERT_NE(at, std::string::npos) << log;
  int failures = 0;
  for (std::size_t f = log.find("wifi unconnect!retry at "); f < at; f = log.find("wifi unconnect!retry at ", f + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 50);
  EXPECT_NE(log.find("wifi unconnect!retry at 49 times"), std::string::npos);
  // Stopped, then started again by the next pass.
  std::size_t off = std::string::npos;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       (off = daemon_log().find("WiFi is turned off successfully", at)) == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(off, std::string::npos) << daemon_log().substr(at);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       daemon_log().find("wifi on seccess!", off) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    advance_board_clock(1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(daemon_log().find("wifi on seccess!", off), std::string::npos) << daemon_log().substr(at);
}

}  // namespace
