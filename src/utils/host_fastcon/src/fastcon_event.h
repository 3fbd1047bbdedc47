#pragma once
// Status of the mesh devices: when to query which device, every report turned
// into a status event for the app and the cloud, the online/offline state of
// each device and the online list.
//
// The cycle, the offline list and the control shadow are used by the handle
// thread (cycle step), the check thread (timed actions) and the receive
// thread (reports) without a lock: each field has one kind of writer per
// phase. Statically sized for every mesh address.
#include <cjson/cJSON.h>

#include <cstdint>

#include "utils/host_fastcon/src/fastcon_table.h"

#define FASTCON_QUERY_BATCH 8       // addresses per query frame
#define FASTCON_WHOLE_REPEAT 6      // queries per device in a whole query
#define FASTCON_SINGLE_REPEAT 10    // after a control
#define FASTCON_OFFLINE_CHECKS 255  // minutes an offline device is re-polled
#define FASTCON_STATUS_MSG_MAX 4095
#define FASTCON_ADDR_COUNT 65535

// The control shadow: addr[a] non-zero = a control was sent and a status
// query is due after delay_time[a] seconds. The status poller consumes it.
typedef struct {
  char mid[FASTCON_ADDR_COUNT][9];
  uint16_t addr[FASTCON_ADDR_COUNT];
  uint16_t delay_time[FASTCON_ADDR_COUNT];
} fastcon_only_status;

typedef struct {
  uint8_t enable;  // a query is pending
  uint16_t addr;
  uint8_t repeat;  // queries left
  uint8_t online;  // the device's flag when the cycle was set up
  uint8_t single;  // query this device alone
  uint8_t check_online;  // declare it offline when its queries run out
  char mac[13];
} cycle_query_addr_t;

typedef struct {
  int counts;  // slots to walk in one pass
  int index;   // next slot
  int min_addr;
  int max_addr;
  int check_type;
  cycle_query_addr_t cycle_query_addr_list[FASTCON_ADDR_COUNT];
} cycle_query_t;

typedef struct {
  uint8_t enable;
  uint16_t addr;
  uint8_t check_time;  // re-polls left
  char mac[13];
} offline_addr_t;

typedef struct {
  uint8_t query;  // there are offline devices to re-poll
  offline_addr_t offline_addr_list[FASTCON_ADDR_COUNT];
} offline_query_t;

// Filling the query cycle.
int fastcon_whole_device_query(int check_online);
int fastcon_part_device_query(const host_fastcon_devcie_info_t* devices, int n);
int fastcon_new_part_device_query(const host_fastcon_devcie_info_t* devices, int n);
int fastcon_offline_device_query();
int fastcon_whole_offline_device_query();
// One step of the cycle (handle thread, every 10 ms).
int fastcon_status_query_cycle_check();
// The timed actions of the 1 s timers (check thread).
void timer_1s_handle();

// Reply rows filled at start: a real report, and the module's pairing
// success (publishes the pairing result, queues AT+PAIRSAVE).
int at_mdata_msg_recv(const uint8_t* frame, int len);
int at_pairsucc_msg_recv(const uint8_t* frame, int len);
// A report the host builds itself (10 to 29 bytes).
int at_mdata_default_status_msg_recv(const uint8_t* record, int len);
// Publishes one status event of a device (one per gang for multi-gang switches).
int fastcon_host_status_event_send(const host_fastcon_devcie_info_t* device, const uint8_t* record, int len,
                                   int flag);
// The online list on "/online", when changed / always.
int fastcon_online_change_check_send();
int fastcon_online_event_send(const host_fastcon_devcie_info_t* devices, int n);
// The pairing result on "/fastcon/pair": 1 success, 0 fail.
int fastcon_pair_send(int result);
// A fastcon device was added to the register (sub-device handlers): its room
// is sent to it and its MAC queued for the first-contact query.
int new_online_device_list(const char* mac);

// Scene answers and lock events, published on the local bus: the scene
// handlers, the link's hooks and the reports of a device's confirmation all
// end here.
int fastcon_scene_set_status_event_send(const char* reqId, int code, const char* mac, const char* mid);
int fastcon_scene_bind_status_event_send(const char* reqId, int code, const char* mac, const char* mid);
int fastcon_scene_unbind_status_event_send(const char* reqId, int code, const char* mac, const char* mid);
// Publishes the release on "/parameter" only when both locks are 0 and the
// last value passed was not 0 ("[FASTCON]SCENE_LOCK is lock!" otherwise).
int fastcon_scene_lock_send(int lock1, int lock2);
// "/scene/lock3" while scene_lock_three is 1.
int fastcon_scene_lock3_send();
