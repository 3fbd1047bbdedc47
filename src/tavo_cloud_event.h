#pragma once
// The event-loop side of request dispatch (tavo_cloud_event.cpp): the event
// rows this unit handles, the connection status upload, the host-status
// upload, the heart-beat supervision and the periodic timers. Apart from the
// request thread's header so that the hub and the handlers that only post
// uploads need not see the request thread.
#include <cstdint>

#include <cjson/cJSON.h>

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
