#pragma once
// The module link's shared state, for the lighting subsystem's own files
// only: the rings, timer words, echo filter, port, keys and MACs, the reply
// table and the log mask. Other units use the functions of the public
// headers; these names (host_mac, debug, ...) are too plain to be seen
// outside, and nothing outside may touch the rings without their locks.
#include <cstdint>
#include <mutex>

#include "utils/host_fastcon/src/fastcon_log.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_fastcon/src/fastcon_recv.h"

extern fastcon_msg_queue fa_queue;
extern fastcon_scene_queue fa_scene_queue;
extern fastcon_scene_bind_queue fa_scene_bind_queue;
extern fastcon_retry_queue fa_retry_queue;
extern tm_100ms_t tm_100ms;
extern tm_1s_t tm_1s;
extern check_scene_t send_scene_data[FASTCON_ECHO_FILTER_SIZE];
extern int fastcon_uart_fd;
extern uint8_t fa_key[4];   // mesh network key: the Gnet key's first 8 hex digits
extern char fa_mac[13];     // the module's own MAC (AT+RSPC)
extern char host_mac[17];   // copied at start from the identity
extern char home_mac[17];

extern fastcon_recv_entry_t recv_handle_list[13];  // three rows filled at start
extern fastcon_data_buf recv_buf;                  // one cut reply

extern debug_t debug;

// Each ring's own lock: a leaf, held only to copy into, out of or within the
// ring, never while calling out (a sender, a hook, a log of the message).
std::mutex& fastcon_queue_lock(const fastcon_msg_queue& q);

// Runs fn(head) under the ring's lock when the ring holds a message; the
// result of fn, or false for an empty ring.
template <typename Fn>
bool fastcon_queue_head_update(fastcon_msg_queue& q, Fn&& fn) {
  std::lock_guard<std::mutex> lk(fastcon_queue_lock(q));
  if (q.save_count == 0) return false;
  return fn(q.msg[q.send_index]);
}
// Finishes the head (repeat_times 0) when its command is `atcmd`. True when
// it did.
bool fastcon_queue_head_finish(fastcon_msg_queue& q, const char* atcmd);

// The link's hooks as fastcon_link_hooks_set left them.
const fastcon_link_hooks_t& fastcon_link_hooks();

// One timer word's 100 ms (or 1 s) step: a running word loses a tick and
// turns expired (0x8000) when it reaches 0x4000; idle and expired words stay.
void utimer_tick(utimer16& word);
// True, and the word cleared, when it had expired (bit 15).
bool utimer_take_expired(utimer16& word);

// Writes one frame to the module's port in a single write (hex dump when the
// mask asks, "[%s]write data error\n\r" with `who` on a short write). 0 or -1.
int fastcon_uart_write(const char* who, const uint8_t* frame, int len);

// Empties the rings, timers, echo filter and tick counters (tests, reset).
void fastcon_main_reset();
