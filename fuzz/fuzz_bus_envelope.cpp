// Opening a local-bus event envelope (local_mqtt_get_pack_str) on any text:
// JSON parse, the pack member, decryption with the key, the payload parse and
// the plaintext copy. The first byte picks the key and the plaintext flag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (tavo_log_level_set(TAVO_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  static const char* const keys[] = {"BusRandomKey0123", "tavoDevDefault16", "short", ""};
  const char* key = keys[data[0] % 4];
  int plaintext = (data[0] >> 2) & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  cjson_ptr opened(local_mqtt_get_pack_str(text.c_str(), key, plaintext));
  if (opened) {
    // Whatever opened must print again.
    std::string printed = tavo_json_print(opened.get());
    if (printed.empty()) __builtin_trap();
  }
  return 0;
}
