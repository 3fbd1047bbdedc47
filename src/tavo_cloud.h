#pragma once
// Request dispatch: the request thread that unwraps, decrypts, dispatches and
// answers packets (tavo_cloud.cpp). The event-loop side is tavo_cloud_event.h,
// the pushes to the app and their resend channel tavo_cloud_app.h.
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
