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
// request_handle_task): run under the register lock, its reply written after
// the lock is released. The caller still frees the item's data and ctx.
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
// Uploads the host's own status (enrolment flag, scene lock, bind result and
// gateway tokens: "active", "scenelock", "BindResult", "opToken") as the home
// host's status on the local bus ("/jsonStatus/<home MAC>"), from where the
// cloud connection sends it to the cloud. The result of the publication.
int tavo_host_status_upload_mqtt();
// One pass of the heart-beat supervision (what the "hb_timeout" timer runs).
void tavo_hb_timeout_check(void* arg);
// The same pass at the process clock reading `now`: 1 when a device changed
// state (a connection status upload was posted), else 0.
int tavo_hb_timeout_scan(unsigned long now);
int scan_period_timer_start();
int second_period_timer_start();

// ---- pushes to the app and their resend channel (tavo_cloud_app.cpp) ------

// Sends `text` to the app (event 4106, "miniAppRes") at once and then once a
// second until the app acknowledges it, at most ten more times. A later text
// replaces the one being resent. Null `app`: the entry of "miniApp". 0 or -1.
int miniApp_retry_response_send(tavo_subdev_list_t* app, const char* text);
// Stops the resends (the next tick of the timer ends them).
int checkRes_send_retry_cansle();
// Whether a text is still being resent (tests).
int miniApp_retry_active();
// One tick of the resend timer (what "miniApp_resend_timer" runs).
void miniApp_resend_tick(void* arg);
// One page (up to 10 devices from `start`) of the device list to the app:
// registered devices matching `selector` when `from_register` is set, else
// the records of `list`. Returns the list's total, -1 when nothing was sent.
int tavo_miniApp_devListPush_send(tavo_subdev_list_t* app, int from_register, unsigned start,
                                  tavo_subdev_info_list_t* list, dev_type_t selector);
// Wraps one page {"t":"devListPush","i","sum","devList"} and sends it through
// the resend channel. Takes `devList` (deleted whatever the outcome).
int miniApp_devListPush_Package_send(tavo_subdev_list_t* app, unsigned index, unsigned total, cJSON* devList);
