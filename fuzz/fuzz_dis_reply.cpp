// Opening a distribution server's reply (mqtt_dis_reply_open) on any text:
// JSON parse, the pack member, decryption with the default key and the parse
// of what it opens to. The first byte picks the key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "utils/host_mqtt/src/mqtt_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (tavo_log_level_set(TAVO_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  static const char* const keys[] = {"tavoDevDefault16", "short", ""};
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  cjson_ptr opened(mqtt_dis_reply_open(text.c_str(), keys[data[0] % 3]));
  // Only an object comes back, and it prints again.
  if (opened && (!cJSON_IsObject(opened.get()) || tavo_json_print(opened.get()).empty())) __builtin_trap();
  return 0;
}
