#pragma once
// The host's run-time state: what the host is doing now (pairing, uplink,
// cloud link, clock, restore, scene lock, the last bind result, the restart
// and cloud-backup settings the bus last gave), as opposed to who it is
// (tavo_info.h). It is apart from the identity record because it changes from
// many threads for the life of the process while the record is filled once at
// start: every number here is an atomic, the one text is copied out under a
// leaf lock, and the units above follow a change through observers rather than
// polling for it.
//
// Observers announce a state; they never stand in for a bus event (the key,
// the LED and the hub keep their "/key" and "/host" events and direct calls).
// They are filled at start by the units above and are told only of a change
// made through a setter, never of the values put in place while the stored
// identity is loaded. Actions (reset, starting a backup, pairing) stay above.
#include <string>

// Clock state held by the time calibration.
enum {
  TAVO_TIME_NOT_CALIBRATED = 0,
  TAVO_TIME_CALIBRATING = 1,
  TAVO_TIME_CALIBRATED = 2,
};

// The cloud connection as the cloud unit reports it, the one form for every
// reader: down, or connected with its subscriptions confirmed (the only state
// in which anything is published to the cloud).
enum {
  TAVO_CLOUD_DISCONNECTED = 0,
  TAVO_CLOUD_CONNECTED = 2,
};

// What an observer follows.
typedef enum {
  TAVO_STATE_MATCH = 0,          // match (pairing) status 0..5
  TAVO_STATE_NET = 1,            // uplink reachable: 1, or 0
  TAVO_STATE_CLOUD = 2,          // TAVO_CLOUD_*
  TAVO_STATE_TIME_CALIBRATION = 3,  // TAVO_TIME_*
  TAVO_STATE_RESTORE = 4,        // restore status: 0 idle, 1 restoring
  TAVO_STATE_SCENE_LOCK = 5,     // last "scenelock" of "/host"
  TAVO_STATE_BIND_RESULT = 6,    // last "BindResult" of "/host"
  TAVO_STATE_CLOUD_BACKUP_SW = 7,
  TAVO_STATE_RESTART_SW = 8,
  TAVO_STATE_RESTART_MONTH = 9,
  TAVO_STATE_RESTART_DAY = 10,
  TAVO_STATE_RESTART_HOUR = 11,
  TAVO_STATE_RESTART_MINUTES = 12,
  TAVO_STATE_RESTART_INTERVAL = 13,  // days
  TAVO_STATE_OPGATEWAY_TOKENS = 14,  // the text changed; `before` and `now` are 0
  TAVO_STATE_FACTORY_MODE = 15,      // 1 once the factory test mode is entered
  TAVO_STATE_KIND_COUNT = 16,
} tavo_state_kind_t;

// ---- observers ----------------------------------------------------------

// Called on the thread that made the change, after it is made, with no lock
// of this unit held; `before` and `now` differ. An observer must not wait for
// anything the changing thread may hold (it may be the hub's worker, the
// request thread, the event loop or a cloud thread).
typedef void (*tavo_state_observer_t)(tavo_state_kind_t kind, int before, int now);
// Adds an observer of one kind (the same one twice is kept once). 0, -1 when
// that kind's list is full, -2 for a bad kind or a null observer.
int tavo_info_state_observe(tavo_state_kind_t kind, tavo_state_observer_t fn);
int tavo_info_state_unobserve(tavo_state_kind_t kind, tavo_state_observer_t fn);

// ---- the numbers, by kind -----------------------------------------------

// The value of a number kind (0 for TAVO_STATE_OPGATEWAY_TOKENS or a bad kind).
int tavo_info_state_get(tavo_state_kind_t kind);
// Sets it; observers are told when it changed. 1 changed, 0 unchanged, -2
// for a bad kind.
int tavo_info_state_set(tavo_state_kind_t kind, int value);
// Sets it only while it is `expected` (one step of a state machine that other
// threads move too). 1 changed, 0 when it was not `expected` (or `value` is
// `expected`), -2 for a bad kind.
int tavo_info_state_exchange(tavo_state_kind_t kind, int expected, int value);
// The start load: puts the value in place without telling anyone.
void tavo_info_state_load(tavo_state_kind_t kind, int value);
// Everything back to its start value and every observer list emptied (tests).
void tavo_info_state_reset();

// ---- the named accessors ------------------------------------------------

// Match (pairing) status 0..5. The setter logs every call.
int product_get_match_status();
void product_set_match_status(int state);
// One step of the pairing machine: `state` only while the status is
// `expected`. 1 moved (logged as the setter does), 0 not.
int product_match_status_exchange(int expected, int state);

// The uplink (internet reachable), from the network watch.
int product_get_net_status();
void product_set_net_status(int state);

// The cloud connection, written by the cloud unit only.
int product_get_cloud_connect_state();
void product_set_cloud_connect_state(int state);

int product_get_time_calibration();
void product_set_time_calibration(int state);

int product_get_resotre_status();
void product_set_resotre_status(int state);

// Last "scenelock" and "BindResult" values of "/host".
int product_get_scene_lock();
void product_set_scene_lock(int lock);
int product_get_bind_result();
void product_set_bind_result(int result);

// Cloud backup and scheduled restart settings, as "/appInsInfo" last gave
// them (kept in memory: the event is retained, so the hub reads it back after
// every start). Setters return 0, or -1 for a value out of range (month 1..12,
// day 1..31, hour 0..23, minutes 0..59, interval >= 0 days); `which` is
// "month", "day", "hour" or "minutes" (-1 from the getter otherwise).
int product_set_cloud_backup_sw(int sw);
int product_get_cloud_backup_sw();
int product_set_restart_sw(int sw);
int product_get_restart_sw();
int product_set_restart_time(const char* which, int value);
int product_get_restart_time(const char* which);
int product_set_restart_interval(int days);
int product_get_restart_interval();

// The last "opToken" value of "/host", as unformatted JSON text ("" when none
// came yet). Copied in and out under the unit's leaf lock.
void product_set_opgateway_tokens(const std::string& json_text);
std::string product_get_opgateway_tokens();
