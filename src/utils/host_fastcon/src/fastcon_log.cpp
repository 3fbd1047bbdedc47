// The lighting subsystem's log mask and its file (see fastcon_log.h).
#include "utils/host_fastcon/src/fastcon_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/tavo_thread.h"
#include "platform/tavo_board.h"

// Error lines on from the start; the file turns the rest on.
debug_t debug = {1};

// Reads through atomic_ref with relaxed order, so the log thread's store never races readers on
// other threads. Returns a copy of the mask.
debug_t fastcon_debug() {
  debug_t d;
  d.value = std::atomic_ref<uint8_t>(debug.value).load(std::memory_order_relaxed);
  return d;
}

void fastcon_debug_set(uint8_t value) {
  std::atomic_ref<uint8_t>(debug.value).store(value, std::memory_order_relaxed);
}

// Does nothing unless the hex bit is set. Each byte becomes two hex digits and a space, and the
// 4-byte buffer fits "ff " plus its terminator.
void fastcon_hex_dump(const char* title, const uint8_t* data, int len) {
  if (!fastcon_debug().bits.hex) return;
  std::string line(title);
  char b[4];
  for (int i = 0; i < len; i++) {
    snprintf(b, sizeof b, "%02x ", data[i]);
    line += b;
  }
  tavo_log_write(true, "%s\n\r", line.c_str());
}

// Creates the file when absent and reads up to 31 characters. atoi turns text that is not numeric
// into 0, clearing every bit, and only the low 8 bits are kept (257 gives 1). Truncating
// afterwards applies each written level once.
void fastcon_log_check() {
  const std::string path = tavo_path(FASTCON_LOG_CONFIG);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  if (n > 0) {
    const int level = atoi(buf);
    fastcon_debug_set(static_cast<uint8_t>(level));
    tavo_log_write(true, "[FASCTON_LOG]level :%d\n", level);
    if (ftruncate(fd, 0) != 0) {
    }
  }
  close(fd);
}

// Checks at once, then every FASTCON_LOG_PERIOD_S seconds until the group's pause reports a stop.
void* fastcon_log_cb(void* arg) {
  auto* group = static_cast<tavo_thread_group*>(arg);
  do {
    fastcon_log_check();
  } while (group->pause(FASTCON_LOG_PERIOD_S * 1000));
  return nullptr;
}
