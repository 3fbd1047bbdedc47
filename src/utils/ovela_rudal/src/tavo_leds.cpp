// The system LED: host states in seven priority queues, the 10 ms queue
// handler and driver, and the entry points other units call.
//
// Locks (never held together, so they have no order between them):
//   g_events[i].sem  the queues of LED i; taken by every caller that changes
//                    them and by the queue handler while it decides what to
//                    show. What it shows is shown after the semaphore is
//                    released.
//   g_led_lock       the LED records ("configuration lock"): the driver and
//                    the pattern setters. A blink-done callback (which
//                    changes the queues) runs after it is released.
//   g_wake_mutex     leaf: the loop's wake-up flag.
#include "utils/ovela_rudal/src/tavo_leds.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/tavo_sem.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"
#include "tavo_factory.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

const int state_priority_map[31] = {0, 0, 0, 0, 0, 1, 2, 2, 2, 2, 3, 2, 2, 2, 2, 3,
                                    3, 3, 3, 6, 1, 1, 2, 2, 4, 4, 5, 5, 5, 5, 5};

namespace {

constexpr int kNoPriority = TAVO_LED_PRIORITIES;  // nothing shown yet
constexpr int kSteadyWrites = 4;                  // open/close write while keeping <= this

led_events_s g_events[LED_MAX];
led_class_t g_leds[LED_MAX];
std::mutex g_led_lock;
std::once_flag g_sem_once;

std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
bool g_wake = false;

// Bumped by every pattern change, so that ticks the loop slept through are
// only added to the pattern they belonged to.
unsigned g_pattern_gen[LED_MAX];
unsigned g_ticked_gen[LED_MAX];

std::atomic<int> g_auto_pair{0};
std::atomic<bool> g_unmatch_seen{false};

void wake_loop() {
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    g_wake = true;
  }
  g_wake_cv.notify_one();
}

void sems_init() {
  std::call_once(g_sem_once, [] {
    for (auto& e : g_events) sem_init(&e.sem, 0, 1);
  });
}

bool led_valid(int led) { return led >= 0 && led < LED_MAX; }
// A queue call's LED and state, the semaphores made ready for it.
bool queue_args(int led, int state) {
  if (!led_valid(led) || state < 0 || state > HOST_485_IDLE) {
    TAVO_MLOG(LOGLEVEL_LED, "type %d is illegal\n", state);
    return false;
  }
  sems_init();
  return true;
}

void queue_clear(led_even_queue_s* q) {
  q->count = 0;
  for (auto& s : q->slot) s = {HOST_EMPTY, HANDLE_DONE};
}

int slot_of(const led_even_queue_s* q, led_host_state_t state) {
  for (int i = 0; i < q->count; ++i) {
    if (q->slot[i].type == state) return i;
  }
  return -1;
}

// ---- queue operations, the semaphore held ------------------------------------

int rm_locked(led_events_s* e, led_host_state_t state) {
  led_even_queue_s* q = &e->queue[state_priority_map[state]];
  const int i = slot_of(q, state);
  if (i < 0) {
    TAVO_MLOG(LOGLEVEL_LED, "type %d isn't  exist\n", state);
    return -1;
  }
  for (int k = i; k + 1 < q->count; ++k) q->slot[k] = q->slot[k + 1];
  q->slot[q->count - 1] = {HOST_EMPTY, HANDLE_DONE};
  --q->count;
  TAVO_MLOG(LOGLEVEL_LED, "remove success,type %d  counts %d\n", state, q->count);
  return 0;
}

// States that replace each other: a new pairing indication ends the
// unpaired one, a new restore or backup ends the previous result.
void rm_related_locked(led_events_s* e, led_host_state_t state) {
  static const led_host_state_t kPairing[] = {HOST_UNPAIR, HOST_PAIRING};
  static const led_host_state_t kRestore[] = {HOST_RESTORING, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL,
                                              HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT};
  static const led_host_state_t kBackup[] = {HOST_BACKUPING, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL,
                                             HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT};
  auto rm_all = [e](const auto& list) {
    for (led_host_state_t s : list) {
      if (slot_of(&e->queue[state_priority_map[s]], s) >= 0) rm_locked(e, s);
    }
  };
  switch (state) {
    case HOST_PAIRING:
    case HOST_UNPAIR: rm_all(kPairing); break;
    case HOST_RESTORING:
    case HOST_RESTORE_SUCCESS:
    case HOST_RESTORE_FAIL: rm_all(kRestore); break;
    case HOST_BACKUPING:
    case HOST_BACKUP_SUCCESS:
    case HOST_BACKUP_FAIL: rm_all(kBackup); break;
    default: break;
  }
}

void add_locked(int led, led_events_s* e, led_host_state_t state) {
  const int priority = state_priority_map[state];
  led_even_queue_s* q = &e->queue[priority];
  int i = slot_of(q, state);
  if (i >= 0) {
    TAVO_MLOG(LOGLEVEL_LED, "repeat event %d type , at index %d\n", state, i);
  } else {
    i = q->count++;
    TAVO_MLOG(LOGLEVEL_LED, "new led event %d type , at index %d,led_index:%d,priority:%d\n", state, 0, led,
              priority);
  }
  for (int k = i; k > 0; --k) q->slot[k] = q->slot[k - 1];
  q->slot[0] = {state, HANDLE_NEW};
  // The state it displaced is shown again once the new one is done.
  for (int k = 1; k < q->count; ++k) {
    if (q->slot[k].status == HANDLE_RUNNING) q->slot[k].status = HANDLE_BLOCKED;
  }
}

// ---- the LED record, g_led_lock held -----------------------------------------

void write_level(led_class_t* l, led_state_t state) {
  l->state = state;
  if (l->fp == nullptr) return;
  // At offset 0 each time: harmless on sysfs, and a plain file standing in
  // for it always holds the current value.
  fseek(l->fp, 0, SEEK_SET);
  fputs(state == LED_ON ? "1" : "0", l->fp);
  fflush(l->fp);
}

int steady(int led, led_ctrl_t control) {
  if (!led_valid(led)) return -1;
  {
    std::lock_guard<std::mutex> lock(g_led_lock);
    led_class_t* l = &g_leds[led];
    if (l->control != control) l->control = control;
    l->keeping = 0;
    ++g_pattern_gen[led];
  }
  wake_loop();
  return 0;
}

// One driver tick. Hands the blink-done callback to call once the lock is
// released out through *done. Returns the ticks until this LED next needs
// one (0: none until its pattern changes).
int drive_locked(led_class_t* l, void (**done)(int)) {
  bool settled = false;
  switch (l->control) {
    case LED_CLOSE:
      if (l->keeping <= kSteadyWrites) write_level(l, LED_OFF);
      l->cb = nullptr;
      settled = l->keeping > kSteadyWrites;
      break;
    case LED_OPEN:
      if (l->keeping <= kSteadyWrites) write_level(l, LED_ON);
      settled = l->keeping > kSteadyWrites;
      break;
    case LED_BLINK_LOOP:
    case LED_BLINK_TIMES:
      if (l->keeping > l->period) {
        l->keeping = 0;
        if (l->state == LED_ON) {
          write_level(l, LED_OFF);
          l->period = l->off_period;
        } else if (l->control == LED_BLINK_TIMES && --l->blink_times <= 0) {
          // The count is done: the LED stays off.
          l->control = LED_CLOSE;
          l->period = l->on_period = l->off_period = 0;
          *done = l->cb;
          l->cb = nullptr;
        } else {
          write_level(l, LED_ON);
          l->period = l->on_period;
        }
      }
      break;
    case LED_BLINK_SINGLE:
      settled = true;
      break;
  }
  if (settled) return 0;
  ++l->keeping;
  if (l->control == LED_BLINK_LOOP || l->control == LED_BLINK_TIMES) {
    // The next toggle is on the tick that finds keeping past the period.
    return l->keeping > l->period ? 1 : l->period - l->keeping + 2;
  }
  return 1;
}

// ---- showing a state -----------------------------------------------------------

void started_done(int led) { led_events_queue_resolve(led, HOST_STARTED); }
void factory_enter_done(int led) {
  led_events_queue_resolve(led, HOST_FACTORY_ENTER);
  led_events_queue_add(led, HOST_FACTORY_MODE);
}

void led_events_handle_type(int led, led_host_state_t state) {
  // The LED event of each state from 2 on; 0: nothing shown.
  static const int kEvent[31] = {0,  0,  27, 28, 13, 12, 29, 30, 23, 19, 17, 25, 21, 26, 22, 11,
                                 8,  9,  10, 7,  35, 36, 0,  20, 37, 38, 39, 40, 41, 42, 43};
  if (state == HOST_POWEROFF || state == HOST_SYS_START) {
    led_close(led);
    return;
  }
  if (kEvent[state] != 0) event_led_callback(kEvent[state], led);
}

// One tick of the queue handler. True when the head of the shown queue is
// already running (nothing to do until the queues change).
bool queue_step(int led) {
  led_events_s* e = &g_events[led];
  bool show = false;
  led_host_state_t state = HOST_EMPTY;
  {
    tavo_sem_guard guard(&e->sem);
    int found = 0;
    while (found < TAVO_LED_PRIORITIES && e->queue[found].count == 0) ++found;
    if (found == TAVO_LED_PRIORITIES) return true;
    // The running priority follows the shown queue both ways: a more urgent
    // state pre-empts (the running head is blocked and shown again later),
    // and a less urgent one takes over when the running queue has emptied,
    // so its head is shown again instead of being left as "running".
    if (found != e->priority_running) {
      if (e->priority_running < TAVO_LED_PRIORITIES) {
        led_even_queue_s* old = &e->queue[e->priority_running];
        if (old->count > 0 && old->slot[0].status == HANDLE_RUNNING) old->slot[0].status = HANDLE_BLOCKED;
      }
      e->priority_running = found;
    }
    led_event_slot_t* head = &e->queue[found].slot[0];
    switch (head->status) {
      case HANDLE_NEW:
      case HANDLE_BLOCKED:
        head->status = HANDLE_RUNNING;
        show = true;
        state = head->type;
        break;
      case HANDLE_DONE: rm_locked(e, head->type); break;
      case HANDLE_RUNNING: return true;
    }
  }
  if (show) led_events_handle_type(led, state);
  return false;
}

void open_brightness(led_class_t* l) {
  if (l->fp != nullptr) fclose(l->fp);
  l->fp = fopen(tavo_path(l->path).c_str(), "r+");
  if (l->fp == nullptr) TAVO_LOGW("open %s failed\n", l->path);
}

// The records and queues as a start finds them (the brightness file closed).
void init_locked() {
  for (int i = 0; i < LED_MAX; ++i) {
    led_class_t* l = &g_leds[i];
    if (l->fp != nullptr) fclose(l->fp);
    *l = {};
    snprintf(l->path, sizeof l->path, "%s", TAVO_LED_SYS_PATH);
  }
}

void leds_init_state() {
  sems_init();
  for (auto& e : g_events) {
    tavo_sem_guard guard(&e.sem);
    for (auto& q : e.queue) queue_clear(&q);
    e.priority_running = kNoPriority;
  }
  std::lock_guard<std::mutex> lock(g_led_lock);
  init_locked();
  for (auto& l : g_leds) open_brightness(&l);
}

// The 10 ms loop, woken only when something is due: a blink's next phase,
// or a change of the queues or the pattern. The ticks it slept are added to
// the pattern they belonged to, so the timing is that of a tick every 10 ms.
void* leds_init(void*) {
  pthread_setname_np(pthread_self(), "leds_init");
  using clock = std::chrono::steady_clock;
  const auto tick = std::chrono::milliseconds(TAVO_LED_TICK_MS);
  for (;;) {
    const int next = leds_tick();
    const auto ticked = clock::now();
    {
      std::unique_lock<std::mutex> lock(g_wake_mutex);
      if (next == 0) g_wake_cv.wait(lock, [] { return g_wake; });
      else g_wake_cv.wait_until(lock, ticked + next * tick, [] { return g_wake; });
      g_wake = false;
    }
    if (next > 0) {
      const long slept = static_cast<long>((clock::now() - ticked) / tick);
      leds_elapse(static_cast<int>(std::min<long>(slept, next)) - 1);
    }
  }
  return nullptr;
}

void* host_event_subscription(void*) {
  static const char* const kTopics[] = {"/key", "/host"};
  local_sub_topic_3("leds_server", kTopics, 2, event_mqtt_callback);
  return nullptr;
}

}  // namespace

// ---- queues --------------------------------------------------------------------

int led_events_queue_add(int led, led_host_state_t state) {
  if (!queue_args(led, state)) return -1;
  led_events_s* e = &g_events[led];
  {
    tavo_sem_guard guard(&e->sem);
    if (state <= HOST_STARTED) {
      queue_clear(&e->queue[0]);
      e->queue[0].slot[0] = {state, HANDLE_NEW};
      e->queue[0].count = 1;
    } else {
      rm_related_locked(e, state);
      add_locked(led, e, state);
    }
  }
  wake_loop();
  return 0;
}

int led_events_queue_rm(int led, led_host_state_t state) {
  if (!queue_args(led, state)) return -1;
  int r = 0;
  {
    tavo_sem_guard guard(&g_events[led].sem);
    r = rm_locked(&g_events[led], state);
  }
  wake_loop();
  return r;
}

int led_events_queue_resolve(int led, led_host_state_t state) {
  if (!queue_args(led, state)) return -1;
  {
    led_events_s* e = &g_events[led];
    tavo_sem_guard guard(&e->sem);
    led_even_queue_s* q = &e->queue[state_priority_map[state]];
    const int i = slot_of(q, state);
    if (i < 0) return -1;
    q->slot[i].status = HANDLE_DONE;
  }
  wake_loop();
  return 0;
}

int led_events_get(int led, led_host_state_t state) {
  if (!led_valid(led) || state < 0 || state > HOST_485_IDLE) return -1;
  sems_init();
  tavo_sem_guard guard(&g_events[led].sem);
  return slot_of(&g_events[led].queue[state_priority_map[state]], state);
}

// ---- patterns --------------------------------------------------------------------

int led_set_blink(int led, int on, int off, int times, void (*cb)(int led)) {
  if (!led_valid(led) || times == 0 || times < -1) return -1;
  {
    std::lock_guard<std::mutex> lock(g_led_lock);
    led_class_t* l = &g_leds[led];
    l->control = times == -1 ? LED_BLINK_LOOP : LED_BLINK_TIMES;
    l->blink_times = times;
    write_level(l, LED_ON);
    l->period = l->on_period = on;
    l->off_period = off;
    l->keeping = 0;
    l->cb = cb;
    ++g_pattern_gen[led];
  }
  wake_loop();
  return 0;
}

int led_open(int led) { return steady(led, LED_OPEN); }
int led_close(int led) { return steady(led, LED_CLOSE); }

void ble_led_blink() {}

int event_led_callback(int event, int led) {
  if (!led_valid(led)) return -1;
  switch (event) {
    case EVENT_LED_HOST_NORMAL:
    case EVENT_LED_HOST_FAULT:
    case EVENT_RESET_LED_ON: return led_open(led);
    case EVENT_RESET_LED_DOWN: return led_close(led);
    case EVENT_LED_HOST_MATCHING: return led_set_blink(led, 100, 100, -1, nullptr);
    case EVENT_LED_HOST_RESET:
    case EVENT_LED_HOST_STARTING: return led_set_blink(led, 10, 10, -1, nullptr);
    case EVENT_LED_HOST_MATCHING_UNMATCH:
      // Only the first unpaired indication after start may open pairing by
      // itself; later ones just show it.
      if (!g_unmatch_seen.exchange(true) && g_auto_pair.exchange(0) != 0) {
        return tavo_panel_publish("/key", "key", "matching");
      }
      return led_set_blink(led, 100, 500, -1, nullptr);
    case EVENT_LED_HOST_STARTED: return led_set_blink(led, 300, 0, 1, started_done);
    case EVENT_LED_FACTORY_ENTER: return led_set_blink(led, 50, 50, 5, factory_enter_done);
    default: return 0;
  }
}

// ---- the loop ----------------------------------------------------------------------

int leds_tick() {
  sems_init();
  int next = 0;
  auto sooner = [&next](int n) {
    if (n > 0 && (next == 0 || n < next)) next = n;
  };
  for (int led = 0; led < LED_MAX; ++led) {
    if (!queue_step(led)) sooner(1);
    void (*done)(int) = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_led_lock);
      sooner(drive_locked(&g_leds[led], &done));
      g_ticked_gen[led] = g_pattern_gen[led];
    }
    if (done != nullptr) {
      done(led);
      sooner(1);
    }
  }
  return next;
}

void leds_elapse(int ticks) {
  if (ticks <= 0) return;
  std::lock_guard<std::mutex> lock(g_led_lock);
  for (int led = 0; led < LED_MAX; ++led) {
    led_class_t* l = &g_leds[led];
    if (g_pattern_gen[led] != g_ticked_gen[led]) continue;
    if (l->control == LED_BLINK_LOOP || l->control == LED_BLINK_TIMES) l->keeping += ticks;
  }
}

void leds_reset() {
  leds_init_state();
  g_unmatch_seen = false;
  g_auto_pair = 0;
}

led_class_t led_get(int led) {
  std::lock_guard<std::mutex> lock(g_led_lock);
  return led_valid(led) ? g_leds[led] : led_class_t{};
}

// ---- entry points ------------------------------------------------------------------

void host_led_starting_api() { led_events_queue_add(LED_SYS, HOST_STARTING); }
void host_led_started_api() {
  led_events_queue_resolve(LED_SYS, HOST_STARTING);
  led_events_queue_add(LED_SYS, HOST_NORMAL);
}
void host_led_reset_api() { led_events_queue_add(LED_SYS, HOST_RESETING); }
void host_led_factory_enter_api() { led_events_queue_add(LED_SYS, HOST_FACTORY_ENTER); }
void host_led_factory_exit_api() {
  led_events_queue_resolve(LED_SYS, HOST_FACTORY_ENTER);
  led_events_queue_resolve(LED_SYS, HOST_FACTORY_MODE);
}
void host_backup_fail_interrupt_api() { led_events_queue_resolve(LED_SYS, HOST_BACKUP_FAIL); }
void host_restore_fail_interrupt_api() { led_events_queue_resolve(LED_SYS, HOST_RESTORE_FAIL); }

// ---- automatic pairing -----------------------------------------------------------

void led_auto_pair_set(int on) { g_auto_pair = on != 0 ? 1 : 0; }
int led_auto_pair_get() { return g_auto_pair.load(); }
int led_auto_pair_mark() {
  static const char kMark[] = "1\n";
  return tavo_file_write_atomic(tavo_path(TAVO_LED_AUTO_PAIR_MARK), kMark, sizeof kMark - 1);
}

// ---- start -----------------------------------------------------------------------------

int server_leds() {
  leds_init_state();
  // A reset by the key left the mark: this start opens pairing by itself on
  // the first unpaired indication. The mark is used once.
  const std::string mark = tavo_path(TAVO_LED_AUTO_PAIR_MARK);
  if (access(mark.c_str(), F_OK) == 0) {
    led_auto_pair_set(1);
    unlink(mark.c_str());
  }
  // Queued here, before the loop's thread exists: the start sequence marks
  // it done right after the services started, and a thread that queued it
  // later would leave the LED blinking "starting" for ever.
  host_led_starting_api();
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, nullptr, leds_init, nullptr, "leds_init") != 0) return -1;
  if (tavo_pthread_create_detach(&tid, nullptr, host_event_subscription, nullptr, "host_event_subscription") != 0) {
    return -1;
  }
  return 0;
}
