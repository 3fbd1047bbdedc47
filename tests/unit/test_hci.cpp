// Our HCI host layer against a hand-played controller on a socket pair: what
// it writes is compared with literal H4 packets (HCI and ATT layouts), and
// what the controller says is written out by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/wireless/hci/tavo_hci.h"

namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string h;
  for (char c : hex)
    if (c != ' ') h += c;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A tiny database: GAP service (1), a notify characteristic (2-3) with its
// CCCD (4), a readable static value of 30 bytes (5-6).
const std::vector<uint8_t> kDb = bytes(
    "01"
    "0a00 0200 0100 0028 0018"
    "0d00 0200 0200 0328 10 0300 04fd"
    "0800 1001 0300 04fd"
    "0800 0e01 0400 0229"
    "0d00 0200 0500 0328 02 0600 05fd"
    "2600 0200 0600 05fd 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
    "0000");

int g_state = -1;
int g_cccd_writes = 0;

int on_write(uint16_t, uint16_t handle, uint16_t, uint16_t, const uint8_t*, uint16_t) {
  if (handle == 4) ++g_cccd_writes;
  return 0;
}

class Hci : public testing::Test {
 protected:
  void SetUp() override {
    tavo_hci_reset();
    g_state = -1;
    g_cccd_writes = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
    ASSERT_EQ(tavo_hci_open_fd(sv_[0]), 0);
    ASSERT_EQ(tavo_att_server_init(kDb.data(), nullptr, on_write), 0);
    tavo_hci_state_handler_add([](int s) { g_state = s; });
  }
  void TearDown() override {
    tavo_hci_reset();
    close(sv_[0]);
    close(sv_[1]);
  }

  // What the host wrote since the last call.
  std::string written() {
    uint8_t buf[4096];
    std::string out;
    for (;;) {
      const ssize_t n = read(sv_[1], buf, sizeof buf);
      if (n <= 0) break;
      out += (out.empty() ? "" : " ") + hex(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void from_controller(const std::string& h) {
    const std::vector<uint8_t> b = bytes(h);
    tavo_hci_feed(b.data(), b.size());
  }
  // Start-up with 27-byte LE buffers, two of them, and the phone connected
  // on handle 0x0040.
  void up_and_connected() {
    ASSERT_EQ(tavo_hci_power_on(), 0);
    from_controller("04 0e 04 0a 03 0c 00");  // Reset done, ten command credits
    from_controller("04 0e 07 01 02 20 00 1b 00 02");
    ASSERT_EQ(g_state, TAVO_HCI_STATE_WORKING);
    from_controller("04 3e 13 01 00 40 00 01 00 66 55 44 33 22 11 18 00 00 00 f4 01 00");
    written();
  }

  int sv_[2] = {-1, -1};
};

TEST_F(Hci, CommandsWaitForTheControllersCredits) {
  ASSERT_EQ(tavo_hci_power_on(), 0);
  // One credit at start: Reset alone.
  EXPECT_EQ(written(), "01 03 0c 00");
  from_controller("04 0e 04 01 03 0c 00");
  EXPECT_EQ(written(), "01 01 0c 08 90 80 00 00 00 00 00 20");
  // Noise between packets and an ACL header no controller sends are passed over.
  from_controller("ff 00 02 40 20 ff ff 04 0e 04 01 01 0c 00");
  EXPECT_EQ(written(), "01 01 20 08 05 00 00 00 00 00 00 00");
  // A Command Status grants credits too.
  from_controller("04 0f 04 00 02 01 20");
  EXPECT_EQ(written(), "01 09 fc 00 01 14 0c 00");
  EXPECT_NE(g_state, TAVO_HCI_STATE_WORKING);
}

TEST_F(Hci, AttOverAclWithFlowControlAndPairingRefused) {
  up_and_connected();
  // MTU exchange in a start and a continuation fragment.
  from_controller("02 40 20 05 00 03 00 04 00 02");
  from_controller("02 40 10 02 00 f7 00");
  EXPECT_EQ(written(), "02 40 00 07 00 03 00 04 00 03 f7 00");
  EXPECT_EQ(tavo_att_mtu(0x40), 247);

  // No notification before the phone enables them.
  const std::string text(100, 'x');
  EXPECT_EQ(tavo_att_notify(0x40, 3, reinterpret_cast<const uint8_t*>(text.data()), text.size()), -1);
  from_controller("02 40 20 09 00 05 00 04 00 12 04 00 01 00");
  EXPECT_EQ(written(), "02 40 00 05 00 01 00 04 00 13");
  EXPECT_EQ(g_cccd_writes, 1);
  // The two responses took both buffers; the controller frees them.
  from_controller("04 13 05 01 40 00 02 00");

  // 107 bytes of L2CAP frame in 27-byte packets, two at a time.
  ASSERT_EQ(tavo_att_notify(0x40, 3, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
  const std::string first = written();
  EXPECT_EQ(first.substr(0, 26), "02 40 00 1b 00 67 00 04 00");
  EXPECT_EQ(first.find("02 40 10 1b 00", 50), 32 * 3u);
  EXPECT_EQ(first.size(), (5 + 27) * 2 * 3u - 1);
  from_controller("04 13 05 01 40 00 02 00");
  const std::string rest = written();
  EXPECT_EQ(rest.substr(0, 14), "02 40 10 1b 00");
  EXPECT_EQ(rest.find("02 40 10 1a 00"), 32 * 3u);

  // Pairing Request: Pairing Failed, Pairing Not Supported; the link stays.
  from_controller("04 13 05 01 40 00 02 00");
  from_controller("02 40 20 0b 00 07 00 06 00 01 03 00 09 10 07 07");
  EXPECT_EQ(written(), "02 40 00 06 00 02 00 06 00 05 05");
  from_controller("02 40 20 07 00 03 00 04 00 0a 06 00");
  EXPECT_EQ(written().substr(0, 20), "02 40 00 1b 00 1f 00");

  // Gone: nothing more is sent, and the next link starts with the default MTU.
  from_controller("04 05 04 00 40 00 13");
  EXPECT_EQ(tavo_att_notify(0x40, 3, reinterpret_cast<const uint8_t*>(text.data()), text.size()), -1);
  EXPECT_EQ(tavo_att_mtu(0x40), ATT_DEFAULT_MTU);
}

TEST_F(Hci, AttRequestsAnsweredOrRefused) {
  struct Case {
    const char* request;
    const char* response;  // "" for none
  } cases[] = {
      {"02 0a 00", "03 f7 00"},            // a client MTU below 23 counts as 23
      {"02 0a", "01 02 00 00 04"},         // short: invalid PDU
      {"0a 06 00", "0b 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15"},
      {"0c 06 00 16 00", "0d 16 17 18 19 1a 1b 1c 1d"},
      {"0c 06 00 1e 00", "0d"},            // at the end: empty
      {"0c 06 00 1f 00", "01 0c 06 00 07"},  // past it: invalid offset
      {"0a 00 00", "01 0a 00 00 01"},
      {"0a 03 00", "01 0a 03 00 02"},      // notify only: not readable
      {"10 01 00 ff ff 03 28", "01 10 01 00 10"},  // not a group type
      {"10 05 00 01 00 00 28", "01 10 05 00 01"},  // start after end
      {"08 00 00 ff ff 03 28", "01 08 00 00 01"},  // handle 0
      {"08 01 00 ff ff 03 28", "09 07 02 00 10 03 00 04 fd 05 00 02 06 00 05 fd"},
      {"04 03 00 04 00", "05 01 03 00 04 fd 04 00 02 29"},
      {"06 01 00 ff ff 00 28 00 18", "07 01 00 06 00"},
      {"12 06 00 41", "01 12 06 00 03"},   // static value: not writable
      {"52 06 00 41", ""},                 // a refused command gets no answer
      {"16 04 00 00 00 01", "01 16 00 00 06"},  // prepared writes: not supported
      {"1e", ""},
  };
  uint8_t rsp[TAVO_ATT_SERVER_MTU];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<uint8_t> req = bytes(c.request);
    const std::size_t n = tavo_att_handle_pdu(0x40, req.data(), req.size(), rsp, sizeof rsp);
    EXPECT_EQ(hex(rsp, n), c.response);
  }
}

}  // namespace
