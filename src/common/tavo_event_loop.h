#pragma once
// Carries (event code, context) pairs through a System V queue to one handler
// thread, optionally after a delay.
#include <cstddef>
#include <cstdint>

typedef struct {
  uint32_t event;
  // What the event's handler needs: a heap text the event owns when its code
  // says so (freed by the handler, or by the callback when none takes it),
  // else a value or a long-lived address. Never a register entry: the entry
  // may be deleted before the event runs; events of one device carry a copy
  // of its MAC.
  void* ctx;
} tavo_event_loop_data_t;

typedef int (*tavo_event_loop_cb_t)(uint32_t event, void* ctx);

// Events the loop thread handles in one pass at most; the passes are 50 ms
// apart.
#define TAVO_EVENT_LOOP_EVENTS_PER_PASS 64

extern int g_event_queue_handle;

// Creates the queue and starts the loop thread. 0; -1 when already done, or
// when the queue or the thread cannot be made (logged; the loop then stays
// uninitialised and every send fails); -2 for a null handler.
int tavo_event_loop_init(tavo_event_loop_cb_t cb);
int tavo_event_loop_send(uint32_t event, void* ctx);
int tavo_event_loop_delay_send(uint32_t event, void* ctx, long delay_ms);
int tavo_event_loop(uint32_t event, void* ctx);
tavo_event_loop_cb_t tavo_event_loop_set(tavo_event_loop_cb_t cb);
int tavo_event_loop_deinit();

// A queue message carries the event code and the pair's place in a table of
// pairs this process posted; the receiver takes the pair back from there.
// Encode keeps `data` and writes the message text; decode takes the pair a
// message names, or returns -1 (nothing taken) for a message this process
// did not post or already delivered.
int tavo_event_loop_item_encode(const tavo_event_loop_data_t& data, void* mtext, std::size_t len);
int tavo_event_loop_item_decode(const void* mtext, std::size_t len, tavo_event_loop_data_t* out);
