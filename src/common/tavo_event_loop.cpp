#include "common/tavo_event_loop.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>

#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_thread.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"

int g_event_queue_handle = -1;

namespace {

std::atomic<tavo_event_loop_cb_t> g_event_handler_cb{nullptr};
int event_loop_delay_timer = -1;
// Held while the delay timer is made and its id stored, and while its callback
// deletes it: a 100 ms timer can fire on the tick thread before the creator
// has stored the id, and deleting through a stale -1 would leave the slot
// taken under its name, refusing every later delayed send.
std::mutex g_delay_mutex;
std::atomic<bool> g_loop_stop{false};
// Joined by deinit; never destroyed while joinable (see the tick thread).
std::thread* g_loop_thread = nullptr;

// Pairs waiting in the queue. The queue carries only the event code and the
// pair's place in this table: a context pointer never leaves the process.
// Never destroyed: the detached threads that use it may still run while the
// process exits.
tavo_queue_items<tavo_event_loop_data_t>& g_pending = *new tavo_queue_items<tavo_event_loop_data_t>();

// What one queue message holds.
struct wire_item_t {
  uint32_t event;
  uint32_t index;
  uint32_t generation;
};
constexpr uint32_t kWakeIndex = UINT32_MAX;

int post(const tavo_event_loop_data_t& data) {
  msgbuf_t msg{};
  msg.mtype = 1;
  bool kept = tavo_event_loop_item_encode(data, msg.mtext, sizeof msg.mtext) == 0;
  if (!kept || tavo_queue_send(g_event_queue_handle, &msg, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT) != 0) {
    tavo_event_loop_data_t unsent{};
    if (kept) tavo_event_loop_item_decode(msg.mtext, sizeof msg.mtext, &unsent);
    TAVO_LOGW("<%d> g_event_queue_handle send is failed!\n", -1);
    return -1;
  }
  return 0;
}

// Hands one received message's pair to the handler.
void deliver(const msgbuf_t& msg) {
  tavo_event_loop_data_t data{};
  if (tavo_event_loop_item_decode(msg.mtext, sizeof msg.mtext, &data) != 0) {
    TAVO_LOGW("event loop item was not posted by this process, dropped\n");
    return;
  }
  TAVO_LOGD("event_data.event ->%d\n", static_cast<int>(data.event));
  tavo_event_loop_cb_t cb = g_event_handler_cb.load();
  if (cb == nullptr) {
    TAVO_LOGW("Event handler is empty\n");
  } else if (cb(data.event, data.ctx) != 0) {
    TAVO_LOGW("Event handling failed\n");
  }
}

void loop_task() {
  pthread_setname_np(pthread_self(), "tavo_event_loop");
  while (!g_loop_stop.load()) {
    msgbuf_t msg{};
    if (tavo_queue_recv(g_event_queue_handle, &msg, TAVO_QUEUE_MSG_SIZE, 0) != 0) {
      if (g_loop_stop.load()) break;
      TAVO_LOGW("g_event_queue_handle recv is fail!\n");
      // A broken queue must not turn this into a busy loop.
      sleep(1);
      continue;
    }
    // The pause is between passes, not between events: a pass takes every
    // event already waiting (up to a bound), in the order posted, so a burst
    // of commands to many devices is not paced at 20 a second.
    int handled = 0;
    do {
      if (g_loop_stop.load()) return;
      deliver(msg);
    } while (++handled < TAVO_EVENT_LOOP_EVENTS_PER_PASS &&
             msgrcv(g_event_queue_handle, &msg, TAVO_QUEUE_MSG_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0);
    usleep(50 * 1000);
  }
}

void delay_timer_cb(void* ctx) {
  auto* data = static_cast<tavo_event_loop_data_t*>(ctx);
  TAVO_LOGD("event_data->event -> %d\n", static_cast<int>(data->event));
  post(*data);
  free(data);
  std::lock_guard<std::mutex> lock(g_delay_mutex);
  tavo_timer_delete(&event_loop_delay_timer);
}

// The queue is a kernel object and outlives the process: after a restart it may
// still hold pairs whose context pointers belonged to the previous process.
// Handing those to the handler would make it read foreign memory.
void drop_stale(int queue) {
  msgbuf_t msg{};
  while (msgrcv(queue, &msg, TAVO_QUEUE_MSG_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

}  // namespace

int tavo_event_loop_init(tavo_event_loop_cb_t cb) {
  if (g_event_queue_handle != -1) {
    TAVO_LOGW("<%d> The event loop has been initialized\n", -1);
    return -1;
  }
  TAVO_CHECK_ARG(cb);
  std::string path = tavo_path(TAVO_QUEUE_PATH);
  int id = tavo_queue_create(path.c_str(), TAVO_QUEUE_PROJ_EVENT);
  if (id < 0) return -1;
  drop_stale(id);
  g_event_queue_handle = id;
  g_event_handler_cb = cb;
  g_loop_stop = false;
  g_loop_thread = tavo_thread_new("tavo_event_loop_task", loop_task);
  if (g_loop_thread == nullptr) {
    // Without its thread nothing would ever take an event: the loop stays
    // uninitialised, so every send says so instead of filling the queue.
    g_event_handler_cb = nullptr;
    g_event_queue_handle = -1;
    tavo_queue_delete(id);
    return -1;
  }
  TAVO_LOGI("create %s thread success,pid is [%ld]\n", "tavo_event_loop_task",
            static_cast<long>(g_loop_thread->native_handle()));
  return 0;
}

int tavo_event_loop_send(uint32_t event, void* ctx) {
  if (g_event_queue_handle == -1) {
    TAVO_LOGW("<%d> The event loop isn't initialized\n", -1);
    return -1;
  }
  return post(tavo_event_loop_data_t{event, ctx});
}

int tavo_event_loop_delay_send(uint32_t event, void* ctx, long delay_ms) {
  if (delay_ms == 0) return tavo_event_loop_send(event, ctx);
  if (g_event_queue_handle == -1) {
    TAVO_LOGW("<%d> The event loop isn't initialized\n", -1);
    return -1;
  }
  auto* data = static_cast<tavo_event_loop_data_t*>(malloc(sizeof(tavo_event_loop_data_t)));
  TAVO_CHECK_MALLOC(data, sizeof(tavo_event_loop_data_t));
  data->event = event;
  data->ctx = ctx;
  // The name is unique in the timer table, so only one delayed event can be
  // pending at a time.
  int id = -1;
  {
    std::lock_guard<std::mutex> lock(g_delay_mutex);
    id = tavo_timer_create("event_loop_delay", delay_timer_cb, delay_ms, data, 0);
    if (id >= 0) event_loop_delay_timer = id;
  }
  if (id < 0) {
    TAVO_LOGW("event_loop_delay timer is fail!\n");
    free(data);
    return -1;
  }
  TAVO_LOGI("event_loop_delay timer is success, id : %d\n", id);
  return 0;
}

int tavo_event_loop(uint32_t event, void* ctx) {
  if (g_event_queue_handle == -1) {
    TAVO_LOGW("<%d> The event loop isn't initialized\n", -1);
    return -1;
  }
  tavo_event_loop_cb_t cb = g_event_handler_cb.load();
  if (cb == nullptr) {
    TAVO_LOGW("<%d> Event handler is empty\n", -1);
    return -1;
  }
  return cb(event, ctx);
}

tavo_event_loop_cb_t tavo_event_loop_set(tavo_event_loop_cb_t cb) { return g_event_handler_cb.exchange(cb); }

int tavo_event_loop_deinit() {
  if (g_event_queue_handle == -1) return -1;
  g_loop_stop = true;
  // Wake the blocked receiver with one more message; it sees the stop flag.
  msgbuf_t wake{};
  wake.mtype = 1;
  wire_item_t wire{0, kWakeIndex, 0};
  memcpy(wake.mtext, &wire, sizeof wire);
  tavo_queue_send(g_event_queue_handle, &wake, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT);
  if (g_loop_thread != nullptr) {
    g_loop_thread->join();
    delete g_loop_thread;
    g_loop_thread = nullptr;
  }
  tavo_queue_delete(g_event_queue_handle);
  g_event_queue_handle = -1;
  g_event_handler_cb = nullptr;
  // The queue and what it named are gone; their contexts stay their owners'.
  g_pending.clear([](const tavo_event_loop_data_t&) {});
  return 0;
}

int tavo_event_loop_item_decode(const void* mtext, std::size_t len, tavo_event_loop_data_t* out) {
  if (mtext == nullptr || out == nullptr || len < sizeof(wire_item_t)) return -1;
  wire_item_t wire{};
  memcpy(&wire, mtext, sizeof wire);
  // The event code must be the one posted with the pair, so a stray index
  // cannot hand one event's context to another event's handler.
  if (!g_pending.take(wire.index, wire.generation, out,
                      [&](const tavo_event_loop_data_t& d) { return d.event == wire.event; })) {
    return -1;
  }
  return 0;
}

int tavo_event_loop_item_encode(const tavo_event_loop_data_t& data, void* mtext, std::size_t len) {
  if (mtext == nullptr || len < sizeof(wire_item_t)) return -1;
  wire_item_t wire{data.event, 0, 0};
  if (!g_pending.put(data, &wire.index, &wire.generation)) return -1;
  memcpy(mtext, &wire, sizeof wire);
  return 0;
}
