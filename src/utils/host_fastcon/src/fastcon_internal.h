#pragma once
// The lighting's shared state above the link, for the subsystem's own files
// only: the tables' locks, the query cycle, the offline list, the control
// shadow and the scene locks (see fastcon_main_internal.h for the link's).
#include <cjson/cJSON.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"
#include "utils/host_fastcon/src/fastcon_table.h"

extern fastcon_mutex_t fastcon_mutex;

extern cycle_query_t cycle_query;
extern offline_query_t offline_query;
extern fastcon_only_status fastcon_status;
// Set by anyone who changes an online state; cleared when the list is published.
extern bool fastcon_device_online_change;
// MACs added since the last refresh, for their first-contact query.
extern cJSON* temp_new_device_list;

// Scene locks and the panel scene last seen (cleared by the 1 s timer).
extern std::atomic<int> scene_lock_one;
extern std::atomic<int> scene_lock_two;
extern std::atomic<int> scene_lock_three;
extern std::atomic<int> scene_linkpad2_status;

// ---- the status polling's own values and its entry points for the handlers

#define FASTCON_OFFLINE_PERIOD_S 60   // offline re-poll period
#define FASTCON_CTRL_QUERY_DELAY_S 6  // a control is followed by a status query this much later
#define FASTCON_CYCLE_CHECK_S 300     // the all-offline check runs at most once in this time
#define FASTCON_BODY_SENSOR_MINUTES 30
#define FASTCON_EXT_MARK 0xC1         // byte 9 of a report from an address above 255
#define FASTCON_STORED_STATUS_MAX 1023
// The scene id and key of the resets sent to a deleted cube or scene switch.
#define FASTCON_RESET_SCENE 12345
#define FASTCON_RESET_KEY 15

// Rows of fa_table whose column equals *value (every row for a null
// column), and the rows of a MAC (its first 12 characters).
std::vector<host_fastcon_devcie_info_t> fastcon_rows_where(const char* column, const void* value);
std::vector<host_fastcon_devcie_info_t> fastcon_rows_of_mac(const char* mac);
// The model is one of the list.
bool fastcon_mid_in(const char* mid, std::initializer_list<const char*> list);
// The model is never asked for its status (it does not answer queries).
bool fastcon_never_queried(const char* mid);
// A control was sent: query the device's status in 6 s (control shadow) and
// run the control timer at once.
void fastcon_control_query_due(uint16_t addr, const char* mid);
// A record the host built itself for a known device (10 to 29 bytes),
// published as if the device had sent it.
int fastcon_device_default_status(const host_fastcon_devcie_info_t* device, const uint8_t* record, int len);
// An event of the host on the local bus: the payload layer {host MAC, sub,
// mid, body} sealed with the host's random key. Takes `body`.
int fastcon_event_publish(const char* topic, const char* sub, const char* mid, cJSON* body);
// After every table refresh: the first contact of the devices added since
// the last one, and the online list.
void fastcon_polling_refreshed();
// Clears the cycle, offline list, shadow and new-device list (tests, reset).
void fastcon_polling_reset();

// A device confirmed a scene set or binding (report type 2): finishes the
// matching head and answers 200.
void fastcon_scene_confirmed(const host_fastcon_devcie_info_t& device);
// The link's hook: a scene or scene-bind message ran out of repeats
// unconfirmed; answers by model.
void fastcon_scene_unconfirmed(const fastcon_msg_t* msg, bool bind_queue);
// The link's hooks around the whole-house scene and the retry ring.
void fastcon_bigscene_sent();
void fastcon_retry_queue_empty();
