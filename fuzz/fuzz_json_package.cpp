// JSON object framing on arbitrary streams, as TCP links, Bluetooth fragments
// and bus payloads deliver them. Checks that every object found lies inside
// the source, starts with "{" and ends with "}", fits the destination, and
// that the stream form finds the same first object and always moves forward.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const char* src = source.c_str();

  std::string first;
  for (size_t dest_size : {size_t{1}, size_t{16}, source.size() + 1}) {
    std::vector<char> dest(dest_size);
    const char* end = tavo_json_package_get(src, dest.data(), dest.size());
    if (end == nullptr) continue;
    size_t len = strlen(dest.data());
    if (end < src || end >= src + source.size() || *end != '}') __builtin_trap();
    if (len == 0 || len >= dest_size || dest[0] != '{' || dest[len - 1] != '}') __builtin_trap();
    if (end + 1 < src + len || memcmp(end + 1 - len, dest.data(), len) != 0) __builtin_trap();
    if (dest_size == source.size() + 1) first.assign(dest.data(), len);
  }

  const char* cursor = src;
  char* item = nullptr;
  bool at_first = true;
  while (get_json_item_iter_str(&cursor, &item) != nullptr) {
    size_t len = strlen(item);
    if (len < 2 || item[0] != '{' || item[len - 1] != '}') __builtin_trap();
    if (cursor <= src || cursor > src + source.size() || cursor[-1] != '}') __builtin_trap();
    if (at_first && first != item) __builtin_trap();
    at_first = false;
    free(item);
  }
  if (at_first && !first.empty()) __builtin_trap();
  return 0;
}
