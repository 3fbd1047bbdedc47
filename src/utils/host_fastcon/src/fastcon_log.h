#pragma once
// The lighting subsystem's own log mask: one byte read from
// "/home/root/moduletest/fastconlog.config" every 10 s by the log thread, so
// a technician turns frame dumps on without restarting the daemon.
#include <cstdint>

#include "common/tavo_log.h"

#define FASTCON_LOG_CONFIG "/home/root/moduletest/fastconlog.config"
#define FASTCON_LOG_PERIOD_S 10

typedef union {
  uint8_t value;
  struct {
    uint8_t error : 1;  // error lines
    uint8_t info : 1;   // information lines
    uint8_t hex : 1;    // "[FASTCON]DATA:" dumps of every frame sent and received
    uint8_t : 5;
  } bits;
} debug_t;

// The mask as it stands (the log thread changes it at any time).
debug_t fastcon_debug();
void fastcon_debug_set(uint8_t value);
// One pass of the log thread over the file (the thread runs it every 10 s).
void fastcon_log_check();
// "[FASTCON]DATA:" then "%02x " per byte, when the mask's hex bit is on.
void fastcon_hex_dump(const char* title, const uint8_t* data, int len);

// Lines gated by the mask: error lines (bit 0), information lines (bit 1).
#define FASTCON_LOG_ERR(...)                                      \
  do {                                                            \
    if (fastcon_debug().bits.error) tavo_log_write(true, __VA_ARGS__); \
  } while (0)
#define FASTCON_LOG_INFO(...)                                    \
  do {                                                           \
    if (fastcon_debug().bits.info) tavo_log_write(true, __VA_ARGS__); \
  } while (0)

// The log thread: reads the file (created if missing); a decimal number
// there becomes the mask ("[FASCTON_LOG]level :%d\n") and the file is emptied.
void* fastcon_log_cb(void* arg);
