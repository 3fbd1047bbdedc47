// The lighting module's reply cutter on arbitrary byte streams split at
// arbitrary points. The first input byte picks the read size (1 to 256
// bytes; a larger read is cut the same way), the rest is the stream. Every
// reply dispatched must be a slice of its read that starts at an "AT+"
// marker, holds no other marker after it, and fits the 100-byte reply
// buffer; the handlers of the table run on each (short replies included) and
// must not read past it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/tavo_log.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"

namespace {

const uint8_t* g_read = nullptr;
int g_read_len = 0;

int check_reply(const uint8_t* d, int len) {
  if (len < 3 || len > FASTCON_REPLY_SIZE || memcmp(d, "AT+", 3) != 0) __builtin_trap();
  for (int i = 1; i + 3 <= len; i++) {
    if (memcmp(d + i, "AT+", 3) == 0) __builtin_trap();
  }
  // A copy of bytes that were read, nothing made up.
  bool found = false;
  for (int i = 0; i + len <= g_read_len && !found; i++) found = memcmp(g_read + i, d, len) == 0;
  if (!found) __builtin_trap();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    fastcon_debug_set(0);
    fastcon_uart_fd = -1;  // an acknowledgement's follow-up frame goes nowhere
    for (const char* name : {"AT+PAIRSUCC", "AT+MDATA", "AT+SCENE"}) fastcon_recv_handler_set(name, check_reply);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const int chunk = 1 + data[0];
  const uint8_t* p = data + 1;
  int left = static_cast<int>(size - 1);
  while (left > 0) {
    const int n = left < chunk ? left : chunk;
    g_read = p;
    g_read_len = n;
    fastcon_uart_data_check(p, n);
    p += n;
    left -= n;
  }
  fastcon_main_reset();  // the acknowledgements' follow-ups do not pile up
  return 0;
}
