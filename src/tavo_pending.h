#pragma once
// Calls into units this program does not have yet: the lighting module, the
// schedules, the status cache, updates, backup and restore, Wi-Fi and
// Bluetooth, the diagnostics record. Each is declared here under the name of
// the real function and defined once, with external linkage, in
// tavo_pending.cpp, where it logs that the unit is missing and fails.
//
// A unit that lands deletes its rows from both files and declares the
// functions in its own header: a definition left behind on either side is a
// duplicate symbol, so the link fails instead of a stand-in silently hiding
// the real code.
//
// Where the unit's own header already exists and declares the function with
// the signature its callers use, that header is included here instead of a
// declaration, so the stand-in is defined against the real declaration. The
// rows that remain are calls whose real form differs (the unit's header
// names it; the caller changes when the unit lands) or that no header
// declares yet.
#include <cjson/cJSON.h>

#include <cstddef>

#include "common/tavo_backend.h"
#include "tavo_devlist.h"
#include "tavo_ota.h"
#include "tavo_redis.h"
#include "tavo_so.h"
#include "tavo_timer_app.h"
#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_fastcon/src/fastcon_table.h"

// ---- lighting module -------------------------------------------------------
// Declared in fastcon_event.h: new_online_device_list.
// Declared again here, as fastcon_handle.h has them, because that header sits
// among the handlers, above the publishers that call these two; the lighting
// unit reaches them through a register observer instead when it lands.
int fastcon_device_applet_delete_handle(const char* mac);
int fastcon_room_set_handle(const char* mac, const char* mid, unsigned roomId);
int fastcon_new_online_add(const char* mac);         // a device pushed by the app joins the polling
int event_mulSwitch_status_sync(tavo_subdev_list_t* entry);  // register locked by the caller

// ---- schedules -------------------------------------------------------------
// tavo_timer_app_empty is declared in tavo_timer_app.h. The rest are the
// callers' forms of the list operations declared there (which take the list,
// a node and the device's limit).
// The app's schedule commands; results are the app's codes (200 done, 500
// refused, ...).
int timer_node_Add(const char* mac, long long timeid, const cJSON* body);
int timer_node_Modify(const char* mac, long long timeid, const cJSON* body);
int timer_app_delete(const char* mac, long long timeid);
char* timer_app_list_get_Timedat();  // the whole list as a heap text, null when none
// The retained "TimerInfo" list read back at start.
int timer_app_list_size();
void* timer_node_create(long tid, long pday, long hour, long min, long enable, const char* action);
int timer_node_Add(void* node, const char* mac, bool isMultiSwitch, const char* mid);

// ---- status cache ------------------------------------------------------------
// get_roomlist_from_reids and scene_touch_status_push_handle are declared in
// tavo_redis.h.
int tavo_udpdev_scene_settings_push(tavo_subdev_list_t* entry);  // register locked by the caller

// ---- updates -----------------------------------------------------------------
// so_mqtt_sub_list_add (tavo_so.h), tavo_ota_version_check and
// tavo_ota_thread (tavo_ota.h) are declared in their units' headers.
int plugin_host_so_version(char* out, std::size_t size);  // "ver" of the host's own module

// ---- backup and restore, schedules' restart record ---------------------------
// tavo_backup_nblocking is declared in common/tavo_backend.h, which also
// names the real restore start with the request's touch flag.
int tavo_sd_restore_nblocking(int type);
int tavo_cloudbackup_handle(cJSON* body, void* unused);
int publish_cbackup_restart_event(cJSON* body);  // the stored settings into `body`
long host_run_minutes();                         // from the running-time record

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char* command);
int tavo_dev_checking_handle(cJSON* body, void* unused);
int tavo_activation_handle(cJSON* body, void* unused);
int miniApp_activation_res_push(int result);
int set_host_net(int connected);
