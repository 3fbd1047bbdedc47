// The simulated lighting module's payload reader (see the header).
#include "tavo_sim_fastcon_codec.h"

namespace tavo_sim {
namespace {

// CRC-32 (reflected 0xEDB88320, the zlib one) four bits at a time.
constexpr uint32_t kCrcNibble[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

uint32_t crc_step(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  crc = (crc >> 4) ^ kCrcNibble[crc & 0x0F];
  return (crc >> 4) ^ kCrcNibble[crc & 0x0F];
}

// The fields after byte 0, one letter each: A address, S scene id (4 bytes),
// r room, k key number, b brightness, j jiffies, q status kind, l a count
// byte and that many bytes, Q a count byte and that many addresses.
const char* layout_of(uint8_t op) {
  switch (op) {
    case kFcDeviceControl: return "Al";
    case kFcBacklight: return "Ab";
    case kFcColorMode: return "Ajl";
    case kFcModifyRoom: return "Ar";
    case kFcGroupControl: return "Arl";
    case kFcQueryStatus: return "qQ";
    case kFcSceneControl: return "S";
    case kFcSceneBindDevice: return "ASl";
    case kFcSceneRemoveDevice: return "AS";
    case kFcSceneBindPanel:
    case kFcSceneBindSuperPanel:
    case kFcSceneUnbindPanel: return "ASk";
    default: return nullptr;
  }
}

struct Reader {
  const uint8_t* p;
  std::size_t left;
  bool ok = true;

  uint8_t byte() {
    if (left == 0) {
      ok = false;
      return 0;
    }
    --left;
    return *p++;
  }
  uint16_t address(bool wide) {
    uint16_t a = byte();
    if (wide) a = static_cast<uint16_t>((a << 8) | byte());
    return a;
  }
};

}  // namespace

FastconDecode fastcon_decode(const uint8_t key[4], const uint8_t* payload, std::size_t len, FastconPacket* out) {
  if (payload == nullptr || len < 5) return FastconDecode::malformed;
  const std::size_t body = len - 4;
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) crc = crc_step(crc, key[i]);
  for (std::size_t i = 0; i < body; ++i) crc = crc_step(crc, payload[i]);
  crc = ~crc;
  const uint32_t sent = (uint32_t{payload[body]} << 24) | (uint32_t{payload[body + 1]} << 16) |
                        (uint32_t{payload[body + 2]} << 8) | uint32_t{payload[body + 3]};
  if (crc != sent) return FastconDecode::wrong_key;

  FastconPacket pk;
  pk.op = payload[0] & 0x7F;
  pk.ext = (payload[0] & 0x80) != 0;
  const char* layout = layout_of(pk.op);
  if (layout == nullptr) return FastconDecode::malformed;
  bool has_address = false;
  Reader r{payload + 1, body - 1};
  for (const char* f = layout; *f != '\0' && r.ok; ++f) {
    switch (*f) {
      case 'A':
        pk.addr = r.address(pk.ext);
        has_address = true;
        break;
      case 'S':
        for (int i = 0; i < 4; ++i) pk.scene_id = (pk.scene_id << 8) | r.byte();
        break;
      case 'r': pk.room = r.byte(); break;
      case 'k': pk.key = r.byte(); break;
      case 'b': pk.brightness = r.byte(); break;
      case 'j': pk.jiffies = r.byte(); break;
      case 'q': pk.status_kind = r.byte(); break;
      case 'l':
        for (int n = r.byte(); n > 0 && r.ok; --n) pk.bytes.push_back(r.byte());
        break;
      case 'Q':
        for (int n = r.byte(); n > 0 && r.ok; --n) pk.addrs.push_back(r.address(pk.ext));
        if (pk.addrs.empty()) r.ok = false;  // a query of nobody
        else pk.addr = pk.addrs.front();
        has_address = true;
        break;
    }
  }
  // Every byte accounted for, and the wide-address bit only where there is
  // an address to widen.
  if (!r.ok || r.left != 0 || (pk.ext && !has_address)) return FastconDecode::malformed;
  if (out != nullptr) *out = std::move(pk);
  return FastconDecode::ok;
}

}  // namespace tavo_sim
