#pragma once
// The system LED ("LED_SYS", "/sys/class/leds/led0/brightness"). Many parts
// want to show something on it at once, so requests are host states kept in
// seven priority queues; a 10 ms loop shows the most urgent pending state and
// drives its blink pattern. States arrive by direct calls and from "/key" and
// "/host" events on the bus client "leds_server".
#include <semaphore.h>

#include <cstdio>
#include <string>

#define TAVO_LED_SYS_PATH "/sys/class/leds/led0/brightness"
#define TAVO_LED_TICK_MS 10
#define TAVO_LED_PRIORITIES 7
#define TAVO_LED_QUEUE_SLOTS 31

typedef enum {
  LED_SYS = 0,
  LED_MAX,
} led_index_t;

typedef enum {
  HOST_POWEROFF = 0,
  HOST_SYS_START = 1,
  HOST_STARTING = 2,
  HOST_STARTED = 3,
  HOST_RESETING = 4,
  HOST_PAIRING = 5,
  HOST_RESTORE_COMFIRM = 6,
  HOST_BACKUP_COMFIRM = 7,
  HOST_RESTORING = 8,
  HOST_BACKUPING = 9,
  HOST_UNPAIR = 10,
  HOST_RESTORE_SUCCESS = 11,
  HOST_BACKUP_SUCCESS = 12,
  HOST_RESTORE_FAIL = 13,
  HOST_BACKUP_FAIL = 14,
  HOST_ABNORMAL_SYSTEM = 15,
  HOST_ABNORMAL_NET = 16,
  HOST_ABNORMAL_CAN = 17,
  HOST_ABNORMAL_485 = 18,
  HOST_NORMAL = 19,
  HOST_FACTORY_ENTER = 20,
  HOST_FACTORY_MODE = 21,
  HOST_RESTORE_EXIT = 22,
  HOST_BACKUP_EXIT = 23,
  HOST_CAN_UNPAIR = 24,
  HOST_485_UNPAIR = 25,
  HOST_CAN_NORMAL = 26,
  HOST_485_NORMAL = 27,
  HOST_NET_NORMAL = 28,
  HOST_CAN_IDLE = 29,
  HOST_485_IDLE = 30,
  HOST_EMPTY = 32,  // a free slot
} led_host_state_t;

// Priority of each state 0..30 (0 most urgent).
extern const int state_priority_map[31];

// Status of a queue slot.
typedef enum {
  HANDLE_NEW = 1,
  HANDLE_RUNNING = 2,
  HANDLE_BLOCKED = 3,  // pre-empted by a more urgent state
  HANDLE_DONE = 4,
} handle_t;

typedef struct {
  led_host_state_t type;
  handle_t status;
} led_event_slot_t;

typedef struct {
  int count;
  led_event_slot_t slot[TAVO_LED_QUEUE_SLOTS];
} led_even_queue_s;

typedef struct {
  sem_t sem;  // initial 1: callers on any thread change the queues under it
  led_even_queue_s queue[TAVO_LED_PRIORITIES];
  int priority_running;
} led_events_s;

typedef enum { LED_OFF = 0, LED_ON = 1 } led_state_t;
typedef enum {
  LED_CLOSE = 0,
  LED_OPEN = 1,
  LED_BLINK_SINGLE = 2,
  LED_BLINK_LOOP = 3,
  LED_BLINK_TIMES = 4,
} led_ctrl_t;

// Periods in 10 ms ticks.
typedef struct {
  led_state_t state;
  led_ctrl_t control;
  int period;  // length of the current phase
  int on_period;
  int off_period;
  int keeping;  // ticks in the current phase
  int blink_times;
  void (*cb)(int led);  // blink-done callback
  FILE* fp;
  char path[64];
} led_class_t;

// LED events with a visible pattern (every other event leaves the LED as it is).
typedef enum {
  EVENT_LED_HOST_NORMAL = 7,
  EVENT_LED_HOST_FAULT = 11,
  EVENT_LED_HOST_MATCHING = 12,
  EVENT_LED_HOST_RESET = 13,
  EVENT_LED_HOST_MATCHING_UNMATCH = 17,
  EVENT_LED_HOST_STARTING = 27,
  EVENT_LED_HOST_STARTED = 28,
  EVENT_RESET_LED_ON = 33,
  EVENT_RESET_LED_DOWN = 34,
  EVENT_LED_FACTORY_ENTER = 35,
} led_event_t;

// States above 30 are refused ("type %d is illegal"). 0 or -1.
int led_events_queue_add(int led, led_host_state_t state);
int led_events_queue_rm(int led, led_host_state_t state);
int led_events_queue_resolve(int led, led_host_state_t state);  // mark done
// The state's slot index, or -1 when it is not queued.
int led_events_get(int led, led_host_state_t state);
// Shows the pattern of an LED event.
int event_led_callback(int event, int led);

void host_led_starting_api();
void host_led_started_api();
void host_led_reset_api();
void host_led_factory_enter_api();
void host_led_factory_exit_api();
void host_backup_fail_interrupt_api();
void host_restore_fail_interrupt_api();

// Starts "leds_init" (the 10 ms loop) and "host_event_subscription" (the bus
// listener). 0 or -1.
int server_leds();
// times -1: for ever; a positive count: that many; 0 or below -1: nothing.
int led_set_blink(int led, int on, int off, int times, void (*cb)(int led));
int led_open(int led);
int led_close(int led);
// The lighting link's frame hook (every frame sent); has no effect.
void ble_led_blink();

// ---- the 10 ms loop, one step at a time -------------------------------------
// One tick of the queue handler and the LED driver for every LED. Returns
// the ticks until one is next needed: 1 while the queues or a steady light
// still have work, the rest of the phase while a pattern blinks, 0 when
// nothing is due until a change (the loop then sleeps until woken).
int leds_tick();
// Adds ticks the loop slept through to the running pattern (not to one
// set since the last tick).
void leds_elapse(int ticks);
// Tests: empties the queues, resets the LED records and opens the brightness
// file of the current board root again.
void leds_reset();
// The LED's current record (a copy).
led_class_t led_get(int led);

// ---- automatic pairing ------------------------------------------------------
// The first "unmatch" indication after start enters pairing by itself when
// this flag is set. It is set at start when the previous run left the mark
// below: a factory reset by the key leaves it, so a host that was just reset
// comes back ready to be paired without another gesture.
#define TAVO_LED_AUTO_PAIR_MARK "/data/domuso/data/auto_pair.mark"
void led_auto_pair_set(int on);
int led_auto_pair_get();
// Leaves the mark for the next start. 0 or -1.
int led_auto_pair_mark();

// ---- the local panel's bus events -------------------------------------------
// Publishes {"cols":[col],"dat":[dat]} on `topic`, the one way the key and
// the LED announce host events. 0 or -1.
int tavo_panel_publish(const char* topic, const char* col, const char* dat);
// Tests: catches the panel's events instead of publishing them (null: publish).
void tavo_panel_publish_set_hook(int (*hook)(const char* topic, const char* col, const char* dat));
// Opens a "/key" or "/host" envelope with the host random key and reads the
// first elements of "cols" and "dat" (a non-text value reads as ""). Logs the
// part that is missing. 0 or -1.
int tavo_panel_event_open(const char* topic, const char* payload, std::string* col, std::string* dat);
// The LED's bus listener ("leds_server" on "/key" and "/host").
void event_mqtt_callback(const char* topic, const char* payload);
