#pragma once
// Module-mask gated logging of the messaging, key, LED and bus modules, and
// the thread that lets an operator change the mask through a file.
#include <atomic>
#include <cstdio>

#include "common/tavo_log.h"

typedef enum {
  LOGLEVEL_485_INIT = 1,
  LOGLEVEL_485_RUN = 2,
  LOGLEVEL_KEY = 4,
  LOGLEVEL_EVENT = 8,
  LOGLEVEL_LED = 16,
  LOGLEVEL_MQTT = 32,
} log_level_t;

extern std::atomic<int> log_level;

void set_LOGLEVEL(int level);
void* log_level_update(void* arg);
int server_log_module();
// One pass of the level-file thread over an open file (what it does every 10 s).
void log_level_file_poll(int fd);
// The mask an operator's text asks for: a decimal number at its start (no
// number reads as 0), held inside int. Negative values are ignored by the
// caller.
int log_level_text_parse(const char* text);

// The header line and the text are one line of the log, written in one call.
#define TAVO_MLOG(bit, fmt, ...)                                                                    \
  do {                                                                                              \
    if (log_level.load(std::memory_order_relaxed) & (bit)) {                                        \
      tavo_log_write(false, "[%s %d]__func__[%s]:\n" fmt, __func__, __LINE__, __func__, ##__VA_ARGS__); \
    }                                                                                               \
  } while (0)
