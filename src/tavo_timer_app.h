#pragma once
// Device schedules: at an hour and minute, once or on chosen weekdays, a
// stored command goes to a device through the device-control path. The list
// lives in memory; its persistence is the retained "TimerInfo/<home MAC>"
// message the publishers send after every change (event 4115), read back at
// start. The same unit holds the scheduled restart of the host and the record
// of its running time.
//
// Every time here is local time at UTC+8 (system time + 28800 s). Results
// leave the checking thread only through the event loop (events 4114 and
// 4115), so nothing is published under oper_lock.
#include <semaphore.h>

#include <atomic>
#include <ctime>

// Weekday mask, bit 0 = Sunday as the C library numbers week days.
typedef enum {
  SINGLE = 0,  // run once
  SUNDAY = 1,
  MONDAY = 2,
  TUESDAY = 4,
  WEDNESDAY = 8,
  THURSDAY = 16,
  FRIDAY = 32,
  SATURDAY = 64,
  WORKDAY = 31,  // the bits of Sunday to Thursday
  EVERYDAY = 127,
  PDAY_MAX = 128,  // first illegal value
} timer_valid_pday_t;

// Timers per device (per switch of a multi-switch device) for a model whose
// table entry has no `timers_max`.
#define TAVO_TIMERS_MAX_DEFAULT 5
// Seconds between two checks of the list.
#define TAVO_TIMER_APP_CHECK_S 20
#define TAVO_TIMER_APP_UTC_OFFSET_S 28800

typedef struct {
  int pday;  // timer_valid_pday_t bits
  int hour;
  int min;
} tavo_date_t;

typedef struct timer_node_s {
  int timer_id;  // chosen by the app, unique per device or per switch
  tavo_date_t date_config;
  struct tm date_actived;      // not used by the scheduler
  struct tm date_active_next;  // the next run
  int enable;                  // 0 = off
  char* cmd;                   // the action JSON (owned)
  struct timer_node_s* next;
  struct timer_node_s* pre;
} timer_node_s;

// One switch of a multi-switch device.
typedef struct timer_multi_node_s {
  char switch_name[64];
  int node_count;
  int timers_max;
  timer_node_s* node;
  struct timer_multi_node_s* next;
  struct timer_multi_node_s* pre;
} timer_multi_node_s;

// One device. Entries are appended and never removed: emptying a device
// keeps its entry with no timers, so dev_timer_count never decreases.
typedef struct dev_timer_s {
  char mac[17];
  int timer_count;  // all timers of the device
  int timers_max;
  timer_node_s* node;  // timers of an ordinary device
  int isMultiSwitchNode;
  timer_multi_node_s* multi_node;
  struct dev_timer_s* next;
  struct dev_timer_s* pre;
} dev_timer_s;

// Lock order: oper_lock is a leaf, taken after the register's lock when a
// caller holds that (device removal) and never before it: the checking pass
// copies the due commands out and sends them after releasing oper_lock, and
// no event is posted or published while it is held.
typedef struct {
  int dev_timer_count;
  dev_timer_s* dev_timer_list;
  sem_t oper_lock;  // binary, initial 1: every walk of the list, add, modify, delete
} timer_app_list_t;
extern timer_app_list_t timer_app_list;

// Minutes counted before the clock was calibrated; 0 = not yet known.
extern std::atomic<int> start_run_time_minutes;

// A new node with a copy of action; null for a null action ("action is
// NULL") or pday >= 128 ("pday is illegal").
timer_node_s* timer_node_create(int tid, timer_valid_pday_t pday, int hour, int min, int enable, const char* action);
// Takes oper_lock; the node is kept on success, released on failure.
// 0 added; -1 bad arguments, device kind mismatch or no switch name; -2 the
// id exists; -3 the limit is reached.
int timer_node_Add(timer_app_list_t* list, timer_node_s* node, const char* mac, int isMultiSwitch, int timers_max);
// Takes oper_lock. 0, or -1 when the timer is not found.
int timer_node_Modify(timer_app_list_t* list, const char* mac, int tid, int pday, int hour, int min, int enable,
                      const char* action, int isMultiSwitch);
// Takes oper_lock. 0, also for an unknown device or id.
int timer_app_delete(timer_app_list_t* list, const char* mac, int tid, int isMultiSwitch);
// Removes every timer and switch of the device (its entry stays), publishes
// the list (event 4115), "%s devices times clear successfully". 0 or -1.
int tavo_timer_app_empty(const char* mac);
// {"t":"Timedat","list":[...]} as a heap text, null when the list is empty.
char* timer_app_list_get_Timedat(timer_app_list_t* list);
// Broadcasts one timer as {"t":"UpdateTiming",...} through event 4114.
int timer_update_inform(timer_app_list_t* list, const char* mac, int isMulSwitch, const char* switchName, int tid);
// Recomputes every next run (after the clock was calibrated).
int timer_execute_time_refresh_all(timer_app_list_t* list);
// The next run of one timer from `now` (system time). 0, or -1 for pday >= 128.
int timer_execute_time_set(timer_node_s* node, time_t now);
// The model's `timers_max` (5 without the key); -1 when the model or the
// table is missing.
int tavo_timer_max_quantity_get(const char* mid);

// Device entries in the list (the restore from "TimerInfo" runs only while
// this is 0).
int timer_app_list_size();
// One checking pass at `now` (system time): runs every enabled timer due in
// this minute, moves its next run, broadcasts disabled single timers and
// publishes the list when anything ran. The number of timers run.
int timer_node_refresh(time_t now);
// Frees every device entry (tests only).
void timer_app_list_reset();
// Minutes the host has been running: from the recorded start once the clock
// was calibrated, else the minutes counted so far.
long host_run_minutes();

// Starts the checking thread "tavo_timer_app" (before the event hub).
int server_timer_app();
// Starts the application-service thread: scheduled restart, host status
// timer, running-time record, then the host's status to the cloud.
int app_info_server();
// Month 1-12, day, hour and minute of the stored restart time equal now's.
bool is_host_restart_time(time_t now);
