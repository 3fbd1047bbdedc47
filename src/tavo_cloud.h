#pragma once
// Request dispatch: the request queue, the request thread that unwraps,
// decrypts, dispatches and answers packets, the event-loop callback and the
// heart-beat supervision of sub-devices.
#include <cstddef>
#include <cstdint>

#include "tavo_devlist.h"
#include "tavo_request.h"

int device_handle_create();

#include <cjson/cJSON.h>

// One request taken off the queue, start to finish (the body of one turn of
// request_handle_task). The item's data is consumed.
void request_process(request_type_t* item, request_data_t* req);
void* request_handle_task(void* arg);

// Event-loop callback: internal events become outgoing packets.
int tavo_event_loop_cb(uint32_t event, void* ctx);
int tavo_send_udpdev_connect(cJSON* online, cJSON* offline);
int tavo_connect_upload_delay();
// One pass of the heart-beat supervision (what the "hb_timeout" timer runs).
void tavo_hb_timeout_check(void* arg);
int scan_period_timer_start();
int second_period_timer_start();
