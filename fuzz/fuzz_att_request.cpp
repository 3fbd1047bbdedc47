// The ATT server on arbitrary request PDUs, one after another (the input is
// cut into PDUs by a length byte before each). Every response must fit the
// MTU in force and carry a response or error opcode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/tavo_log.h"
#include "utils/wireless/hci/tavo_hci.h"

namespace {

// A service (1), a readable static value (2-3), a dynamic readable and
// writable value (4-5) with a long value served by the callback.
const uint8_t kDb[] = {0x01,
                       0x0a, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x28, 0x00, 0x18,
                       0x0d, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03, 0x28, 0x02, 0x03, 0x00, 0x00, 0x2a,
                       0x0c, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x2a, 'T', 'a', 'v', 'o',
                       0x0d, 0x00, 0x02, 0x00, 0x04, 0x00, 0x03, 0x28, 0x0a, 0x05, 0x00, 0x06, 0xfd,
                       0x08, 0x00, 0x0a, 0x01, 0x05, 0x00, 0x06, 0xfd,
                       0x00, 0x00};

uint16_t on_read(uint16_t, uint16_t, uint16_t offset, uint8_t* buffer, uint16_t size) {
  static const char kValue[] = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  const uint16_t len = sizeof kValue - 1;
  if (buffer == nullptr) return len;
  if (offset >= len) return 0;
  uint16_t n = static_cast<uint16_t>(len - offset);
  if (n > size) n = size;
  for (uint16_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(kValue[offset + i]);
  return n;
}

int on_write(uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t*, uint16_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    return tavo_att_server_init(kDb, on_read, on_write) == 0;
  }();
  if (!ready) __builtin_trap();
  tavo_att_connection_reset(0x40);
  uint8_t rsp[TAVO_ATT_SERVER_MTU];
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = data[off] < size - off - 1 ? data[off] : size - off - 1;
    std::vector<uint8_t> pdu(data + off + 1, data + off + 1 + n);
    off += 1 + n;
    if (pdu.empty()) continue;
    const uint16_t mtu = tavo_att_mtu(0x40);
    const std::size_t r = tavo_att_handle_pdu(0x40, pdu.data(), pdu.size(), rsp, sizeof rsp);
    // Every answer fits the MTU in force when the request came (an MTU
    // exchange changes it for the next one).
    if (r > mtu) __builtin_trap();
    if (r > 0 && (rsp[0] & 0x01) == 0) __builtin_trap();
  }
  return 0;
}
