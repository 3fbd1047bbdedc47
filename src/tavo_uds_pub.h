#pragma once
// The event hub's output side: every event the host publishes on the local
// MQTT bus about its devices, rooms and itself. Each publisher wraps its body
// in the same two layers: the event payload {mac, sub, mid, plaintext} and the
// bus envelope {cid, tcid, uid, t:"pack", i, pack}, where `i` names the key
// the receiver opens `pack` with. What differs is the topic, the body, the
// MACs of the two layers, `i` and the retain flag.
//
// Safe to call from any thread (the bus queues what it is given). Functions
// taking a register entry read it under the register's lock. 0 on success,
// -1 when nothing was published (the reason is logged).
#include <cjson/cJSON.h>

#include "tavo_devlist.h"

// Kinds of even_dev_ctrl_publish().
typedef enum {
  UDS_TYPE_NONE = 0,
  UDS_TYPE_STATUS = 1,
  UDS_TYPE_CTRL = 2,
  UDS_TYPE_DELETEDEVINFO = 3,
  UDS_TYPE_CALCULATIONSTATUS = 4,
  UDS_TYPE_STATUS_MQTT = 5,
  UDS_TYPE_TIMER_BROACSAST = 6,
  UDS_TYPE_TIMERINFO = 7,
} uds_pub_type_t;

// ---- the three generic builders -------------------------------------------

// Body: the JSON text `plaintext`. Payload mac: dev's MAC or this host's; sub:
// subdev's MAC or ""; mid: subdev's model id or the host's. i 1 for
// "soUpdateRes", else 0.
int event_type_0_publish(const char* topic, const tavo_subdev_list_t* dev, const tavo_subdev_list_t* subdev,
                         const char* plaintext, int retain);
// Body {"cols":[...],"dat":[...]}: `cols` and `dat_str` both JSON array
// texts, or one column name with the value `dat_str` (a string) or, when
// `dat_str` is null, the number `dat_int`.
int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* sub);
// Device information {"t":"devinfo","newly","infolist":[13 positional
// members]}. Without a topic: "devinfo/<payload mac>/<record mac>" with i 1.
int event_type_7_publish(const tavo_subdev_list_t* dev, const tavo_subdev_list_t* record, int isnewly,
                         const char* topic, int retain);

// ---- the publishers ---------------------------------------------------------

int event_host_publish(const char* cols, const char* dat_str, int dat_int);
int event_host_reset_publish();
int event_parameter_publish(const char* cols, const char* dat_str, int dat_int);
int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int);
int uds_subdev_status_check_publish(int devtype, const char* cols, const char* submac);
int event_sub_devinfo_publish(const tavo_subdev_list_t* record, int isnewly);
int event_pub_http_devinfo_publish(const tavo_subdev_list_t* record, int isnewly);
int event_subsub_devinfo_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child);
int event_virtual_devinfo_publish(const tavo_subdev_list_t* record);
int event_syncAckHttp_devListPush_publish(const tavo_subdev_list_t* record, int isnewly);
int event_syncAckHttp_subdev_info_publish(const tavo_subdev_info_t* entry, int isnewly);
int event_opDevices_info_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* record,
                                 dev_type_t devType, int isNewly);
int event_roomListInfo_publish(const char* roomlist);
int event_roomInfoHttp_publish(const char* roomlist);
int event_event_persistent_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child);
int event_device_event_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child,
                               const char* event);
int event_sub_subdev_status_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child);
int event_scene_rsp_publish(const tavo_subdev_list_t* record, int isfail);
// The same answer for a command whose "reqId" is given rather than kept in
// the record's `binCmd` (the retry list answers for commands it queued).
int event_scene_rsp_reqId_publish(const tavo_subdev_list_t* record, const char* reqId, int isfail);
int event_update_roomId_publish(const cJSON* json);
int event_failDevHttp_publish(int kind, const char* requestId);
int event_activationResHttp_send(const char* gnetKey, int r);
int event_soUpdateRes_publish(int res);
int publish_cbackup_restart_event();
int publish_groupCtrl_event(const char* cmd);
int cloud_backup_result(int r, const char* fileId);
int event_switch_bind_publish(const cJSON* json);
int event_room_set_publish(const char* mid, const char* mac, unsigned room);
int event_room_set_delay_publish(const char* mac, int send_now);
int event_host_onlinesub_publish();
// `ctx`: a register entry for kinds 1, 2, 4, 5; a heap text for 3, 6, 7
// (kind 3 frees it).
int even_dev_ctrl_publish(void* ctx, uds_pub_type_t pub_type);
// Walks the register (isRegisterList 1) or a linking list and publishes each
// entry not yet paired for `devType`, recording how far it went.
int event_syncAckHttp_send(int isRegisterList, tavo_subdev_info_list_t* list, dev_type_t devType);
int hostInfo_response_publish();
// "/host" "matching": "matched" when the host is bound to a home, else
// "unmatch".
int evn_host_match_status_sync();

// Retained availability of a device: {"online","reason","last_seen"} on
// "/availability/<home MAC>/<device MAC>".
int event_availability_publish(const tavo_subdev_list_t* entry, const char* reason);

// Fills the hooks the lower units left for publishing (register publisher
// table and observers, event-loop rows whose target is a publisher). Once, at
// start, before the services.
void tavo_uds_pub_init();
// Undoes tavo_uds_pub_init and drops the pending room publications (tests:
// later suites of the same process start without these hooks).
void tavo_uds_pub_reset();
