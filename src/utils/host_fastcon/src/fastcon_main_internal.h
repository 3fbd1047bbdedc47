#pragma once
// The module link's shared state, for the lighting subsystem's own files
// only: the rings, timer words, echo filter, port, keys and MACs, the reply
// table and the log mask. Other units use the functions of the public
// headers; these names (host_mac, debug, ...) are too plain to be seen
// outside, and nothing outside may touch the lock-free state.
#include <cstdint>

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
