#pragma once
// Severity-gated logging with the cached clock, the hex dump and the record log.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/tavo_sys.h"

typedef enum {
  TAVO_LOG_NONE = 0,
  TAVO_LOG_ERROR = 1,
  TAVO_LOG_WARN = 2,
  TAVO_LOG_INFO = 3,
  TAVO_LOG_DEBUG = 4,
  TAVO_LOG_VERBOSE = 5,
} tavo_log_level_t;

// Whole-word accesses from every thread, no lock.
extern std::atomic<int> tavo_set_log;
// Cached broken-down local time (+8 h) shown by every log line, refreshed by
// the one-second timer (tavo_time_refresh).
struct tm tavo_real_time();
void tavo_real_time_set(const struct tm& t);

void tavo_log_level_set(int level);
int tavo_log_level_get();
void tavo_time_display();
void tavo_time_refresh();
void tavo_log_buffer_hex(const char* key, const void* buffer, std::size_t length);
int tavo_record_log(const char* path, const char* record, std::size_t size);

// Writes one log line to standard output in one call, so lines of different
// threads never mix: with_time puts the cached clock in front. Text that
// reaches a line through %s or %c (packet fields, topics, file contents,
// paths) has its control characters escaped ("\n" as \\n, other bytes
// below 0x20 and 0x7f as \xNN), so no outside text can end a line or forge
// one; the format's own line ends are written as they are.
[[gnu::format(printf, 2, 3)]] void tavo_log_write(bool with_time, const char* fmt, ...);
// The text of one line as tavo_log_write makes it (without the clock).
std::string tavo_log_vformat(const char* fmt, va_list ap);
// Outside text with its control characters escaped, as a line shows it.
std::string tavo_log_escape(std::string_view text);

#define TAVO_LOG_AT(min, letter, fmt, ...)                                                \
  do {                                                                                    \
    if (tavo_set_log.load(std::memory_order_relaxed) >= (min)) {                          \
      tavo_log_write(true, "[" letter "][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__); \
    }                                                                                     \
  } while (0)

// The format is printed as given: write the line end ("\n", or "\n\n") in it.
#define TAVO_LOGE(fmt, ...) TAVO_LOG_AT(TAVO_LOG_ERROR, "E", fmt, ##__VA_ARGS__)
#define TAVO_LOGW(fmt, ...) TAVO_LOG_AT(TAVO_LOG_WARN, "W", fmt, ##__VA_ARGS__)
#define TAVO_LOGI(fmt, ...) TAVO_LOG_AT(TAVO_LOG_INFO, "I", fmt, ##__VA_ARGS__)
#define TAVO_LOGD(fmt, ...) TAVO_LOG_AT(TAVO_LOG_DEBUG, "D", fmt, ##__VA_ARGS__)

// Invalid argument: log the failed condition and return -2 from the caller.
#define TAVO_CHECK_ARG(cond)                                                         \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      TAVO_LOG_AT(TAVO_LOG_ERROR, "E", "<TAVO_ERR_INVALID_ARG> !(%s)\n", #cond);     \
      return -2;                                                                     \
    }                                                                                \
  } while (0)

// A failed allocation is fatal: log it and end the process (tavo_progress_exit).
// Printed with printf, in one call: the line writer itself allocates.
#define TAVO_CHECK_MALLOC(ptr, size)                                                             \
  do {                                                                                           \
    if ((ptr) == nullptr) {                                                                      \
      printf("\n\r [W][%s][%d]:<TAVO_ERR_NO_MEM> Malloc size: %ld, ptr: %p\n", __func__, __LINE__, \
             static_cast<long>(size), static_cast<const void*>(ptr));                            \
      tavo_progress_exit("malloc failed!!!");                                                    \
    }                                                                                            \
  } while (0)
