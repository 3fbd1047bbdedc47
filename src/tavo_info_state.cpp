// The host's run-time state (tavo_info_state.h): one atomic per number, the
// one text under a leaf lock, and a short observer list per kind.
#include "tavo_info_state.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_log.h"

namespace {

// Each kind can hold up to four distinct observers; registering a fifth returns -1.
constexpr int kObserversPerKind = 4;

// Static storage, so every number starts at 0 until a load or a setter writes it.
std::atomic<int> g_values[TAVO_STATE_KIND_COUNT];

// Slots are read without a lock, so a change is announced with no lock held;
// they are written under g_state_mutex.
std::atomic<tavo_state_observer_t> g_observers[TAVO_STATE_KIND_COUNT][kObserversPerKind];

// Guards the token text and the writing of observer slots. A leaf (level 3 of
// the order written beside tavo_register_guard): nothing is taken, and no
// observer is called, while it is held.
std::mutex g_state_mutex;
std::string g_opgateway_tokens;

bool kind_ok(tavo_state_kind_t kind) { return kind >= 0 && kind < TAVO_STATE_KIND_COUNT; }
// The token kind has no number, so get returns 0 for it and set and exchange reject it as a bad
// argument.
bool number_kind(tavo_state_kind_t kind) { return kind_ok(kind) && kind != TAVO_STATE_OPGATEWAY_TOKENS; }

void notify(tavo_state_kind_t kind, int before, int now) {
  for (auto& slot : g_observers[kind]) {
    // Each slot is loaded once without the lock. An observer removed right after that load can
    // still be called once.
    tavo_state_observer_t fn = slot.load();
    if (fn != nullptr) fn(kind, before, now);
  }
}


}  // namespace

// ---- observers --------------------------------------------------------------

int tavo_info_state_observe(tavo_state_kind_t kind, tavo_state_observer_t fn) {
  TAVO_CHECK_ARG(kind_ok(kind) && fn != nullptr);
  std::lock_guard<std::mutex> lock(g_state_mutex);
  for (auto& slot : g_observers[kind]) {
    // The duplicate scan comes before the free-slot scan. Otherwise an observer already sitting in
    // a later slot would be added again in an earlier empty one.
    if (slot.load() == fn) return 0;
  }
  for (auto& slot : g_observers[kind]) {
    if (slot.load() == nullptr) {
      slot = fn;
      return 0;
    }
  }
  TAVO_LOGW("no room for another observer of state %d\n", static_cast<int>(kind));
  return -1;
}

int tavo_info_state_unobserve(tavo_state_kind_t kind, tavo_state_observer_t fn) {
  TAVO_CHECK_ARG(kind_ok(kind) && fn != nullptr);
  std::lock_guard<std::mutex> lock(g_state_mutex);
  for (auto& slot : g_observers[kind]) {
    // Every slot holding fn is cleared. Removing an observer that is not present still returns 0.
    if (slot.load() == fn) slot = nullptr;
  }
  return 0;
}

// ---- the numbers --------------------------------------------------------------

int tavo_info_state_get(tavo_state_kind_t kind) { return number_kind(kind) ? g_values[kind].load() : 0; }

int tavo_info_state_set(tavo_state_kind_t kind, int value) {
  TAVO_CHECK_ARG(number_kind(kind));
  // The old value comes from an atomic exchange, so two racing setters each see the other's value
  // as before, and each real change is announced. For example, setting 1 while the value is 1
  // returns 0 and tells no one.
  const int before = g_values[kind].exchange(value);
  if (before == value) return 0;
  notify(kind, before, value);
  return 1;
}

int tavo_info_state_exchange(tavo_state_kind_t kind, int expected, int value) {
  TAVO_CHECK_ARG(number_kind(kind));
  // When expected equals value there is nothing to move, so 0 is returned without reading the
  // number.
  if (expected == value) return 0;
  int seen = expected;
  // On success the old value was exactly expected, so expected is passed as before. On failure the
  // number is left untouched.
  if (!g_values[kind].compare_exchange_strong(seen, value)) return 0;
  notify(kind, expected, value);
  return 1;
}

void tavo_info_state_load(tavo_state_kind_t kind, int value) {
  // A plain store that tells no observer, for the start load. Bad kinds are ignored without an
  // error.
  if (number_kind(kind)) g_values[kind] = value;
}

void tavo_info_state_reset() {
  // The numbers are atomics and are zeroed before the lock is taken. Only the observer slots and
  // the text need the lock.
  for (auto& v : g_values) v = 0;
  std::lock_guard<std::mutex> lock(g_state_mutex);
  for (auto& list : g_observers) {
    for (auto& slot : list) slot = nullptr;
  }
  g_opgateway_tokens.clear();
}

// ---- named accessors ------------------------------------------------------------

int product_get_match_status() { return tavo_info_state_get(TAVO_STATE_MATCH); }

void product_set_match_status(int state) {
  tavo_info_state_set(TAVO_STATE_MATCH, state);
  // Logged on every call, even when the status did not change.
  TAVO_LOGI("host match status change to %d\n", state);
}

int product_match_status_exchange(int expected, int state) {
  // Logged only when this call actually moved the status.
  if (tavo_info_state_exchange(TAVO_STATE_MATCH, expected, state) != 1) return 0;
  TAVO_LOGI("host match status change to %d\n", state);
  return 1;
}

int product_get_net_status() { return tavo_info_state_get(TAVO_STATE_NET); }
void product_set_net_status(int state) { tavo_info_state_set(TAVO_STATE_NET, state); }

int product_get_cloud_connect_state() { return tavo_info_state_get(TAVO_STATE_CLOUD); }
void product_set_cloud_connect_state(int state) { tavo_info_state_set(TAVO_STATE_CLOUD, state); }

int product_get_time_calibration() { return tavo_info_state_get(TAVO_STATE_TIME_CALIBRATION); }
void product_set_time_calibration(int state) { tavo_info_state_set(TAVO_STATE_TIME_CALIBRATION, state); }

int product_get_resotre_status() { return tavo_info_state_get(TAVO_STATE_RESTORE); }
void product_set_resotre_status(int state) { tavo_info_state_set(TAVO_STATE_RESTORE, state); }

int product_get_scene_lock() { return tavo_info_state_get(TAVO_STATE_SCENE_LOCK); }
void product_set_scene_lock(int lock) { tavo_info_state_set(TAVO_STATE_SCENE_LOCK, lock); }
int product_get_bind_result() { return tavo_info_state_get(TAVO_STATE_BIND_RESULT); }
void product_set_bind_result(int result) { tavo_info_state_set(TAVO_STATE_BIND_RESULT, result); }

int product_set_cloud_backup_sw(int sw) {
  // Any value is accepted and 0 is always returned.
  tavo_info_state_set(TAVO_STATE_CLOUD_BACKUP_SW, sw);
  return 0;
}
int product_get_cloud_backup_sw() { return tavo_info_state_get(TAVO_STATE_CLOUD_BACKUP_SW); }
int product_set_restart_sw(int sw) {
  tavo_info_state_set(TAVO_STATE_RESTART_SW, sw);
  return 0;
}
int product_get_restart_sw() { return tavo_info_state_get(TAVO_STATE_RESTART_SW); }

namespace {
// A named restart field, the state kind it is stored under, and its inclusive range.
struct restart_field {
  const char* name;
  tavo_state_kind_t kind;
  int lo, hi;
};
const restart_field kRestartFields[] = {
    {"month", TAVO_STATE_RESTART_MONTH, 1, 12},
    {"day", TAVO_STATE_RESTART_DAY, 1, 31},
    {"hour", TAVO_STATE_RESTART_HOUR, 0, 23},
    {"minutes", TAVO_STATE_RESTART_MINUTES, 0, 59},
};
// A null or unknown name gives null, so the setter and the getter both return -1.
const restart_field* restart_field_of(const char* which) {
  if (which == nullptr) return nullptr;
  for (const restart_field& f : kRestartFields) {
    if (strcmp(which, f.name) == 0) return &f;
  }
  return nullptr;
}
}  // namespace

int product_set_restart_time(const char* which, int value) {
  const restart_field* f = restart_field_of(which);
  if (f == nullptr) return -1;
  // A time no clock ever shows would never fire: refused.
  if (value < f->lo || value > f->hi) {
    TAVO_LOGW("restart %s %d is out of range\n", f->name, value);
    return -1;
  }
  tavo_info_state_set(f->kind, value);
  return 0;
}
int product_get_restart_time(const char* which) {
  const restart_field* f = restart_field_of(which);
  return f != nullptr ? tavo_info_state_get(f->kind) : -1;
}
int product_set_restart_interval(int days) {
  // Zero days is accepted; only negative values are refused.
  if (days < 0) return -1;
  tavo_info_state_set(TAVO_STATE_RESTART_INTERVAL, days);
  return 0;
}
int product_get_restart_interval() { return tavo_info_state_get(TAVO_STATE_RESTART_INTERVAL); }

void product_set_opgateway_tokens(const std::string& json_text) {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    // The comparison and the assignment happen under the lock, so an unchanged text returns
    // without any announcement.
    if (g_opgateway_tokens == json_text) return;
    g_opgateway_tokens = json_text;
  }
  // Observers are called after the lock is released, so they can call the getter, which takes the
  // same lock. Before and now are 0 for this kind.
  notify(TAVO_STATE_OPGATEWAY_TOKENS, 0, 0);
}

std::string product_get_opgateway_tokens() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  // The caller gets a copy made under the lock.
  return g_opgateway_tokens;
}
