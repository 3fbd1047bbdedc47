// The module's serial port: settings accepted and refused, and the raw,
// non-blocking port a pseudo-terminal linked at the board path becomes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/tavo_uart.h"
#include "tavo_test_support.h"

namespace {

int g_sleeps = 0;
void count_sleep(unsigned) { g_sleeps++; }

class UartPty : public testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/dev");
    tavo_sleep_set_hook(count_sleep);
    g_sleeps = 0;
    NewPty();
  }
  void TearDown() override {
    tavo_sleep_set_hook(nullptr);
    ClosePty();
  }
  // A fresh pseudo-terminal at the board's "/dev/ttyS5".
  void NewPty() {
    ClosePty();
    ASSERT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
    const std::string link = root_.path() + "/dev/ttyS5";
    unlink(link.c_str());
    ASSERT_EQ(symlink(name_, link.c_str()), 0);
  }
  void ClosePty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
  }
  tavo_test::TempRoot root_;
  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
};

TEST_F(UartPty, SettingsAcceptedAndRefused) {
  struct Case {
    int speed, databits, stopbits;
    char parity;
    bool ok;
  };
  const Case cases[] = {
      {38400, 8, 1, 'N', true}, {19200, 8, 1, 'n', true}, {9600, 7, 2, 'O', true}, {4800, 8, 1, 'o', true},
      {2400, 8, 1, 'E', true},  {1200, 7, 1, 'e', true},  {300, 8, 2, 'S', true},  {38400, 8, 1, 's', true},
      {115200, 8, 1, 'N', false}, {0, 8, 1, 'N', false},  {57600, 8, 1, 'N', false}, {38400, 6, 1, 'N', false},
      {38400, 9, 1, 'N', false},  {38400, 8, 0, 'N', false}, {38400, 8, 3, 'N', false}, {38400, 8, 1, 'X', false},
      {38400, 8, 1, '\0', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " " << c.databits << c.parity << c.stopbits);
    g_sleeps = 0;
    NewPty();
    const int fd = uart_open("/dev/ttyS5", c.speed, c.databits, c.stopbits, c.parity);
    if (!c.ok) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(g_sleeps, 1);  // the board's pause after a refused setting
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_sleeps, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is
    // told; the speed and the raw settings it keeps.
    EXPECT_EQ(cfgetospeed(&t), cfgetispeed(&t));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    const int fl = fcntl(fd, F_GETFL);
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    close(fd);
  }
}

TEST_F(UartPty, RawBytesBothWaysAndTheRootedPath) {
  const int fd = uart_open("/dev/ttyS5", 38400, 8, 1, 'N');
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B38400));
  // Nothing waiting: a read returns at once instead of blocking.
  unsigned char buf[32];
  EXPECT_LE(read(fd, buf, sizeof buf), 0);
  // Bytes a cooked terminal would change (CR, ^C, ^S) arrive unchanged.
  const unsigned char out[] = {'A', 'T', '+', '\r', 0x03, 0x13, '\n', 0xff};
  ASSERT_EQ(write(fd, out, sizeof out), static_cast<ssize_t>(sizeof out));
  ssize_t got = 0;
  for (int i = 0; i < 200 && got < static_cast<ssize_t>(sizeof out); i++) {
    const ssize_t n = read(master_, buf + got, sizeof buf - got);
    if (n > 0) got += n;
    else usleep(10000);
  }
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), std::string(reinterpret_cast<const char*>(out), sizeof out));
  close(fd);
  // A board path that is not there is refused without a pause.
  EXPECT_EQ(uart_open("/dev/ttyS9", 38400, 8, 1, 'N'), -1);
  EXPECT_EQ(g_sleeps, 0);
}

}  // namespace
