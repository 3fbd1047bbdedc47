#pragma once
// Requests for the mesh devices: the subsystem's own bus subscription (13
// topics, client "fastcon_123"), the dispatch table that hands each message
// to its handlers, the unwrapping of the encrypted requests, and the
// handlers that turn them into queued module commands: device control,
// deletion, key and host events, room control, and the scene requests.
//
// Every handler runs on the fastcon main thread, one message at a time; they
// only append to the link's rings and use the table operations. No reply goes
// to the requester from here: results reach the app as status events.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>

#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_table.h"

#define FASTCON_CLIENT_PREFIX "fastcon"
#define FASTCON_CLIENT_SUFFIX "123"
#define FASTCON_TOPIC_COUNT 13
#define FASTCON_PACK_MAX 16383
#define FASTCON_INBOUND_MAX 1000        // bus messages waiting for the main thread
#define FASTCON_BIN_MAX 100             // hex characters of a converted command
#define FASTCON_CURTAIN_SCENE_BASE 1792 // a room's curtains go to scene base + percent
#define FASTCON_IDLE_SCENE 100          // a panel key "unbound" from its scene
#define FASTCON_WHOLE_HOUSE_SCENE 255
#define FASTCON_WHOLE_HOUSE_SCENE_2 250

typedef int (*fastcon_event_handler_t)(const char* topic, cJSON* item);
typedef struct {
  char topic[32];  // a prefix, compared over its own length
  fastcon_event_handler_t handler;
} fastcon_event_handle_t;

// The bus callback (on the subscriber client's thread): copies the payload
// and queues (topic, copy) on the subsystem's inbound list, holding only the
// list's own leaf lock.
void fastcon_env_receiver(const char* topic, const char* payload);
// Calls every handler whose prefix matches ("[FASTCON]fastcon topic can't
// paired\n\r" when none does).
int fastcon_event_dispatch_handle(const char* topic, cJSON* item);

// Unwrapping: a device request ("tcid" must be a row of fa_table, responses
// ignored) opens with the home key, else with the key of the register entry
// "tcid" names (what the host itself publishes for a device is sealed so); a
// host event with the key its selector names (random, default or none). The
// request: the payload's "plaintext" object when it has one, else the
// payload; null when it cannot be opened.
cJSON* fastcon_request_event_pack_get(cJSON* item, char* tcid, int tcid_size);
cJSON* fastcon_event_pack_get(cJSON* item);

// Topic handlers.
int fastcon_ctrl_handle(const char* topic, cJSON* item);           // "/jsonRequest"
int fastcon_device_delete_handle(const char* topic, cJSON* item);  // "deletedev8app/#"
int fastcon_key_handle(const char* topic, cJSON* item);            // "/key"
int fastcon_status_handle(const char* topic, cJSON* item);         // "/host"
int fastcon_device_bind_handle(const char* topic, cJSON* item);    // "device/bind"
int fastcon_scene_delete_handle(const char* topic, cJSON* item);   // "scene/set"
int fastcon_scene_set_handle(const char* topic, cJSON* item);      // "scene/set"
int fastcon_scene_deleteb_handle(const char* topic, cJSON* item);  // "scene/deleteb/"
int fastcon_scene_bind_handle(const char* topic, cJSON* item);     // "scene/bind/"
int fastcon_scene_unbind_handle(const char* topic, cJSON* item);   // "scene/unbind/"
int fastcon_scene_ctrl_handle(const char* topic, cJSON* item);     // "scene/broadcast"
int fastcon_scene_lock_handle(const char* topic, cJSON* item);     // "/parameter"
int fastcon_scene2_lock_handle(const char* topic, cJSON* item);    // "/scene/lock2"
int fastcon_query_device_handle(const char* topic, cJSON* item);  // "fastcon/check"
// A panel key press reported by the module (AT+SCENE, 12 bytes or more): a
// reply row filled at start.
int at_scene_msg_recv(const uint8_t* data, int len);

// The unwrapped control request itself: "sub" or "mac" names the device.
int fastcon_ctrl_request(cJSON* request);
// Turns a converted request ("bin"/"atcmd", or the key-based forms) into
// queued commands for one device row.
int fastcon_cmd_to_at(cJSON* converted, const host_fastcon_devcie_info_t* device);
// The same for a scene release, with the binding's record.
int fastcon_scene_cmd_to_at(cJSON* converted, const host_fastcon_scene_devcie_info_t* binding);

// Called by other units.
// Room-wide control (the host's group-control request): DevType 7 curtains,
// 8 lights by Pow (0 off, 1 on, 2 brightness Lum, 3 colour temperature).
int fastcon_device_all_ctrl(int Room_ID, int Pow, int DevType, int Lum, int ColorTemp, int CurPercent);
// The app deleted a device (the event hub): reset over the mesh, remember in
// fa_delete_table, drop the rows. 0 or -1.
int fastcon_device_applet_delete_handle(const char* mac);
// A device moved to another room (the event hub); a model with "_" is
// refused. 0 or -1.
int fastcon_room_set_handle(const char* mac, const char* mid, unsigned roomId);
// The curtains of a room (0 = every room) to a percentage.
int three_parties_curtain_group_ctrl(int Room_ID, int CurPercent);

// The subscriber and the main thread's service. Messages are taken only
// while the link is up (fastcon_event_serving), the list is bounded.
int fastcon_event_subscribe();  // the 13 topics; returns once subscribed. 0 or -1
void fastcon_event_serving(bool on);
// Handles the oldest message (each JSON object of its payload in turn);
// false when there was none.
bool fastcon_event_serve_one();

// Shared by the handlers: a member of the request, else of the event around
// it; a whole number member (a number, or a decimal text); a request
// converted by the device's model and handed to fastcon_cmd_to_at.
const cJSON* fastcon_member(const cJSON* request, const cJSON* item, const char* name);
bool fastcon_int(const cJSON* obj, const char* name, long long lo, long long hi, long long* out);
int fastcon_convert_to_at(const host_fastcon_devcie_info_t& device, cJSON* request);
// Unwraps a host event and calls fn(column, value) for each pair of its
// "cols"/"dat". 0, or -1 (logged) when it has none.
int fastcon_walk_columns(const char* who, cJSON* item, const std::function<void(const char*, const cJSON*)>& fn);

// The handlers' own state.
// 14 rows; every matching row is called, in table order.
extern const fastcon_event_handle_t fastcon_event_handle_map[14];
extern int default_scene_id;  // set by a panel's default-scene key
