#pragma once
// The binary-command queue of Wi-Fi/UDP sub-devices: commands are queued per
// device, sent one at a time, resent every 2 s until the device answers "res"
// (three sends at most), and their results reported. One thread works the
// queue, a 100 ms timer counts its waits down, the request thread queues and
// acknowledges; one lock guards the queue (taken after the register's lock,
// never before it).
#include "tavo_devlist.h"

typedef enum {
  FLAG_RES_IDLE = 0,
  FLAG_RES_SUCCESS = 1,
  FLAG_RES_FAILURE = 2,
  FLAG_RES_TIMEOUT = 3,
  FLAG_RES_IGNORE = 4,
} bincmd_res_t;

#define BINCMD_RETRY_SENDS 3      // sends of one command
#define BINCMD_RETRY_PERIOD 2000  // ms between sends
#define BINCMD_QUEUE_MAX 10       // commands kept per device; the oldest goes first

// Creates the queue, the 100 ms timer "bincmd_retry_timer_reflesh" and the
// thread "bincmd_retry_handler" (once). 0 or -1.
int bincmd_retry_thread();
// Stops the thread, deletes the timer and empties the queue (tests).
void bincmd_retry_reset();
// One pass over the queue: what the thread runs every 10 ms.
void bincmd_retry_pass();

// Queues a command text for the device. 0, -1 for an entry without MAC, -2
// for a missing argument.
int subdev_udp_bincmd_ctrl(tavo_subdev_list_t* entry, const char* command);
// Marks every queued command of the device ignored.
int subdev_udp_bincmd_clean(tavo_subdev_list_t* entry);
// The device answered its current command. 0, or -1 when nothing was being
// sent to it.
int bincmd_retry_ack(const char* mac, bincmd_res_t result);
// Commands queued for the device (0 when none), and those of them still
// waiting for an answer.
int bincmd_retry_count(const char* mac);
int bincmd_retry_pending(const char* mac);

// What a finished command leads to (scene response, register removal after a
// reset, a scan after an unanswered status check).
void tavo_udp_respone_handle(tavo_subdev_list_t* entry, const char* command, bincmd_res_t result);

// Commands the host makes for a device, each queued.
int subdev_udp_reset_command_send(tavo_subdev_list_t* entry);
int subdev_udp_scan_command_send(tavo_subdev_list_t* entry);
int subdev_udp_statusCheck_send(tavo_subdev_list_t* entry);
int tavo_udpdev_set_reportFreq(tavo_subdev_list_t* entry);
// A scene on the device (operType 1 writes it, 2 deletes it); `cmd` is the
// command the scene runs when it comes (an object such as
// {"t":"cmd","opt":["Pow"],"p":[1]}, or that object as text; null when
// deleting). It travels to the converter as the scene's "cmd" member.
int tavo_udpdev_set_scene(tavo_subdev_list_t* entry, long sceneId, long operType, const char* reqId, unsigned roomId,
                          const cJSON* cmd = nullptr);
int tavo_udpdev_set_roomId(tavo_subdev_list_t* entry, unsigned roomId);
// Mirrors a queued command to the local bus.
int pub_binReques_event(tavo_subdev_list_t* entry, const char* command, int length);
