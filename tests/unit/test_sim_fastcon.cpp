// The simulated lighting module as the host meets it: the tavo_fastcon
// program on a board root, reached through the pseudo-terminal it links at
// "/dev/ttyS5", fed literal AT frames. The mesh payloads are written out by
// hand from the packet format documented beside the packet library; their
// checks were worked out with zlib's crc32 over key and payload.
#include <gtest/gtest.h>

#ifdef TAVO_FASTCON_BIN

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "tavo_sim_fastcon.h"

namespace {

using std::string_literals::operator""s;

class SimFastcon : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo_simfc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    sim_ = std::make_unique<tavo_sim::FastconSimProcess>(
        TAVO_FASTCON_BIN, root_,
        std::vector<std::string>{"--mac", "112233445566", "--lamp", "18", "--lamp", "300:70315", "--gap", "20"});
    ASSERT_TRUE(sim_->start()) << sim_->output();
    fd_ = open(sim_->port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    sim_.reset();
    if (HasFailure()) {
      std::fprintf(stderr, "module root kept at %s\n", root_.c_str());
    } else {
      std::string cmd = "rm -rf '" + root_ + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }

  // Writes one frame and reads until `want` bytes came back (or 5 s passed).
  std::string exchange(const std::string& frame, std::size_t want) {
    EXPECT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::string root_;
  std::unique_ptr<tavo_sim::FastconSimProcess> sim_;
  int fd_ = -1;
};

const std::string kSetKey = "AT+SETINFO\x06\x01\x02\x03\x04\x01\x00"s;
const std::string kMonitor = "AT+MONITOR 3";

// Every fixed frame of the host gets its acknowledgement at the length the
// host accepts; AT+TYPE is followed by the module's MAC at offset 10.
TEST_F(SimFastcon, FixedFramesAnsweredAtTheLengthsTheHostAccepts) {
  struct {
    std::string frame;
    std::string reply;
  } rows[] = {
      {"AT+TYPE\x2F\xAD\x2F\xAD"s, "AT+ACKTYPE"s + "AT+RSPC\x01\x00\x06\x11\x22\x33\x44\x55\x66"s},
      {kSetKey, "AT+ACKSET"},
      {"AT+SETINFO\x06\x41\x54\x2B\x04\x01\x00"s, "AT+ACKSET"},  // a key holding "AT+"
      {"AT+PAIRSTART\x20\x37"s, "AT+ACKSTART"},
      {"AT+PAIRSAVE", "AT+ACKSAVE"},
      {"AT+PAIRSTOP", "AT+ACKSTOP\x00"s},
      {kMonitor, "AT+ACKMON"},
      {"AT+BYPASS\x00\x40\x01\x00\x40\x01"s, "AT+ACKBYP"},  // nobody at 0x40
      {"AT+CTRL\x05\x02\x40\x80\x01\x03"s, "AT+ACKCTRL"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(exchange(r.frame, r.reply.size()), r.reply) << r.frame;
  }
  // A type request with other bytes is refused: the next frame's answer
  // is the first thing back.
  EXPECT_EQ(exchange("AT+TYPE\x2F\xAD\x2F\xAE"s, 0), "");
  EXPECT_EQ(exchange(kMonitor, 9), "AT+ACKMON");
  EXPECT_NE(sim_->output().find("refused: AT+TYPE"), std::string::npos);
}

// A device answers an AT+IHG payload only under the key last given in
// AT+SETINFO, with an AT+MDATA record of its own address (byte 13, byte 9
// 0xC1 for an address above 255, report type and state at 15 and 16).
TEST_F(SimFastcon, MeshObeysOnlyTheLastKeyAndReportsItsOwnAddress) {
  ASSERT_EQ(exchange(kSetKey, 9), "AT+ACKSET");
  // The library's documented example: backlight of 0x12 to 0x64 under
  // 01 02 03 04.
  const std::string backlight = "AT+IHG\x07\x02\x12\x64\x8F\xBE\x99\xBA"s;
  std::string got = exchange(backlight, 9 + 22);
  ASSERT_EQ(got.size(), 9u + 22u) << got;
  EXPECT_EQ(got.substr(0, 9), "AT+ACKIHG");
  std::string md = got.substr(9);
  EXPECT_EQ(md.substr(0, 8), "AT+MDATA");
  EXPECT_EQ(static_cast<uint8_t>(md[9]), 0xC0);
  EXPECT_EQ(static_cast<uint8_t>(md[13]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(md[15]), 0x60);

  // device_control, extended address 300 (01 2C), command 80: on.
  got = exchange("AT+IHG\x09\x81\x01\x2C\x01\x80\xE8\xE0\xAC\xB9"s, 9 + 22);
  ASSERT_EQ(got.size(), 9u + 22u) << got;
  md = got.substr(9);
  EXPECT_EQ(static_cast<uint8_t>(md[9]), 0xC1);
  EXPECT_EQ(static_cast<uint8_t>(md[12]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(md[13]), 0x2C);
  EXPECT_EQ(static_cast<uint8_t>(md[16]), 0x80);

  // The same backlight checked under 09 02 03 04: acknowledged by the
  // module, answered by no device. Replies keep their order, so the monitor
  // answer right after the acknowledgement shows that no record came.
  const std::string other_key = "AT+IHG\x07\x02\x12\x64\xBC\x51\xD7\xDD"s;
  EXPECT_EQ(exchange(other_key, 9), "AT+ACKIHG");
  EXPECT_EQ(exchange(kMonitor, 9), "AT+ACKMON");
  EXPECT_NE(sim_->output().find("IHG ignored: not under key 01 02 03 04"), std::string::npos);

  // Given that key, the module's devices obey it, and no longer the old one.
  ASSERT_EQ(exchange("AT+SETINFO\x06\x09\x02\x03\x04\x01\x00"s, 9), "AT+ACKSET");
  EXPECT_EQ(exchange(other_key, 9 + 22).size(), 9u + 22u);
  EXPECT_EQ(exchange(backlight, 9), "AT+ACKIHG");
  EXPECT_EQ(exchange(kMonitor, 9), "AT+ACKMON");
}

// The control FIFO's knobs: a dropped device stays quiet, noise comes before
// a reply, a silent module answers nothing.
TEST_F(SimFastcon, KnobsDropNoiseSilence) {
  ASSERT_EQ(exchange(kSetKey, 9), "AT+ACKSET");
  const std::string query = "AT+BYPASS\x00\x40\x01\x00\x12\x01"s;  // status of 0x12
  EXPECT_EQ(exchange(query, 9 + 22).size(), 9u + 22u);

  std::size_t from = sim_->output().size();
  ASSERT_TRUE(sim_->control("drop 18"));
  ASSERT_TRUE(sim_->wait_for("ctl drop 18", std::chrono::seconds(5), from));
  EXPECT_EQ(exchange(query, 9), "AT+ACKBYP");
  EXPECT_EQ(exchange(kMonitor, 9), "AT+ACKMON");

  ASSERT_TRUE(sim_->control("noise on"));
  ASSERT_TRUE(sim_->wait_for("ctl noise on", std::chrono::seconds(5), from));
  EXPECT_EQ(exchange(kMonitor, 14), "\x00\x55\xAA\x13\xFE"s + "AT+ACKMON");

  ASSERT_TRUE(sim_->control("silent on"));
  ASSERT_TRUE(sim_->wait_for("ctl silent on", std::chrono::seconds(5), from));
  EXPECT_EQ(exchange(kMonitor, 0), "");
  EXPECT_TRUE(sim_->wait_for("silent: AT+ACKMON not sent", std::chrono::seconds(5), from));
}

}  // namespace

#endif  // TAVO_FASTCON_BIN
