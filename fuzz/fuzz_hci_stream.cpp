// Our HCI host layer on arbitrary controller byte streams (H4 events and
// ACL data) cut into reads at arbitrary points: the first input byte picks
// the read size (1 to 64 bytes), the rest is the stream. Whatever it says,
// the layer must not read past a packet, grow without bound or trip a
// sanitizer; what it answers goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/tavo_log.h"
#include "utils/wireless/hci/tavo_hci.h"

namespace {

// A service (1), a notify characteristic (2-3) with its CCCD (4), a
// writable value (5-6).
const uint8_t kDb[] = {0x01,
                       0x0a, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x28, 0x00, 0x18,
                       0x0d, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03, 0x28, 0x10, 0x03, 0x00, 0x04, 0xfd,
                       0x08, 0x00, 0x10, 0x01, 0x03, 0x00, 0x04, 0xfd,
                       0x08, 0x00, 0x0e, 0x01, 0x04, 0x00, 0x02, 0x29,
                       0x0d, 0x00, 0x02, 0x00, 0x05, 0x00, 0x03, 0x28, 0x0c, 0x06, 0x00, 0x03, 0xfd,
                       0x08, 0x00, 0x0c, 0x01, 0x06, 0x00, 0x03, 0xfd,
                       0x00, 0x00};

int g_sink = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    g_sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  tavo_hci_reset();
  tavo_hci_open_fd(g_sink);
  tavo_att_server_init(kDb, nullptr, nullptr);
  tavo_hci_power_on();
  const std::size_t step = 1 + data[0] % 64;
  for (std::size_t off = 1; off < size; off += step) {
    const std::size_t n = size - off < step ? size - off : step;
    // A copy of just this read, so a read past it is seen.
    std::vector<uint8_t> chunk(data + off, data + off + n);
    tavo_hci_feed(chunk.data(), chunk.size());
  }
  const uint8_t text[100] = {0};
  tavo_att_notify(0x40, 3, text, sizeof text);
  return 0;
}
