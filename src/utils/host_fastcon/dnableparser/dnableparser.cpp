// Our mesh packet encoders, in the format written in dnableparser.h. Built as
// a shared library of its own: the daemon reaches it only through that
// header, as it would the board's closed library, so only the contract's
// functions are exported.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC visibility push(default)
#include "dnableparser.h"
#pragma GCC visibility pop

namespace {

enum : uint8_t {
  kOpDeviceControl = 0x01,
  kOpBacklight = 0x02,
  kOpColorMode = 0x03,
  kOpModifyRoom = 0x04,
  kOpGroupControl = 0x05,
  kOpQueryStatus = 0x06,
  kOpSceneControl = 0x07,
  kOpSceneBindDevice = 0x08,
  kOpSceneRemoveDevice = 0x09,
  kOpSceneBindPanel = 0x0A,
  kOpSceneBindSuperPanel = 0x0B,
  kOpSceneUnbindPanel = 0x0C,
  kOpExt = 0x80,  // the payload's addresses take two bytes
};

constexpr std::size_t kCheckLen = 4;

// The key in bits 0-31 (its first byte highest), bit 32 once a key was given.
// One word, so an encoder never sees half of an old key and half of a new one.
constexpr uint64_t kKeySet = uint64_t{1} << 32;
std::atomic<uint64_t> g_key{0};

uint32_t crc32_update(uint32_t crc, const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// An address fits when ext is 0 or 1 and a one-byte address is below 256.
bool ext_fits(int ext, uint16_t addr) { return ext == 1 || (ext == 0 && addr <= 0xFF); }

// One payload built in a private buffer; the caller's buffer is written only
// when the whole payload, check included, fits.
class Packet {
 public:
  Packet(uint8_t op, int ext) : ext_(ext == 1) { put(static_cast<uint8_t>(op | (ext_ ? kOpExt : 0))); }

  void put(uint8_t b) {
    if (len_ < sizeof buf_) buf_[len_] = b;
    ++len_;  // counts on past the end, so finish() sees the overflow
  }
  void addr(uint16_t a) {
    if (ext_) put(static_cast<uint8_t>(a >> 8));
    put(static_cast<uint8_t>(a));
  }
  void scene(uint32_t s) {
    for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<uint8_t>(s >> shift));
  }
  void list(const uint8_t* p, uint8_t n) {
    put(n);
    for (uint8_t i = 0; i < n; ++i) put(p[i]);
  }

  int finish(uint8_t* out, int cap) {
    const uint64_t key = g_key.load(std::memory_order_acquire);
    if ((key & kKeySet) == 0 || out == nullptr || cap < 0) return 0;
    const std::size_t total = len_ + kCheckLen;
    if (total > sizeof buf_ || static_cast<std::size_t>(cap) < total) return 0;
    const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                          static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    const uint32_t crc = crc32_update(crc32_update(0xFFFFFFFFu, k, sizeof k), buf_, len_) ^ 0xFFFFFFFFu;
    for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<uint8_t>(crc >> shift));
    std::memcpy(out, buf_, total);
    return static_cast<int>(total);
  }

 private:
  uint8_t buf_[FASTCON_PAYLOAD_CAP];
  std::size_t len_ = 0;
  bool ext_;
};

// The three panel operations share one layout.
int panel(uint8_t op, uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap, int ext) {
  if (!ext_fits(ext, panel_addr)) return 0;
  Packet p(op, ext);
  p.addr(panel_addr);
  p.scene(scene_id);
  p.put(key);
  return p.finish(out, cap);
}

// The encoders without an ext argument take two address bytes above 255.
int ext_of(uint16_t addr) { return addr > 0xFF ? 1 : 0; }

// Backlight and room set: an address and one value byte.
int address_and_byte(uint8_t op, uint16_t addr, uint8_t value, uint8_t* out, int cap) {
  Packet p(op, ext_of(addr));
  p.addr(addr);
  p.put(value);
  return p.finish(out, cap);
}

}  // namespace

extern "C" {

int fastcon_variable_init(const uint8_t* key, int flag) {
  if (key == nullptr || flag != 0) return -1;
  const uint64_t word = kKeySet | (uint64_t{key[0]} << 24) | (uint64_t{key[1]} << 16) | (uint64_t{key[2]} << 8) |
                        uint64_t{key[3]};
  g_key.store(word, std::memory_order_release);
  return 0;
}

int fastcon_device_control(uint16_t addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out, int cap, int ext) {
  if (!ext_fits(ext, addr) || (cmd == nullptr && cmd_len != 0)) return 0;
  Packet p(kOpDeviceControl, ext);
  p.addr(addr);
  p.list(cmd, cmd_len);
  return p.finish(out, cap);
}

int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int cap) {
  return address_and_byte(kOpBacklight, addr, brightness, out, cap);
}

int fastcon_device_color_mode(uint16_t addr, uint8_t jiffies, const uint8_t* steps, uint8_t step_count, uint8_t* out,
                              int cap) {
  if (steps == nullptr && step_count != 0) return 0;
  Packet p(kOpColorMode, ext_of(addr));
  p.addr(addr);
  p.put(jiffies);
  p.list(steps, step_count);
  return p.finish(out, cap);
}

int fastcon_device_modify_roomId(uint16_t addr, uint8_t room_id, uint8_t* out, int cap) {
  return address_and_byte(kOpModifyRoom, addr, room_id, out, cap);
}

int fastcon_group_control(uint8_t room_id, uint16_t group_addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out,
                          int cap, int flag) {
  if (flag != 0 || (cmd == nullptr && cmd_len != 0)) return 0;
  Packet p(kOpGroupControl, ext_of(group_addr));
  p.addr(group_addr);
  p.put(room_id);
  p.list(cmd, cmd_len);
  return p.finish(out, cap);
}

int fastcon_query_all_device_status_v2(const uint16_t* addrs, int count, uint8_t kind, uint8_t* out, int cap) {
  // More addresses than payload bytes can never fit; checked first so that
  // the count byte below is exact and the walk is short.
  if (addrs == nullptr || count < 1 || count > FASTCON_PAYLOAD_CAP) return 0;
  int ext = 0;
  for (int i = 0; i < count; ++i) ext |= ext_of(addrs[i]);
  Packet p(kOpQueryStatus, ext);
  p.put(kind);
  p.put(static_cast<uint8_t>(count));
  for (int i = 0; i < count; ++i) p.addr(addrs[i]);
  return p.finish(out, cap);
}

int fastcon_scene_control(uint32_t scene_id, uint8_t* out, int cap, int flag) {
  if (flag != 0) return 0;
  Packet p(kOpSceneControl, 0);
  p.scene(scene_id);
  return p.finish(out, cap);
}

int fastcon_scene_bind_device(uint32_t scene_id, uint16_t addr, const uint8_t* action, uint8_t action_len,
                              uint8_t* out, int cap, int ext) {
  if (!ext_fits(ext, addr) || (action == nullptr && action_len != 0)) return 0;
  Packet p(kOpSceneBindDevice, ext);
  p.addr(addr);
  p.scene(scene_id);
  p.list(action, action_len);
  return p.finish(out, cap);
}

int fastcon_scene_remove_device(uint32_t scene_id, uint16_t addr, uint8_t* out, int cap, int ext) {
  if (!ext_fits(ext, addr)) return 0;
  Packet p(kOpSceneRemoveDevice, ext);
  p.addr(addr);
  p.scene(scene_id);
  return p.finish(out, cap);
}

int fastcon_scene_bind_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap, int ext) {
  return panel(kOpSceneBindPanel, scene_id, panel_addr, key, out, cap, ext);
}

int fastcon_scene_bind_super_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap,
                                   int ext) {
  return panel(kOpSceneBindSuperPanel, scene_id, panel_addr, key, out, cap, ext);
}

int fastcon_scene_unbind_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap, int ext) {
  return panel(kOpSceneUnbindPanel, scene_id, panel_addr, key, out, cap, ext);
}

}  // extern "C"
