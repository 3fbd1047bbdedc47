#pragma once
// Pushes to the app and their resend channel (tavo_cloud_app.cpp): a service
// the handlers and the event loop use, apart from the request thread's header
// so that its users stay below the dispatcher.
#include <cjson/cJSON.h>

#include "tavo_devlist.h"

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
