#pragma once
// The lighting subsystem's shared state, for the subsystem's own files only:
// the rings, timer words, tables of the link, the status poller's cycle, the
// handlers' shadow and locks. Other units use the functions of the public
// headers; these names (host_mac, debug, ...) are too plain to be seen
// outside, and nothing outside may touch the lock-free state.
#include <cjson/cJSON.h>

#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_init.h"
#include "utils/host_fastcon/src/fastcon_log.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_fastcon/src/fastcon_recv.h"

// ---- the link (fastcon_main)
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

// ---- replies (fastcon_recv)
extern const fastcon_recv_entry_t recv_handle_list[13];

// ---- log mask (fastcon_log)
extern debug_t debug;

// ---- locks (fastcon_init)
extern fastcon_mutex_t fastcon_mutex;

// ---- topic handlers and scenes (fastcon_handle)
// 14 rows; every matching row is called, in table order.
extern const fastcon_event_handle_t fastcon_event_handle_map[14];
extern fastcon_only_status fastcon_status;
extern scene_delete_list_t scene_delete_list[FASTCON_SCENE_DELETE_SLOTS];
// Scene locks and the panel scene last seen.
extern int scene_lock_one;
extern int scene_lock_two;
extern int scene_lock_three;
extern int scene_linkpad2_status;
extern int default_scene_id;

// ---- status polling (fastcon_event)
extern cycle_query_t cycle_query;
extern offline_query_t offline_query;
// Set by anyone who changes an online state; cleared when the list is published.
extern bool fastcon_device_online_change;
// MACs added since the last refresh, for their first-contact query.
extern cJSON* temp_new_device_list;
