#include "common/tavo_timer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "common/tavo_log.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"

tavo_timer_list_t timer_list;

namespace {

// Guards the table against the tick and against callers on other threads:
// two creators must not take the same free slot, and the tick must never see
// a half-written slot or a callback without its context. It is never held
// while a callback runs, so callbacks may create, stop and delete timers.
std::mutex g_timer_mutex;
// Number of the tick being (or last) processed, and for each slot the tick
// during which it was last armed (created, started or changed). A timer armed
// from a callback while a tick walks the table waits its full period instead
// of losing one tick to the walk it was armed in.
unsigned long g_tick_seq = 0;
unsigned long g_armed_at[TAVO_TIMER_MAX];
int g_tick_count = 0;
std::atomic<bool> g_tick_running{false};
std::atomic<bool> g_tick_stop{false};
// Never destroyed: a joinable std::thread left at exit() would abort.
std::thread* g_tick_thread = nullptr;

void second_timer_cb(void*) { tavo_time_refresh(); }

// Caller holds g_timer_mutex.
bool valid_id(int id) {
  return id >= 0 && id < TAVO_TIMER_MAX && timer_list.list[id].state != TIMER_NULL;
}

// Caller holds g_timer_mutex. Names are unique over the used slots.
int find_locked(const char* name) {
  for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
    const tavo_timer_info_t& t = timer_list.list[i];
    if (t.state != TIMER_NULL && strncmp(t.name, name, sizeof t.name - 1) == 0) return i;
  }
  return -1;
}

// Caller holds g_timer_mutex.
void arm(int id, long period) {
  timer_list.list[id].period = period;
  timer_list.list[id].fov = period;
  g_armed_at[id] = g_tick_seq;
  timer_list.list[id].state = TIMER_START;
}

// Length of one tick in ns. TAVO_TICK_SCALE (a factor in (0, 1], e.g. "0.1")
// shortens it on a simulated board, so every timer period (the soft
// watchdog, the scan, the 5 s tick tock) passes that much faster.
long tick_length_ns() {
  double scale = 1.0;
  if (const char* env = std::getenv("TAVO_TICK_SCALE")) {
    double v = std::atof(env);
    if (v > 0.0 && v <= 1.0) scale = v;
  }
  long ns = static_cast<long>(TAVO_TIMER_TICK_MS * 1000000.0 * scale);
  return ns > 0 ? ns : 1;
}

// A dedicated thread instead of an interval-timer signal: the callbacks print,
// allocate, take list semaphores and run commands, none of which is safe in a
// signal handler. Absolute deadlines keep the 100 ms cadence from drifting.
void tick_thread_body(long tick_ns) {
  pthread_setname_np(pthread_self(), "tavo_tick");
  struct timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_tick_stop.load()) {
    next.tv_nsec += tick_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_sec += 1;
      next.tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (g_tick_stop.load()) break;
    tavo_timer_tick();
    // After a long stall (suspended process, slow callback) skip the missed
    // ticks rather than firing them in a burst.
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) next = now;
  }
}

int not_exist(int id) {
  TAVO_LOGW("id %d timer is not exist!\n", id);
  return -1;
}

}  // namespace

void tavo_timer_tick() {
  bool tock = false;
  unsigned long seq = 0;
  {
    std::lock_guard<std::mutex> lock(g_timer_mutex);
    seq = ++g_tick_seq;
    if (++g_tick_count >= 50) {
      g_tick_count = 0;
      tock = true;
    }
  }
  if (tock) TAVO_LOGI("this's tick tock at 5 seconds\n");
  for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
    tavo_timer_cb_t cb = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_timer_mutex);
      tavo_timer_info_t& t = timer_list.list[i];
      if (t.state != TIMER_START || g_armed_at[i] == seq) continue;
      if (--t.fov > 0) continue;
      if (t.flag == 1) t.fov = t.period;
      else t.state = TIMER_STOP;
      cb = t.cb;
      ctx = t.ctx;
    }
    // Outside the lock: the callback may delete its own timer or make others.
    if (cb != nullptr) cb(ctx);
  }
}

int tavo_timer_init() {
  if (!g_tick_running.exchange(true)) {
    g_tick_stop = false;
    g_tick_thread = tavo_thread_new("tick", tick_thread_body, tick_length_ns());
    if (g_tick_thread == nullptr) {
      // No tick, no timers: the caller decides whether to go on without them.
      g_tick_running = false;
      return -1;
    }
  }
  tavo_time_refresh();
  int id = tavo_timer_create("second_timer", second_timer_cb, 1000, nullptr, 1);
  return id < 0 ? -1 : 0;
}

int tavo_timer_create(const char* name, tavo_timer_cb_t cb, long period_ms, void* ctx, uint8_t flag) {
  if (name == nullptr) return -1;
  long period = period_ms / TAVO_TIMER_TICK_MS;
  if (period <= 0) {
    TAVO_LOGW("%ld msperiod is too small!\n", period_ms);
    return -1;
  }
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (find_locked(name) >= 0) {
    lock.unlock();
    TAVO_LOGW("timer %s is already exist!\n", name);
    return -1;
  }
  int free_slot = -1;
  for (int i = 0; i < TAVO_TIMER_MAX && free_slot < 0; ++i) {
    if (timer_list.list[i].state == TIMER_NULL) free_slot = i;
  }
  if (free_slot < 0) {
    lock.unlock();
    TAVO_LOGW("timer list is full!\n");
    return -1;
  }
  tavo_timer_info_t& t = timer_list.list[free_slot];
  memset(t.name, 0, sizeof t.name);
  strncpy(t.name, name, sizeof t.name - 1);
  t.flag = flag;
  t.cb = cb;
  t.ctx = ctx;
  timer_list.num++;
  arm(free_slot, period);
  return free_slot;
}

int tavo_timer_start(int id) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (!valid_id(id)) {
    lock.unlock();
    return not_exist(id);
  }
  arm(id, timer_list.list[id].period);
  return 0;
}

int tavo_timer_stop(int id) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (!valid_id(id)) {
    lock.unlock();
    return not_exist(id);
  }
  timer_list.list[id].state = TIMER_STOP;
  timer_list.list[id].fov = timer_list.list[id].period;
  return 0;
}

int tavo_timer_change(int id, long period_ms) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (!valid_id(id)) {
    lock.unlock();
    return not_exist(id);
  }
  long period = period_ms / TAVO_TIMER_TICK_MS;
  if (period <= 0) {
    lock.unlock();
    TAVO_LOGW("%ld msperiod is too small!\n", period_ms);
    return -1;
  }
  arm(id, period);
  return 0;
}

long tavo_timer_get_period(int id) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (!valid_id(id)) {
    lock.unlock();
    return not_exist(id);
  }
  return timer_list.list[id].period * TAVO_TIMER_TICK_MS;
}

int tavo_timer_get_state(int id) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (!valid_id(id)) {
    lock.unlock();
    return not_exist(id);
  }
  return timer_list.list[id].state;
}

int tavo_timer_delete(int* id) {
  std::unique_lock<std::mutex> lock(g_timer_mutex);
  if (id == nullptr || !valid_id(*id)) {
    int bad = id != nullptr ? *id : -1;
    lock.unlock();
    return not_exist(bad);
  }
  tavo_timer_info_t& t = timer_list.list[*id];
  t.state = TIMER_NULL;
  t.cb = nullptr;
  t.ctx = nullptr;
  memset(t.name, 0, sizeof t.name);
  if (timer_list.num > 0) timer_list.num--;
  *id = -1;
  return 0;
}

int tavo_timer_find(const char* name) {
  if (name == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_timer_mutex);
  return find_locked(name);
}

long tavo_get_ticks() { return tavo_clock_ticks(); }

void tavo_timer_reset() {
  if (g_tick_running.exchange(false)) {
    g_tick_stop = true;
    if (g_tick_thread != nullptr) {
      g_tick_thread->join();
      delete g_tick_thread;
      g_tick_thread = nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(g_timer_mutex);
  memset(&timer_list, 0, sizeof timer_list);
  memset(g_armed_at, 0, sizeof g_armed_at);
  g_tick_seq = 0;
  g_tick_count = 0;
}
