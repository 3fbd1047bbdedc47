#pragma once
// The simulated lighting module's reading of the mesh payloads that the
// host's packet library puts into AT+IHG frames. Written on its own from the
// format described beside the library's functions, sharing no code with
// them, so that a fault in the library shows up as a payload the module
// refuses or reads differently.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavo_sim {

// What one payload asks of the mesh.
struct FastconPacket {
  uint8_t op = 0;                // operation code (byte 0 without its address-width bit)
  bool ext = false;              // addresses took two bytes
  uint16_t addr = 0;             // device, panel or group address; the first queried address
  uint32_t scene_id = 0;         // scene operations
  uint8_t room = 0;              // room set and group control
  uint8_t key = 0;               // panel key number
  uint8_t brightness = 0;        // backlight
  uint8_t jiffies = 0;           // colour mode
  uint8_t status_kind = 0;       // status query
  std::vector<uint8_t> bytes{};  // command, action or colour steps
  std::vector<uint16_t> addrs{}; // status query: every address asked
};

// Operation codes.
enum : uint8_t {
  kFcDeviceControl = 0x01,
  kFcBacklight = 0x02,
  kFcColorMode = 0x03,
  kFcModifyRoom = 0x04,
  kFcGroupControl = 0x05,
  kFcQueryStatus = 0x06,
  kFcSceneControl = 0x07,
  kFcSceneBindDevice = 0x08,
  kFcSceneRemoveDevice = 0x09,
  kFcSceneBindPanel = 0x0A,
  kFcSceneBindSuperPanel = 0x0B,
  kFcSceneUnbindPanel = 0x0C,
};

enum class FastconDecode {
  ok,
  wrong_key,  // the check does not match this key: the module ignores it
  malformed,  // right key, but an unknown operation or a wrong length
};

// Reads `len` payload bytes under the 4-byte network `key`; `out` is filled
// only when the result is ok.
FastconDecode fastcon_decode(const uint8_t key[4], const uint8_t* payload, std::size_t len, FastconPacket* out);

}  // namespace tavo_sim
