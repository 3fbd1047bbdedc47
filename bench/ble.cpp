// The Bluetooth host layer's own cost, in process: ATT Write Requests of 100
// bytes arriving as H4 ACL packets cut at 27 bytes (as a small controller
// delivers them), answered and handed to the write callback; then 120-byte
// notifications cut into ACL packets, the controller returning each buffer at
// once. The link itself (a 30 ms connection interval) is far slower: these
// figures say how little of a core the layer takes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/tavo_log.h"
#include "utils/wireless/hci/tavo_hci.h"

namespace {

const uint8_t kDb[] = {0x01,
                       0x0a, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x28, 0x00, 0x18,
                       0x0d, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03, 0x28, 0x18, 0x03, 0x00, 0x04, 0xfd,
                       0x08, 0x00, 0x18, 0x01, 0x03, 0x00, 0x04, 0xfd,
                       0x08, 0x00, 0x0e, 0x01, 0x04, 0x00, 0x02, 0x29,
                       0x00, 0x00};
long g_writes = 0;

int on_write(uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t*, uint16_t) {
  ++g_writes;
  return 0;
}

void feed(const std::vector<uint8_t>& b) { tavo_hci_feed(b.data(), b.size()); }

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_hci_reset();
  tavo_hci_open_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  tavo_att_server_init(kDb, nullptr, on_write);
  tavo_hci_power_on();
  feed({0x04, 0x0e, 0x04, 0x0a, 0x03, 0x0c, 0x00});
  feed({0x04, 0x0e, 0x07, 0x01, 0x02, 0x20, 0x00, 0x1b, 0x00, 0x08});
  feed({0x04, 0x3e, 0x13, 0x01, 0x00, 0x40, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0x18, 0, 0, 0, 0xf4, 0x01, 0x00});
  feed({0x02, 0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02, 0xf7, 0x00});
  feed({0x02, 0x40, 0x20, 0x09, 0x00, 0x05, 0x00, 0x04, 0x00, 0x12, 0x04, 0x00, 0x01, 0x00});
  const std::vector<uint8_t> nocp = {0x04, 0x13, 0x05, 0x01, 0x40, 0x00, 0x08, 0x00};
  feed(nocp);

  // One Write Request of 100 bytes on handle 3, as an L2CAP frame of 107
  // bytes in four ACL packets.
  std::vector<uint8_t> frame = {103, 0x00, 0x04, 0x00, 0x12, 0x03, 0x00};
  frame.resize(107, 'x');
  std::vector<uint8_t> stream;
  for (std::size_t off = 0; off < frame.size(); off += 27) {
    const std::size_t k = frame.size() - off < 27 ? frame.size() - off : 27;
    stream.insert(stream.end(), {0x02, 0x40, static_cast<uint8_t>(off == 0 ? 0x20 : 0x10), static_cast<uint8_t>(k), 0});
    stream.insert(stream.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + k));
  }
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    feed(stream);
    feed(nocp);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("writes: %ld of 100 bytes in %.3f s: %.0f/s (%.2f us each)\n", g_writes, s, n / s, 1e6 * s / n);

  const std::vector<uint8_t> text(120, 'y');
  t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    tavo_att_notify(0x40, 3, text.data(), text.size());
    feed(nocp);
  }
  s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("notifications: %ld of 120 bytes in %.3f s: %.0f/s (%.2f us each)\n", n, s, n / s, 1e6 * s / n);
  return 0;
}
