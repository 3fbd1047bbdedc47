#include "platform/tavo_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tavo_board.h"

namespace {

// Little-endian fields of the record after the 16-byte timeval.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t i32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  int32_t out = 0;
  memcpy(&out, &v, sizeof out);
  return out;
}

}  // namespace

int tavo_input_open(const char* board_path) {
  if (board_path == nullptr) return -1;
  const std::string real = tavo_path(board_path);
  struct stat st{};
  const bool fifo = stat(real.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  return open(real.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

int tavo_input_read(int fd, tavo_input_event_t* event) {
  if (fd < 0 || event == nullptr) return -1;
  uint8_t record[TAVO_INPUT_EVENT_SIZE];
  std::size_t got = 0;
  while (got < sizeof record) {
    const ssize_t n = read(fd, record + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return got == 0 ? 0 : -1;
    // The kernel hands out whole records; a pipe may split one only when
    // its writer did, so the rest is waited for rather than taken as short.
    got += static_cast<std::size_t>(n);
  }
  tavo_input_decode(record, event);
  return 1;
}

void tavo_input_decode(const uint8_t record[TAVO_INPUT_EVENT_SIZE], tavo_input_event_t* event) {
  event->type = u16(record + 16);
  event->code = u16(record + 18);
  event->value = i32(record + 20);
}
