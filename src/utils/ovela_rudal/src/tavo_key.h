#pragma once
// The configuration key: raw input events become a debounced press/release
// state machine (one tick per 10 ms), short presses are counted in bursts and
// long presses measured, and the gestures are announced as bus events
// ("/key", "/host") so the hub and every other listener react; the key calls
// no other unit's actions directly. It also follows the "/host" results of
// backup, restore and the factory test on its own bus client "key_server".
#include <cstdio>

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
