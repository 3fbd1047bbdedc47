#pragma once
// Register entries as the integration tests make them: a device on no
// socket yet (descriptor -1), with the fields a test cares about.
#include <cstdint>

#include "common/tavo_text.h"
#include "tavo_devlist.h"

namespace tavo_test {

struct TestDevice {
  const char* mac;
  dev_type_t type;
  const char* key = "";
  const char* mid = "";
  uint8_t online = 1;
  register_flag_t f_register = SERVER_UNREGISTER;
  int32_t macId = -1;
  unsigned roomId = 0;
};

// Adds the entry to the register; the register's own entry, or nullptr.
inline tavo_subdev_list_t* add_test_device(const TestDevice& d) {
  tavo_subdev_list_t rec{};
  tavo_text_copy(rec.mac, d.mac);
  tavo_text_copy(rec.mid, d.mid);
  tavo_text_copy(rec.key, d.key);
  rec.dev_type = d.type;
  rec.macId = d.macId;
  rec.roomId = d.roomId;
  rec.dev_socket.fd = -1;
  rec.online = d.online;
  rec.f_register = d.f_register;
  return product_add_subdev_to_host(&rec);
}

}  // namespace tavo_test
