// The simulators' serial port (see the header).
#include "tavo_sim_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace tavo_sim {

int pty_open_raw(std::string* slave_path, int* slave_fd) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  // grantpt and unlockpt must succeed before the slave can be opened; any failure from here on
  // returns -1.
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  const char* name = ptsname(fd);
  if (name == nullptr) return -1;
  *slave_path = name;
  *slave_fd = open(name, O_RDWR | O_NOCTTY);
  if (*slave_fd < 0) return -1;
  termios t{};
  if (tcgetattr(*slave_fd, &t) != 0) return -1;
  // Raw mode on the slave turns off echo and line editing, so bytes pass through unchanged.
  cfmakeraw(&t);
  if (tcsetattr(*slave_fd, TCSANOW, &t) != 0) return -1;
  // Only the master becomes non-blocking; the slave descriptor stays blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace tavo_sim
