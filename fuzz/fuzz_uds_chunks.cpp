// What a broker subscription does with the bytes it reads. The first input
// byte picks the read size (1 to 5120 bytes; reads that fill the buffer keep
// the message open), the rest is the byte stream. Every text handed to the
// callback must be one whole, terminated JSON object with a "data" member.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace {

void check_event(const char* text, int length) {
  if (length <= 0 || strlen(text) != static_cast<std::size_t>(length)) __builtin_trap();
  cjson_ptr json(cJSON_ParseWithLength(text, static_cast<std::size_t>(length)));
  if (!cJSON_IsObject(json.get()) || cJSON_GetObjectItemCaseSensitive(json.get(), "data") == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  std::size_t chunk = 1 + (data[0] * (UDS_RECV_BUF_SIZE - 1u)) / 255u;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  std::size_t len = size - 1;
  uds_chunk_gather gather;
  for (std::size_t at = 0; at < len; at += chunk) {
    std::size_t n = len - at < chunk ? len - at : chunk;
    if (gather.add(stream + at, n)) continue;
    event_recv_dispatch("fuzz", gather.take(), check_event);
  }
  if (gather.pending()) event_recv_dispatch("fuzz", gather.take(), check_event);

  // The framing on its own: a frame never reaches past the input.
  std::size_t skip = 0;
  long frame = event_json_frame(stream, len, &skip);
  if (skip > len || (frame > 0 && skip + static_cast<std::size_t>(frame) > len)) __builtin_trap();
  return 0;
}
