#pragma once
// Request dispatch: the request thread that unwraps, decrypts, dispatches and
// answers packets (tavo_cloud.cpp), and the event-loop side: the event rows
// this unit handles, the connection status upload, the heart-beat supervision
// and the periodic timers (tavo_cloud_event.cpp).
#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

#include "tavo_devlist.h"
#include "tavo_request.h"

// Opens the request queue (a queue that cannot be opened ends the process),
// starts the request thread once, and the event-loop side.
int device_handle_create();
// Stops the request thread (tests: a later device_handle_create starts a new
// one). Nothing else is undone.
void device_handle_reset();

// One request taken off the queue, start to finish (the body of one turn of
// request_handle_task). The item's data is consumed.
void request_process(request_type_t* item, request_data_t* req);
void* request_handle_task(void* arg);

// Fills this unit's rows of the event table, installs tavo_event_loop_cb as
// the event-loop callback and starts the "hb_timeout" timer (each once).
void tavo_cloud_event_init();
// Event-loop callback: runs the handler of the event's row; an event nobody
// handles is logged, and a context it owns is freed.
int tavo_event_loop_cb(uint32_t event, void* ctx);
int tavo_send_udpdev_connect(cJSON* online, cJSON* offline);
int tavo_connect_upload_delay();
// One pass of the heart-beat supervision (what the "hb_timeout" timer runs).
void tavo_hb_timeout_check(void* arg);
// The same pass at the process clock reading `now`: 1 when a device changed
// state (a connection status upload was posted), else 0.
int tavo_hb_timeout_scan(unsigned long now);
int scan_period_timer_start();
int second_period_timer_start();
