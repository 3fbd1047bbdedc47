// Wi-Fi station control against the simulated board's supplicant and
// wpa_cli (sim/board/bin/boardtool keeps the networks as files in sim/wifi/).
#include <gtest/gtest.h>

#include <string>

#include "tavo_info_board.h"
#include "tavo_test_support.h"
#include "utils/wireless/src/tavo_wifi_manager.h"

namespace {

using tavo_test::InfoBoard;
using tavo_test::read_all;

class WifiManager : public testing::Test {
 protected:
  void SetUp() override { tavo_wifi_status_set(WIFI_DISABLE); }
  void TearDown() override {
    tavo_wifi_manager_reset();
    board_.sim_off("wifi/no_supplicant");
    tavo_wifi_off();  // the simulated supplicant is a process of its own
  }
  std::string net(int id, const char* field) const {
    return read_all(board_.at("/sim/wifi/net." + std::to_string(id) + "." + field));
  }
  bool has(int id, const char* field) const {
    return tavo_test::exists(board_.at("/sim/wifi/net." + std::to_string(id) + "." + field));
  }
  InfoBoard board_;
};

// A join configures network A (secured) and network B (open) exactly so; the
// SSID and password arrive as they were given, whatever characters they hold,
// and nothing of them runs as a command.
TEST_F(WifiManager, JoinConfiguresBothNetworksAndHostileTextStaysText) {
  const std::string ssid = "home 'net; touch /tmp/x $(id) `id`";
  const std::string psw = "pa'ss$x;`touch " + board_.at("/pwned") + "`";
  ASSERT_EQ(wifi_connect(ssid.c_str(), psw.c_str()), 0);
  EXPECT_EQ(tavo_wifi_status_get(), WIFI_CONNECTTING);
  EXPECT_EQ(net(0, "ssid"), "\"" + ssid + "\"");
  EXPECT_EQ(net(0, "psk"), "\"" + psw + "\"");
  EXPECT_EQ(net(0, "key_mgmt"), "WPA-PSK SAE");
  EXPECT_EQ(net(0, "ieee80211w"), "1");
  EXPECT_TRUE(has(0, "enabled"));
  EXPECT_EQ(net(1, "ssid"), "\"" + ssid + "\"");
  EXPECT_EQ(net(1, "psk"), "\"" + psw + "\"");
  EXPECT_EQ(net(1, "key_mgmt"), "NONE");
  EXPECT_FALSE(has(1, "ieee80211w"));
  EXPECT_TRUE(has(1, "enabled"));
  EXPECT_FALSE(tavo_test::exists(board_.at("/pwned")));
  // The supplicant was started for the join.
  EXPECT_EQ(wifi_check(), 0);
  EXPECT_EQ(wifi_get_connection_state(), WIFI_CONNECTED);
  EXPECT_EQ(tavo_wifi_status_get(), WIFI_SUCCESS);
}

TEST_F(WifiManager, AFailingStepStopsTheJoin) {
  board_.sim("wifi/fail_ieee80211w", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(wifi_connect("home", "secret"), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("set_network 0 ieee80211w 1 command  execution failed!"), std::string::npos) << log;
  EXPECT_FALSE(has(0, "enabled"));
  EXPECT_FALSE(has(1, "ssid"));  // network B is never configured
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the password is never logged";

  // A name or password that would end the supplicant's quoted text early
  // fails its command; nothing of it is set.
  board_.sim_off("wifi/fail_ieee80211w");
  struct Bad {
    const char* ssid;
    const char* psw;
    const char* said;
  } bad[] = {
      {"home\"net", "secret", "set_network 2 ssid command  execution failed!"},
      {"home", "sec\nret", "set_network 4 psk '\"***\"' command  execution failed!"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.said);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wifi_connect(b.ssid, b.psw), -1);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(b.said), std::string::npos) << log;
  }
  EXPECT_FALSE(has(2, "ssid"));
  EXPECT_FALSE(has(4, "psk"));

  // Without a supplicant that starts, nothing is configured at all.
  ASSERT_EQ(tavo_wifi_off(), 0);
  board_.sim("wifi/no_supplicant", "");
  tavo_wifi_status_set(WIFI_DISABLE);
  testing::internal::CaptureStdout();
  EXPECT_EQ(wifi_connect("home", "secret"), -1);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("wifi run failed , give up connect!"), std::string::npos) << log;
}

TEST_F(WifiManager, StateQueryFollowsTheSupplicant) {
  ASSERT_EQ(tavo_wifi_on(), 0);
  EXPECT_EQ(tavo_wifi_status_get(), WIFI_IDLE);
  struct Case {
    const char* state;
    WifiConnectionState result;
    wifi_status_t status;
  } cases[] = {
      {"COMPLETED", WIFI_CONNECTED, WIFI_SUCCESS},
      {"DISCONNECTED", WIFI_DISCONNECTED, WIFI_DISCONNET},
      {"4WAY_HANDSHAKE", WIFI_CONNECTING, WIFI_CONNECTTING},
      {"ASSOCIATING", WIFI_CONNECTING, WIFI_CONNECTTING},
      // Unknown: the station word stays what it was.
      {"INTERFACE_DISABLED", WIFI_UNKNOWN_STATE, WIFI_CONNECTTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    board_.sim("wifi/state", c.state);
    EXPECT_EQ(wifi_get_connection_state(), c.result);
    EXPECT_EQ(tavo_wifi_status_get(), c.status);
  }
  // Off: the supplicant is gone, and a query fails.
  ASSERT_EQ(tavo_wifi_off(), 0);
  EXPECT_EQ(wifi_check(), -1);
  EXPECT_EQ(tavo_wifi_status_get(), WIFI_DISABLE);
  EXPECT_EQ(wifi_get_connection_state(), WIFI_UNKNOWN_STATE);
}

TEST_F(WifiManager, ScanResultsKeepOnlyWholeLines) {
  ASSERT_EQ(tavo_wifi_on(), 0);
  board_.sim("wifi/scan_results",
             "02:11:22:33:44:55\t2437\t-48\t[WPA2-PSK-CCMP][ESS]\tHome\n"
             "02:11:22:33:44:56\t5180\t-70\n"  // three fields: skipped
             "02:11:22:33:44:57 2412 -60 [WEP] a b c Cafe\n");
  WifiNetworkInfo items[4];
  // The line pattern skips four words after the level: a flags column that
  // is one word leaves the SSID unread, so only the wide line is kept.
  int n = wifi_get_scan_results(items, 4);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(items[0].bssid, "02:11:22:33:44:57");
  EXPECT_EQ(items[0].frequency, 2412);
  EXPECT_EQ(items[0].signal_level, -60);
  EXPECT_STREQ(items[0].ssid, "Cafe");
  EXPECT_EQ(items[0].flags, WIFI_FLAG_WEP);
}

}  // namespace
