// The line framing of the host's TCP client stream on arbitrary bytes. The
// first input byte picks the read size (1 to 1024 bytes); every complete line
// is taken before the next read, as the reader does. The lines handed on must
// be exactly the input's non-empty lines shorter than the read limit, in
// order, each terminated and without its line feed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_log.h"
#include "tavo_socket_internal.h"

namespace {

std::vector<std::string> expected_lines(const char* s, std::size_t len) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < len; i++) {
    if (s[i] != '\n') continue;
    std::size_t n = i - start;
    if (n > 0 && n < TAVO_SOCKET_READ_SIZE) lines.emplace_back(s + start, n);
    start = i + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  std::size_t chunk = 1 + (data[0] * 1023u) / 255u;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  std::size_t len = size - 1;

  static socket_line_reader reader;
  reader.clear();
  std::vector<std::string> got;
  char out[TAVO_SOCKET_READ_SIZE + 1];
  std::size_t at = 0;
  while (at < len) {
    std::size_t n = len - at < chunk ? len - at : chunk;
    if (n > reader.space_left()) n = reader.space_left();
    if (n == 0) __builtin_trap();  // every line was taken, so there is room
    memcpy(reader.space(), stream + at, n);
    reader.commit(n);
    at += n;
    for (int line; (line = reader.take(out)) >= 0;) {
      if (line == 0 || line > TAVO_SOCKET_READ_SIZE || out[line] != '\0') __builtin_trap();
      if (memchr(out, '\n', static_cast<std::size_t>(line)) != nullptr) __builtin_trap();
      got.emplace_back(out, static_cast<std::size_t>(line));
    }
  }
  if (got != expected_lines(stream, len)) __builtin_trap();
  return 0;
}
