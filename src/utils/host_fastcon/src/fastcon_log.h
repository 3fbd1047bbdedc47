#pragma once
// The lighting subsystem's own log mask: one byte read from
// "/home/root/moduletest/fastconlog.config" every 10 s by the log thread, so
// a technician turns frame dumps on without restarting the daemon.
#include <cstdint>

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

// The log thread: reads the file (created if missing); a decimal number
// there becomes the mask ("[FASCTON_LOG]level :%d\n") and the file is emptied.
void* fastcon_log_cb(void* arg);
