#include "common/tavo_timer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

tavo_timer_list_t timer_list;

namespace {

int g_tick_count = 0;
std::atomic<bool> g_tick_running{false};
std::atomic<bool> g_tick_stop{false};
// Never destroyed: a joinable std::thread left at exit() would abort.
std::thread* g_tick_thread = nullptr;

void second_timer_cb(void*) { tavo_time_refresh(); }

bool valid_id(int id) {
  return id >= 0 && id < TAVO_TIMER_MAX && timer_list.list[id].state != TIMER_NULL;
}

// A dedicated thread instead of an interval-timer signal: the callbacks print,
// allocate, take list semaphores and run commands, none of which is safe in a
// signal handler. Absolute deadlines keep the 100 ms cadence from drifting.
void tick_thread_body() {
  pthread_setname_np(pthread_self(), "tavo_tick");
  struct timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_tick_stop.load()) {
    next.tv_nsec += TAVO_TIMER_TICK_MS * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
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

}  // namespace

void tavo_timer_tick() {
  if (++g_tick_count >= 50) {
    g_tick_count = 0;
    TAVO_LOGI("this's tick tock at 5 seconds\n");
  }
  for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
    tavo_timer_info_t& t = timer_list.list[i];
    if (t.state != TIMER_START) continue;
    if (--t.fov > 0) continue;
    if (t.flag == 1) t.fov = t.period;
    else t.state = TIMER_STOP;
    if (t.cb != nullptr) t.cb(t.ctx);
  }
}

int tavo_timer_init() {
  if (!g_tick_running.exchange(true)) {
    g_tick_stop = false;
    g_tick_thread = new std::thread(tick_thread_body);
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
  int free_slot = -1;
  for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
    const tavo_timer_info_t& t = timer_list.list[i];
    if (t.state == TIMER_NULL) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (strncmp(t.name, name, sizeof t.name - 1) == 0) {
      TAVO_LOGW("timer %s is already exist!\n", name);
      return -1;
    }
  }
  if (free_slot < 0) {
    TAVO_LOGW("timer list is full!\n");
    return -1;
  }
  tavo_timer_info_t& t = timer_list.list[free_slot];
  memset(t.name, 0, sizeof t.name);
  strncpy(t.name, name, sizeof t.name - 1);
  t.period = period;
  t.fov = period;
  t.flag = flag;
  t.cb = cb;
  t.ctx = ctx;
  timer_list.num++;
  t.state = TIMER_START;  // last: the tick may look at the slot at any time
  return free_slot;
}

int tavo_timer_start(int id) {
  if (!valid_id(id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  timer_list.list[id].fov = timer_list.list[id].period;
  timer_list.list[id].state = TIMER_START;
  return 0;
}

int tavo_timer_stop(int id) {
  if (!valid_id(id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  timer_list.list[id].state = TIMER_STOP;
  timer_list.list[id].fov = timer_list.list[id].period;
  return 0;
}

int tavo_timer_change(int id, long period_ms) {
  if (!valid_id(id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  long period = period_ms / TAVO_TIMER_TICK_MS;
  if (period <= 0) {
    TAVO_LOGW("%ld msperiod is too small!\n", period_ms);
    return -1;
  }
  timer_list.list[id].period = period;
  timer_list.list[id].fov = period;
  timer_list.list[id].state = TIMER_START;
  return 0;
}

long tavo_timer_get_period(int id) {
  if (!valid_id(id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  return timer_list.list[id].period * TAVO_TIMER_TICK_MS;
}

int tavo_timer_get_state(int id) {
  if (!valid_id(id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  return timer_list.list[id].state;
}

int tavo_timer_delete(int* id) {
  if (id == nullptr || !valid_id(*id)) {
    TAVO_LOGW("id %d timer is not exist!\n", id != nullptr ? *id : -1);
    return -1;
  }
  tavo_timer_info_t& t = timer_list.list[*id];
  t.state = TIMER_NULL;  // first: the tick stops looking at the slot
  t.cb = nullptr;
  t.ctx = nullptr;
  memset(t.name, 0, sizeof t.name);
  if (timer_list.num > 0) timer_list.num--;
  *id = -1;
  return 0;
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
  memset(&timer_list, 0, sizeof timer_list);
  g_tick_count = 0;
}
