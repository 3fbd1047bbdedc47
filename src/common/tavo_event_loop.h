#pragma once
// Carries (event code, context) pairs through a System V queue to one handler
// thread, optionally after a delay.
#include <cstdint>

typedef struct {
  uint32_t event;
  void* ctx;
} tavo_event_loop_data_t;

typedef int (*tavo_event_loop_cb_t)(uint32_t event, void* ctx);

extern int g_event_queue_handle;

int tavo_event_loop_init(tavo_event_loop_cb_t cb);
int tavo_event_loop_send(uint32_t event, void* ctx);
int tavo_event_loop_delay_send(uint32_t event, void* ctx, long delay_ms);
int tavo_event_loop(uint32_t event, void* ctx);
tavo_event_loop_cb_t tavo_event_loop_set(tavo_event_loop_cb_t cb);
int tavo_event_loop_deinit();
