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
#include <ctime>

#include "common/tavo_backend.h"
#include "tavo_devlist.h"
#include "tavo_ota.h"
#include "tavo_redis.h"
#include "tavo_so.h"
#include "tavo_timer_app.h"
#include "utils/wireless/src/tavo_wifi_manager.h"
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

// ---- diagnostics and backup, called by the schedules' services --------------
// The recorded start of the host (calibrated clock), the weekly upload slot,
// the cloud-backup time, the host status timer and the home host's status.
int set_host_run_time(time_t start, int flag);
int modify_timer_time(int weekday, int hour, int minute);
int refresh_cloud_backup_time(time_t start, int a, int b, int c, int d);
int update_host_jsonstatus_timer_pthread();
int update_homeHost_mqtt_status();

// ---- updates -----------------------------------------------------------------
// so_mqtt_sub_list_add (tavo_so.h), tavo_ota_version_check and
// tavo_ota_thread (tavo_ota.h) are declared in their units' headers.
int plugin_host_so_version(char* out, std::size_t size);  // "ver" of the host's own module

// ---- backup and restore, schedules' restart record ---------------------------
// tavo_backup_nblocking is declared in common/tavo_backend.h, which also
// names the real restore start with the request's touch flag.
int tavo_sd_restore_nblocking(int type);
int tavo_cloudbackup_handle(cJSON* body, void* unused);

// ---- Wi-Fi and Bluetooth -------------------------------------------------------
// tavo_wifi_on, tavo_wifi_off, wifi_connect and tavo_wifi_connect_confirm
// are declared in tavo_wifi_manager.h, tavo_bt_status_set in tavo_combo.h.
int tavo_event_trig_delay(long ms);  // the pairing completion after a reported join

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char* command);
int tavo_dev_checking_handle(cJSON* body, void* unused);
int tavo_activation_handle(cJSON* body, void* unused);
int miniApp_activation_res_push(int result);
int set_host_net(int connected);
