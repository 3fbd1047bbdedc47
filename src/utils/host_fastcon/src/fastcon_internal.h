#pragma once
// The lighting's shared state above the link, for the subsystem's own files
// only: the tables' locks, the query cycle, the offline list, the control
// shadow and the scene locks (see fastcon_main_internal.h for the link's).
#include <cjson/cJSON.h>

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
extern int scene_lock_one;
extern int scene_lock_two;
extern int scene_lock_three;
extern int scene_linkpad2_status;
