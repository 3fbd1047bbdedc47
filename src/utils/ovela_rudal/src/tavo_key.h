#pragma once
// The configuration key: raw input events become a debounced press/release
// state machine (one tick per 10 ms), short presses are counted in bursts and
// long presses measured, and the gestures are announced as bus events
// ("/key", "/host") so the hub and every other listener react; the key calls
// no other unit's actions directly. It also follows the "/host" results of
// backup, restore and the factory test on its own bus client "key_server".
#include <atomic>
#include <cstdio>

#include "platform/tavo_input.h"

#define TAVO_KEY_NAME "configurationKey"
#define TAVO_KEY_CODE 240            // the input key code the entry follows
#define TAVO_KEY_TICK_MS 10
#define TAVO_KEY_DEBOUNCE_TICKS 5    // a press counts after 50 ms of contact
#define TAVO_KEY_BURST_END_TICKS 200 // a burst closes 2 s after the last release
#define TAVO_KEY_RESET_TICKS 999     // held longer (10 s): factory reset
#define TAVO_KEY_PAIR_MIN 5          // presses in a burst that open pairing ...
#define TAVO_KEY_PAIR_MAX 17         // ... up to this many
#define TAVO_KEY_BROADCAST_MIN 18    // and from here the reset broadcast (test benches)
#define TAVO_KEY_TEST_CONFIG "/data/domuso/data/test.config"
#define TAVO_KEY_BROADCAST_SCENE 253 // the scene the reset broadcast sends (0xFD)
#define TAVO_KEY_TEST_NODE_RUNNING 2 // flag_test_node while the factory test node runs

typedef enum {
  KEY_IDLE = 0,
  KEY_READY_PRESS = 1,
  KEY_PRESS = 2,
  KEY_READY_RELEASE = 3,
  KEY_RELEASE = 4,
} key_state_t;

typedef enum {
  KEY_LEVEL_LOW = 0,
  KEY_LEVEL_HIGH = 1,  // while pressed
} key_eleLevel_t;

struct key_class;
typedef void (*key_handle_func_t)(struct key_class* key);

// The key table's one entry. The capture thread writes eleLevel; the monitor
// thread runs the state machine and the handler.
typedef struct key_class {
  char keyname[128];
  key_state_t state;
  int touch_continue_count;  // presses in the current burst
  int state_keep_times;      // 10 ms ticks in the current state
  char keyvalue_path[64];    // "/dev/input/event0"
  FILE* fp;
  char check_cmd[64];        // empty
  key_handle_func_t key_handle_func;
  key_eleLevel_t eleLevel;
  int code;
} key_class_t;

// Starts the thread "key_init" (capture "key_event_capture_task" and monitor
// "key_monitor") and the bus listener "env_backup_subscribe". 0 or -1.
int server_key();
// One 10 ms step of the state machine from the current level.
void key_value_reflush(key_class_t* key);
// The gestures' actions after each step (pairing, reset, broadcast).
void configuration_key_handler(key_class_t* key);
// 1 while released (level low), 0 while pressed.
int key_get_value(key_class_t* key);
// Announces the reset on "/key", shows it on the LED, removes the lighting
// and status files and wipes the identity parameters.
void factory_reset();

// The gestures as bus events: {"cols":[...],"dat":[...]} of one element each.
int enter_pair_net_state();  // "/key" key matching
int enter_restore_state();   // "/key" key sdRestore
int enter_backup_state();    // "/key" key backup
int even_enter_reset();      // "/key" key reset
int exit_backup_state();     // "/host" backup interrupt
int exit_restore_state();    // "/host" restore interrupt
int even_reset_done();       // "/host" reset done

// ---- the entry and its flags ---------------------------------------------------
// The key table's one entry.
key_class_t* key_entry();
// Tests: the entry and every flag as a start finds them.
void key_reset();
// Follows one input record: a key event of the entry's code sets the level
// (and wakes the monitor). Other records are ignored.
void key_capture_event(key_class_t* key, const tavo_input_event_t* event);
// While set, the handler does nothing (a restore holds it; a failed restore
// releases it).
void key_control_lock_set(int on);
int key_control_lock_get();
// 2 while the factory test node runs: the key then only drives the LED.
extern std::atomic<int> flag_test_node;
// The last backup and restore results from "/host": 1 success, -1 failure,
// 0 none yet; and the exit-factory mark.
int key_backup_result();
int key_restore_result();
int key_factory_exit_mark();
// Tests: catches the reset broadcast's scene instead of queueing it to the
// lighting module (null: the lighting module's scene command).
void key_scene_broadcast_set_hook(int (*hook)(int scene));
// The key's bus listener ("key_server" on "/host").
void mqttevent_cb_handler(const char* topic, const char* payload);
