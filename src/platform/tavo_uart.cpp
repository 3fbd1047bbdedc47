// Serial ports of the board (see tavo_uart.h). The module link's uart_open
// keeps the board's accepted settings and failure texts; the H4 port of the
// Bluetooth controller needs a speed and flow control uart_open does not offer.
#include "platform/tavo_uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/tavo_board.h"

namespace {

// Maps the module link's speeds to termios codes; B0 marks any other value, so a speed such as
// 115200 makes uart_speed_set fail here and is accepted only by h4_speed_code.
speed_t speed_code(int speed) {
  switch (speed) {
    case 38400: return B38400;
    case 19200: return B19200;
    case 9600: return B9600;
    case 4800: return B4800;
    case 2400: return B2400;
    case 1200: return B1200;
    case 300: return B300;
    default: return B0;
  }
}

// No canonical input, echo, signals, input translation, output processing or
// flow control; a read returns what is there (VMIN 0, VTIME 0).
void make_raw(termios* t) {
  t->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | INPCK);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t->c_cflag |= CLOCAL | CREAD;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
}

// Prints the failure text, closes the descriptor, waits one board second through tavo_sleep
// (shortened by TAVO_SLEEP_SCALE or replaced by a test hook) and returns -1, so uart_open can
// return its result directly.
int fail_open(int fd, const char* text) {
  printf("%s", text);
  close(fd);
  tavo_sleep(1);
  return -1;
}

speed_t h4_speed_code(int baud) {
  switch (baud) {
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    default: return B0;
  }
}

}  // namespace

int uart_speed_set(int fd, int speed) {
  const speed_t code = speed_code(speed);
  termios t{};
  // An unsupported speed is rejected before the port's settings are read or changed.
  if (code == B0 || tcgetattr(fd, &t) != 0) return -1;
  // Both queues are flushed before and after the change, so bytes queued around the switch are
  // dropped.
  tcflush(fd, TCIOFLUSH);
  if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return -1;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  tcflush(fd, TCIOFLUSH);
  return 0;
}

int uart_parity_set(int fd, int databits, int stopbits, char parity) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  // CSIZE is a multi-bit field, so it is cleared before CS7 or CS8 is set.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (databits) {
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default:
      printf("Unsupported data size.\n");
      return -1;
  }
  switch (parity) {
    case 'n':
    case 'N':
      t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
      t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
      break;
    case 'o':
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= INPCK;
      break;
    case 'e':
    case 'E':
      t.c_cflag |= PARENB;
      t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      t.c_iflag |= INPCK;
      break;
    case 's':
    // CSTOPB cleared here is set again by the stop-bit switch below when stopbits is 2, so 'S'
    // with 2 stop bits still ends with two.
    case 'S':
      // Space parity as the module's framing has it: no parity bit sent.
      t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
      break;
    default:
      printf("Unsupported parity.\n");
      return -1;
  }
  switch (stopbits) {
    case 1: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case 2: t.c_cflag |= CSTOPB; break;
    default:
      printf("Unsupported stopbits.\n");
      return -1;
  }
  // make_raw clears INPCK, so the parity check chosen for 'O' or 'E' is remembered and put back
  // afterwards; 'N' and 'S' leave it off.
  const bool keep_inpck = (t.c_iflag & INPCK) != 0;
  make_raw(&t);
  if (keep_inpck) t.c_iflag |= INPCK;
  // Only unread input is discarded before the new settings apply; pending output is kept.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  return 0;
}

int uart_open(const char* path, int speed, int databits, int stopbits, char parity) {
  const std::string real = tavo_path(path);
  const int fd = open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror(real.c_str());
    return -1;
  }
  // Speed is set before framing; either failure goes through fail_open, while a failed open only
  // prints the rooted path's error, without the sleep.
  if (uart_speed_set(fd, speed) != 0) return fail_open(fd, "set uart_speed_set faield \n");
  if (uart_parity_set(fd, databits, stopbits, parity) != 0) return fail_open(fd, "set uart_parity_set faield \n");
  return fd;
}

int tavo_uart_open_h4(const char* path, int baud, bool flow_control) {
  const std::string real = tavo_path(path);
  const int fd = open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8;
  make_raw(&t);
  // make_raw clears CRTSCTS, so hardware flow control is set only after it.
  if (flow_control) t.c_cflag |= CRTSCTS;
  // Framing is applied first, then the speed call re-reads the settings; a failure of either
  // closes the descriptor.
  if (tcsetattr(fd, TCSANOW, &t) != 0 || tavo_uart_h4_speed_set(fd, baud) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Unlike uart_speed_set, neither queue is flushed.
int tavo_uart_h4_speed_set(int fd, int baud) {
  const speed_t code = h4_speed_code(baud);
  termios t{};
  if (code == B0 || tcgetattr(fd, &t) != 0) return -1;
  if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return -1;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}
