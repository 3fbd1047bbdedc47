#pragma once
// Calls into units this program does not have yet: the diagnostics record,
// the cloud-backup time and the host status channel the schedules' services
// call, the host commands and enrolment answers. Each is declared here under the name of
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
#include "tavo_backup.h"
#include "tavo_devlist.h"
#include "tavo_ota.h"
#include "tavo_redis.h"
#include "tavo_so.h"
#include "tavo_timer_app.h"
#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_fastcon/src/fastcon_table.h"

// ---- lighting module -------------------------------------------------------
// The lighting unit's functions are declared in its own headers
// (fastcon_event.h, fastcon_handle.h).

// ---- diagnostics and backup, called by the schedules' services --------------
// The recorded start of the host (calibrated clock),
// the cloud-backup time, the host status timer and the home host's status.
int set_host_run_time(time_t start, int flag);
int refresh_cloud_backup_time(time_t start, int a, int b, int c, int d);
int update_host_jsonstatus_timer_pthread();
int update_homeHost_mqtt_status();

// ---- backup and restore, schedules' restart record ---------------------------
// tavo_backup_nblocking and tavo_sd_restore_nblocking are declared in
// common/tavo_backend.h, tavo_cloudbackup_handle in tavo_backup.h.

// ---- host commands, enrolment and diagnostics ------------------------------------
int host_cloud_cmd_handle(const char* command);
int tavo_dev_checking_handle(cJSON* body, void* unused);
int tavo_activation_handle(cJSON* body, void* unused);
int miniApp_activation_res_push(int result);
int set_host_net(int connected);
