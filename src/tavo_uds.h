#pragma once
// The event hub: the host's own listener on the local MQTT bus. The sibling
// processes of the board (bus services, cloud and app back ends, plug-in
// updater) publish events there; the hub subscribes 38 filters under the
// client "master_control", queues what arrives, opens each envelope (sender,
// key, decryption of `pack`) and hands the inner payload {mac, sub, mid,
// plaintext} to one handler chosen by topic prefix.
//
// Everything after the queue runs on one worker thread, one envelope at a
// time, in arrival order: handlers never run concurrently with each other.
// What the hub publishes back is tavo_uds_pub.h.
#include <cjson/cJSON.h>

#include <string>

#include "tavo_devlist.h"

#define TAVO_UDS_FILTER_COUNT 38
#define TAVO_UDS_HANDLE_COUNT 37

// ---- subscriptions and dispatch (tavo_uds.cpp) ------------------------------

// The receive queue and the worker thread "envt_rx_data_handler". Once.
int tavo_uds_init();
// Subscribes the 38 filters under "master_control" and returns once the
// broker confirmed them.
int tavo_local_mqtt_sub();
int master_control_sub_service();
// The subscription callback: copies and queues, nothing else.
int local_env_receiver(const char* topic, const char* evt_data);
// One received message as the worker handles it: each top-level object of
// the payload is an envelope, opened and dispatched in order.
void tavo_uds_message_handle(const char* topic, const char* payload);
// Opens one envelope object and dispatches it. 0 when it reached a handler.
int envt_subscribe_data_handle(const char* topic, const char* evt_data);
// The handler of the first row whose topic prefixes `topic`; -1 when none.
int event_dispatch_handle(const char* topic, cJSON* payload);
// The 38 filters in subscription order (home MAC filled in).
int tavo_uds_filters(char filters[TAVO_UDS_FILTER_COUNT][64]);
// Messages waiting for the worker.
int tavo_uds_queue_depth();
// What the hub did since start: messages taken off the queue and finished,
// envelopes opened and handed to a handler, envelopes dropped as malformed or
// undecryptable, device statuses this host published itself read back (and
// left alone), messages refused because the queue was full.
typedef struct {
  unsigned long messages;
  unsigned long dispatched;
  unsigned long dropped;
  unsigned long own_status;
  unsigned long overflow;
} tavo_uds_stats_t;
void tavo_uds_stats(tavo_uds_stats_t* out);
// Hands `text` to the request thread as a received packet. The request's
// context is a heap copy of the device MAC `mac` (null when empty), which the
// request thread looks up under the register's lock when it runs and then
// frees: an entry may be deleted while the request waits. 0 or -1 (nothing
// queued, the copy freed).
int tavo_uds_request_post(const std::string& text, const dev_socket_t& sock, const char* mac);

typedef int (*event_handle_t)(const char* topic, cJSON* payload);
typedef struct {
  char topic[32];
  event_handle_t handler;
} event_handle_map_s;
extern const event_handle_map_s event_handle_map[TAVO_UDS_HANDLE_COUNT];

// ---- event handlers ------------------------------------------------------------
// Device events: tavo_uds_handle.cpp; the host's own events ("/host" columns,
// "/key", "/appInsInfo") and the host values below: tavo_uds_handle_host.cpp;
// the pairing window and the delayed bus checks: tavo_uds_handle_timers.cpp.

int env_type_0_handle(cJSON* plaintext, const char* sub, const char* topic);
int env_type_1_handle(cJSON* plaintext, const char* sub, const char* topic);
int env_type_4_handle(cJSON* plaintext, const char* sub, const char* topic);
int env_type_5_handle(cJSON* plaintext, const char* sub, const char* topic);
int evnt_handler_cb_jsonStatus(const char* topic, cJSON* payload);
int evnt_handler_cb_jsonReq(const char* topic, cJSON* payload);
int evnt_handler_cb_binStatus(const char* topic, cJSON* payload);
int dev_status_handle(cJSON* payload, const char* mac, const char* topic);
int env_store4massage_handle(cJSON* plaintext, const char* mac, const char* sub);
int env_timeinfo_handle(cJSON* plaintext, const char* mac, const char* sub);
int env_device_room_set_handle(cJSON* payload, const char* topic);
int env_scene_set_handle(cJSON* payload, int flag);
int evnt_handler_cb_notive(const char* topic, cJSON* payload);
int evnt_handler_cb_appInfo(const char* topic, cJSON* payload);
int event_hb_handle(cJSON* payload);
int host_default_scene_ctrl(int scene_id);

// Pairing window (30-minute time-out through event 4117) and its suspension
// around backup and restore.
int matching_timeout_timer_create();
int matching_timeout_timer_delete();
int matching_timeout_handler();
// Pairing completes: the window closes as a match, "/host" hears
// ("matching", "matched"), Bluetooth stops advertising.
int tavo_host_match_done();
// tavo_host_match_done after `ms` (on the event loop). 0 or -1.
int tavo_event_trig_delay(long ms);
int match_change_by_backup_restore(int enter);
// Delayed bus checks (events 4119 and 4118).
int sub_dev_online_sync_delay(int ms, int type);
int sub_dev_status_sync_delay(int ms, int type);
int sub_dev_online_sync_again();
int sub_dev_status_sync_again();

// A copy of the last "opToken" value (caller deletes); null when none. The
// scene lock, bind result and the settings below are host state
// (tavo_info_state.h).
cJSON* tavo_uds_opgateway_tokens();
// Registers the event-loop rows of the handlers (4117, 4118, 4119). Once.
void tavo_uds_handle_init();

// ---- device information events (tavo_uds_devinfo.cpp) ------------------------

int env_type_7_handle(cJSON* plaintext, const char* sub, const char* topic);
int devInfoHttp_event_msg_handle(const char* topic, cJSON* body);
int devInfoHttp_info_handle_from_mqtt(tavo_subdev_list_t* record);
int devInfoHttp_info_handle_from_mAPP(tavo_subdev_list_t* record);
// Releases a UDP or central-controller device: name cleared, SERVER_RELEASE,
// macId -1 (UDP), republished, ordered to reset. The entry stays.
int tavo_uds_device_release(tavo_subdev_list_t* entry);
// Removes the device `mac` (its entry's own MAC) of type `type` from the
// register, from the lighting module when it is a lighting device, and its
// retained record from the bus (event 4122). 0, or -1 when it was not
// registered.
int tavo_uds_device_remove(const char* mac, dev_type_t type);
// The short id of a room the app names by its full id; the id itself when the
// room list does not know it (0 stays "no room").
unsigned roomId_to_sId(unsigned roomId);
