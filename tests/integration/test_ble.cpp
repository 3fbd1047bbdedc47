// The Bluetooth provisioning link through the daemon, over the simulated
// controller and phone: the controller's start-up, advertising data and scan
// response byte for byte, the GATT database as a phone discovers it, a
// refused pairing that leaves the link up, and a request written in shuffled
// fragments whose reply comes back as notifications.
//
// Expected bytes are literal vectors (HCI and ATT packet layouts), never the
// daemon's own encoders.
#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "tavo_app_client.h"
#include "tavo_test_support.h"
#include "tavo_key_sim.h"
#include "tavo_sim_ble.h"

using namespace std::chrono_literals;

namespace {

std::string hex_of(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The text after `key` up to the end of its line in `log`, or "".
std::string after(const std::string& log, const std::string& key, std::size_t from = 0) {
  const std::size_t at = log.find(key, from);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return log.substr(start, log.find('\n', start) - start);
}

class BleLink : public BoardFixture {
 protected:
  void TearDown() override {
    stop_daemon();
    phone_.reset();
    BoardFixture::TearDown();
  }

  // The controller first, then the daemon; returns once the stack is up and
  // the key follows the bus.
  void start() {
    phone_ = std::make_unique<tavo_sim::BleSimProcess>(TAVO_BLE_BIN, root());
    ASSERT_TRUE(phone_->start()) << phone_->output();
    start_daemon({{"TAVO_SLEEP_SCALE", "0.3"}, {"TAVO_TICK_SCALE", "0.1"}});
    ASSERT_TRUE(wait_for_log("BTstack up and running on", 30s)) << daemon_log() << phone_->output();
    ASSERT_TRUE(wait_for_log("clientid [key_server] sub 1 successfully", 60s)) << daemon_log();
    ASSERT_TRUE(wait_for_log("randomkey -> ", 60s)) << daemon_log();
    mac_ = after(daemon_log(), "blutooth mac is ");
    ASSERT_EQ(mac_.size(), 12u) << daemon_log();
  }

  // One raw ATT request from the phone and its response, as hex.
  std::string att(const std::string& pdu) {
    const std::size_t from = phone_->output().size();
    if (!phone_->control("att " + pdu) || !phone_->wait_for("att rsp ", 5s, from)) return "(none)";
    return after(phone_->output(), "att rsp ", from);
  }

  std::unique_ptr<tavo_sim::BleSimProcess> phone_;
  std::string mac_;
};

TEST_F(BleLink, StartsAdvertisesWhilePairingAndServesItsDatabase) {
  start();
  if (HasFatalFailure()) return;
  const std::string log = daemon_log();
  for (const char* line : {"Local name: tavo sim controller", "Zephyr read static address available",
                           "- HCI Version    0x0009", "- HCI Revision   0x1234", "- LMP Version    0x0009",
                           "- LMP Subversion 0x5678", "- Manufacturer 0x05f1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Start-up in order: reset, event mask, LE event mask, vendor static
  // address, name, version, address, our random address (the host MAC with
  // its two top bits set, least significant byte first), buffer size.
  std::string rnd;
  for (int i = 5; i >= 0; --i) rnd += mac_.substr(static_cast<std::size_t>(2 * i), 2);
  rnd[10] = "0123456789abcdef"[std::stoi(mac_.substr(0, 1), nullptr, 16) | 0xC];
  std::size_t at = 0;
  for (const std::string& cmd : {std::string("cmd 0c03 \n"), std::string("cmd 0c01 9080000000000020\n"),
                                 std::string("cmd 2001 0500000000000000\n"), std::string("cmd fc09 \n"),
                                 std::string("cmd 0c14 \n"), std::string("cmd 1001 \n"), std::string("cmd 1009 \n"),
                                 "cmd 2005 " + rnd + "\n", std::string("cmd 2002 \n")}) {
    at = phone_->output().find(cmd, at);
    ASSERT_NE(at, std::string::npos) << cmd << phone_->output();
  }

  // Seven presses open pairing: advertising with the literal parameters,
  // data (the MAC at bytes 11-16) and scan response (the MAC's last four
  // digits in the name), then enable.
  ASSERT_EQ(key_sim::press(root(), 7), 0);
  ASSERT_TRUE(phone_->wait_for("cmd 200a 01", 20s)) << phone_->output() << daemon_log();
  const std::string out = phone_->output();
  EXPECT_NE(out.find("cmd 2006 " "3000" "3000" "00" "01" "00" "000000000000" "07" "00" "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cmd 2008 16020106" "12ff230d00000110" + mac_ + "0000000000" + std::string(18, '0') + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("cmd 2009 1d1c09" + hex_of("QX-Vorlane_70503_10_" + mac_.substr(8, 4) + "_F5") + "0000\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(wait_for_log("bluetooth change to BT_ADV", 5s)) << daemon_log();

  // The phone connects and discovers.
  ASSERT_TRUE(phone_->control("connect"));
  ASSERT_TRUE(wait_for_log("hci connect by 64 handler", 5s)) << daemon_log() << phone_->output();
  EXPECT_EQ(att("02f700"), "03f700");
  ASSERT_TRUE(wait_for_log("ATT_EVENT_MTU_EXCHANGE_COMPLETE :247", 5s)) << daemon_log();
  struct Case {
    const char* request;
    const char* response;
  } cases[] = {
      // Primary services: GAP 1-3, GATT 4-6, then the 128-bit one 7-16.
      {"100100ffff0028", "1106010003000018040006000118"},
      {"100700ffff0028", "1114070010" "00a2122e4d14fe8e48d2933c1706fd0000"},
      {"101100ffff0028", "011011000a"},
      // Characteristic declarations in handle order.
      {"080100ffff0328",
       "0907" "0200020300002a" "05000206002a2b" "0800080900" "03fd" "0a00100b0004fd" "0d00020e0005fd"
       "0f0002100006fd"},
      // Device Name, the CCCD's type, an unknown handle, a write to a read-only value.
      {"0a0300", "0b" "5461766f"},
      {"040c000c00", "05010c000229"},
      {"0a2000", "010a200001"},
      {"12030041", "0112030003"},
  };
  for (const Case& c : cases) EXPECT_EQ(att(c.request), c.response) << c.request;

  // The hid, whole and from an offset.
  const std::string whole = att("0a1000");
  ASSERT_GT(whole.size(), 10u);
  EXPECT_EQ(att("0c10000400"), "0d" + whole.substr(2 + 8)) << whole;

  // Asking to pair is refused and the link stays up.
  ASSERT_TRUE(phone_->control("pair"));
  ASSERT_TRUE(phone_->wait_for("smp rsp 0505", 5s)) << phone_->output();
  EXPECT_EQ(att("0a0300"), "0b5461766f");
  EXPECT_EQ(daemon_log().find("bluetooth change to BT_DISCONNECT"), std::string::npos);
}

TEST_F(BleLink, RequestInShuffledFragmentsIsAnsweredByNotifications) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(key_sim::press(root(), 7), 0);
  ASSERT_TRUE(phone_->wait_for("cmd 200a 01", 20s)) << phone_->output() << daemon_log();
  ASSERT_TRUE(phone_->control("connect"));
  EXPECT_EQ(att("02b900"), "03f700");  // the phone offers 185
  EXPECT_EQ(att("120c000100"), "13");
  ASSERT_TRUE(wait_for_log("con_handle is 64", 5s)) << daemon_log();

  tavo_app::Envelope e;
  e.key_type = 1;
  cjson_ptr o = tavo_json_parse(tavo_app::build_packet(R"({"t":"bind"})", e).c_str());
  cJSON_DeleteItemFromObject(o.get(), "cid");
  cJSON_DeleteItemFromObject(o.get(), "tcid");
  cJSON_DeleteItemFromObject(o.get(), "msgId");
  cJSON_AddNumberToObject(o.get(), "pIn", 1);
  ASSERT_TRUE(phone_->control("writecp 3 1 " + tavo_json_print(o.get())));
  ASSERT_TRUE(phone_->wait_for("message {", 30s)) << phone_->output() << daemon_log();
  const std::string reply = after(phone_->output(), "message ");
  tavo_app::Reply r = tavo_app::open_reply(reply, "");
  ASSERT_TRUE(r.opened) << reply;
  cjson_ptr body = tavo_json_parse(r.body.c_str());
  ASSERT_TRUE(body) << r.body;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body.get(), "t")), "blekey");
  EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body.get(), "key")),
            after(daemon_log(), "randomkey -> "));
  // It left in fragments on handle 11.
  EXPECT_NE(phone_->output().find("notify 000b {\"t\":\"CP\""), std::string::npos) << phone_->output();

  // After the phone leaves, replies are dropped.
  ASSERT_TRUE(phone_->control("disconnect"));
  ASSERT_TRUE(wait_for_log("bluetooth change to BT_DISCONNECT", 5s)) << daemon_log();
}

// The phone pairs the host as the app does: "bind" under the default key,
// then the sub-device list, the home and the Wi-Fi under the key the host
// gave. The host joins the access point through the board's supplicant,
// tells the phone ("bleinfo" with "wificon" 1) and completes pairing a
// little later: advertising stops.
TEST_F(BleLink, PhoneProvisionsTheHostEndToEnd) {
  start();
  if (HasFatalFailure()) return;
  tavo_test::write_all(board("/sim/wifi/ap_ssid"), "home net");
  tavo_test::write_all(board("/sim/wifi/ap_psk"), "pa'ss$x `y`");
  ASSERT_TRUE(phone_->control(R"(provision {"ssid":"home net","psw":"pa'ss$x `y`","homeId":42,)"
                              R"("GnetID":3,"GnetKey":"GnK12345","host":"dis.example"})"));
  ASSERT_EQ(key_sim::press(root(), 7), 0);
  for (auto end = std::chrono::steady_clock::now() + 90s;
       phone_->output().find("provision done") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    advance_board_clock(2);
    std::this_thread::sleep_for(100ms);
  }
  const std::string out = phone_->output();
  ASSERT_NE(out.find("provision done wificon 1"), std::string::npos) << out << daemon_log();
  // Every step got its answer, in order.
  std::size_t at = 0;
  for (const char* answer : {"decrypted {\"t\":\"blekey\"", "decrypted {\"t\":\"subBList\"",
                             "decrypted {\"t\":\"homeBindOk\",\"homeMac\":\"001AB60400000042\"",
                             "decrypted {\"t\":\"GnetOK\",\"GNetID\":3", "decrypted {\"t\":\"bleinfo\""}) {
    at = out.find(answer, at);
    ASSERT_NE(at, std::string::npos) << answer << "\n" << out;
  }
  EXPECT_NE(tavo_test::read_all(board("/sim/commands.log")).find("wpa_cli -i wlan0 set_network 0 ssid \"home net\""),
            std::string::npos);
  // Pairing completes and advertising stays off.
  ASSERT_TRUE(wait_for_log("bluetooth change to BT_TOIDLE", 20s)) << daemon_log();
  const std::string after_pairing = phone_->output();
  EXPECT_LT(after_pairing.rfind("cmd 200a 01"), after_pairing.rfind("cmd 200a 00")) << after_pairing;
}

// A join that never completes is told to the phone once, after the minute
// of checks, however long the host stays up after that.
TEST_F(BleLink, JoinThatNeverCompletesIsToldOnce) {
  start();
  if (HasFatalFailure()) return;
  tavo_test::write_all(board("/sim/wifi/ap_ssid"), "home net");
  tavo_test::write_all(board("/sim/wifi/ap_psk"), "the right one");
  ASSERT_TRUE(phone_->control("provision home net wrong-one"));
  ASSERT_EQ(key_sim::press(root(), 7), 0);
  ASSERT_TRUE(phone_->wait_for("decrypted {\"t\":\"GnetOK\"", 60s)) << phone_->output() << daemon_log();

  // One board second at a time, each time until the supplicant is asked
  // again (the checks sleep on the board clock).
  auto state_queries = [&] {
    const std::string log = tavo_test::read_all(board("/sim/commands.log"));
    std::size_t n = 0;
    for (std::size_t at = log.find("wpa_cli -i wlan0 status"); at != std::string::npos;
         at = log.find("wpa_cli -i wlan0 status", at + 1)) {
      ++n;
    }
    return n;
  };
  auto bleinfo_count = [&] {
    const std::string out = phone_->output();
    std::size_t n = 0;
    for (std::size_t at = out.find("decrypted {\"t\":\"bleinfo\""); at != std::string::npos;
         at = out.find("decrypted {\"t\":\"bleinfo\"", at + 1)) {
      ++n;
    }
    return n;
  };
  int told_at = -1;
  for (int second = 1; second <= 90 && told_at < 0; ++second) {
    const std::size_t before = state_queries();
    advance_board_clock(1);
    for (auto end = std::chrono::steady_clock::now() + 3s; state_queries() == before && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    if (phone_->wait_for("decrypted {\"t\":\"bleinfo\"", 50ms)) told_at = second;
  }
  ASSERT_TRUE(phone_->wait_for("provision done", 5s)) << phone_->output() << daemon_log();
  for (int i = 0; i < 6; ++i) {  // another minute and more
    advance_board_clock(15);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(told_at, 50) << "told before the minute of checks was up";
  EXPECT_NE(phone_->output().find("provision done wificon -1"), std::string::npos) << phone_->output();
  EXPECT_EQ(bleinfo_count(), 1u) << phone_->output();
  EXPECT_NE(daemon_log().find("wifi connect  time-out!"), std::string::npos);
}

}  // namespace
