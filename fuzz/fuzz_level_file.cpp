// The log level file as an operator (or anything else) leaves it: any
// content. One pass of the level-file thread applies the number at its start
// when it is not negative, keeps the mask otherwise, never changes the
// severity level, and leaves the file empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/tavo_log.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {
int g_fd = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  // The pass prints what it read; the fuzzer's own output stays readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  char path[] = "/tmp/fuzz_level_XXXXXX";
  g_fd = mkstemp(path);
  if (g_fd < 0) abort();
  unlink(path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)log_level_text_parse(text.c_str());

  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  // The thread reads at most 32 bytes, up to the first NUL.
  char head[33] = {0};
  memcpy(head, data, size < 32 ? size : 32);
  const int want = log_level_text_parse(head);
  log_level = 48;
  log_level_file_poll(g_fd);
  const int expect = size == 0 ? 48 : want >= 0 ? want : 48;
  if (log_level.load() != expect) __builtin_trap();
  if (tavo_log_level_get() != TAVO_LOG_NONE) __builtin_trap();
  if (lseek(g_fd, 0, SEEK_END) != 0) __builtin_trap();
  return 0;
}
