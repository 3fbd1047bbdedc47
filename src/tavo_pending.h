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
#include <cjson/cJSON.h>

#include <cstddef>

#include "tavo_devlist.h"

// ---- lighting module -------------------------------------------------------
const char* fastcon_module_mac();                    // the module's MAC text ("" when unknown)
int at_setinfo_msg_add_queue(const char* netKey);    // the home network key to the module
int fastcon_new_online_add(const char* mac);         // a device pushed by the app joins the polling
int new_online_device_list(const char* mac);         // a device announced on the bus joins the polling
int fastcon_all_refresh_list();                      // the lighting tables follow the register
int fastcon_device_applet_delete_handle(const char* mac);
int fastcon_room_set_handle(const char* mac, const char* mid, unsigned roomId);
int at_scene_ctrl_msg_add_queue(int sceneId);
int event_mulSwitch_status_sync(tavo_subdev_list_t* entry);  // register locked by the caller

// ---- schedules -------------------------------------------------------------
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
int tavo_timer_app_empty(const char* mac);

// ---- status cache ------------------------------------------------------------
int get_roomlist_from_reids();
int scene_touch_status_push_handle(cJSON* json);
int tavo_udpdev_scene_settings_push(tavo_subdev_list_t* entry);  // register locked by the caller

// ---- updates -----------------------------------------------------------------
int so_mqtt_sub_list_add(const char* mid);
int plugin_host_so_version(char* out, std::size_t size);  // "ver" of the host's own module
const char* tavo_ota_version_check();                      // the new hid text, null when none
int tavo_ota_thread(const char* url);

// ---- backup and restore, schedules' restart record ---------------------------
int tavo_backup_nblocking(int kind);
int tavo_sd_restore_nblocking(int type);
int tavo_cloudbackup_handle(cJSON* body, void* unused);
int publish_cbackup_restart_event(cJSON* body);  // the stored settings into `body`
long host_run_minutes();                         // from the running-time record

// ---- Wi-Fi and Bluetooth -------------------------------------------------------
int tavo_wifi_on();
int tavo_wifi_off();
int wifi_connect(const char* ssid, const char* psw);
int tavo_wifi_connect_confirm();
int tavo_bt_status_set(int status);
int tavo_event_trig_delay(long ms);  // the pairing completion after a reported join

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char* command);
int tavo_dev_checking_handle(cJSON* body, void* unused);
int tavo_activation_handle(cJSON* body, void* unused);
int miniApp_activation_res_push(int result);
int set_host_net(int connected);
