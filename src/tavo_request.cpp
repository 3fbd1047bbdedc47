#include "tavo_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"

namespace {

// Opened by whichever producer or consumer comes first: the socket reader,
// the link receiver, the buses and the request thread all start on their own.
std::atomic<int> g_request_queue{-1};
std::mutex g_request_queue_mutex;

// A request waiting in the queue: the heap copy of its text, the sender's
// socket record and the context, all kept in this process.
struct pending_request_t {
  data_type_t data_type;
  unsigned size;
  char* data;
  dev_socket_t sockinfo;
  void* ctx;
};
// Never destroyed: the detached threads that use it may still run while the
// process exits.
tavo_queue_items<pending_request_t>& g_pending = *new tavo_queue_items<pending_request_t>();

int request_queue_open() {
  int id = g_request_queue.load();
  if (id >= 0) return id;
  std::lock_guard<std::mutex> lk(g_request_queue_mutex);
  if (g_request_queue.load() < 0) {
    std::string path = tavo_path(TAVO_QUEUE_PATH);
    int opened = tavo_queue_create(path.c_str(), TAVO_QUEUE_PROJ_REQUEST);
    // Kernel queues outlive the process: items left by an earlier run name
    // nothing of this one, so they are dropped unread. This process has sent
    // nothing yet, since sending needs the queue open.
    msgbuf_t stale{};
    while (opened >= 0 && msgrcv(opened, &stale, TAVO_QUEUE_MSG_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
    g_request_queue = opened;
  }
  return g_request_queue.load();
}

// A MAC text is at most this long (14 characters for lighting devices, 16
// for a host id).
constexpr std::size_t kMacTextMax = 16;

// Whether a request's ctx is a heap MAC text the request owns (see
// request_type_t): all but the Bluetooth sends (a value).
bool ctx_owned(data_type_t, connect_type_t type) { return type != SOCKET_CONNECT_TYPE_BLE; }

// An owned ctx must be a MAC text: anything longer names no device.
bool ctx_usable(const request_type_t* request) {
  if (request->ctx == nullptr || !ctx_owned(request->data_type, request->sockinfo.type)) return true;
  if (strnlen(static_cast<const char*>(request->ctx), kMacTextMax + 1) <= kMacTextMax) return true;
  TAVO_LOGW("request target is not a MAC text, not queued\n");
  return false;
}

void ctx_release(data_type_t data_type, connect_type_t type, void* ctx) {
  if (ctx_owned(data_type, type)) free(ctx);
}

// A whole number within [lo, hi] read from the item text, or -1.
bool item_number(const cJSON* item, const char* key, double lo, double hi, uint64_t* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
  if (!cJSON_IsNumber(v)) return false;
  double d = v->valuedouble;
  if (!(d >= lo && d <= hi) || d != static_cast<double>(static_cast<uint64_t>(d))) return false;
  *out = static_cast<uint64_t>(d);
  return true;
}

}  // namespace

int tavo_request_queue_open() { return request_queue_open() < 0 ? -1 : 0; }

void tavo_request_queue_reset() {
  std::lock_guard<std::mutex> lk(g_request_queue_mutex);
  int id = g_request_queue.exchange(-1);
  if (id >= 0) tavo_queue_delete(id);
  g_pending.clear([](const pending_request_t& p) {
    free(p.data);
    ctx_release(p.data_type, p.sockinfo.type, p.ctx);
  });
}

void tavo_request_ctx_free(request_type_t* request) {
  if (request == nullptr) return;
  ctx_release(request->data_type, request->sockinfo.type, request->ctx);
  request->ctx = nullptr;
}

int tavo_request_item_encode(const request_type_t* request, char* mtext, std::size_t len) {
  if (request == nullptr || mtext == nullptr || (request->data == nullptr && request->size > 0)) return -1;
  if (request->size >= TAVO_REQUEST_BUF_SIZE) return -1;
  if (!ctx_usable(request)) return -1;
  pending_request_t p{request->data_type, request->size, nullptr, request->sockinfo, request->ctx};
  p.data = static_cast<char*>(malloc(request->size + 1));
  TAVO_CHECK_MALLOC(p.data, request->size + 1);
  if (request->size > 0) memcpy(p.data, request->data, request->size);
  p.data[request->size] = '\0';
  uint32_t index = 0;
  uint32_t generation = 0;
  if (!g_pending.put(p, &index, &generation)) {
    free(p.data);
    return -1;
  }
  int n = snprintf(mtext, len, "{\"type\":%d,\"size\":%u,\"item\":%u,\"gen\":%u}", static_cast<int>(p.data_type),
                   p.size, index, generation);
  if (n <= 0 || static_cast<std::size_t>(n) >= len) {
    pending_request_t back{};
    g_pending.take(index, generation, &back);
    free(back.data);
    return -1;
  }
  return 0;
}

int tavo_request_item_decode(const char* mtext, std::size_t len, request_type_t* request) {
  if (mtext == nullptr || request == nullptr || len == 0) return -1;
  cjson_ptr item(cJSON_ParseWithLength(mtext, strnlen(mtext, len)));
  uint64_t type = 0;
  uint64_t size = 0;
  uint64_t index = 0;
  uint64_t generation = 0;
  // Every number is checked before it is used: the text may come from
  // anywhere that can reach the queue.
  if (!item || !item_number(item.get(), "type", DATA_TYPE_ONLY_SEND, DATA_TYPE_NEED_PARSE, &type) ||
      !item_number(item.get(), "size", 0, TAVO_REQUEST_BUF_SIZE - 1, &size) ||
      !item_number(item.get(), "item", 0, UINT32_MAX, &index) ||
      !item_number(item.get(), "gen", 0, UINT32_MAX, &generation)) {
    return -1;
  }
  pending_request_t p{};
  if (!g_pending.take(index, generation, &p, [&](const pending_request_t& q) {
        return static_cast<uint64_t>(q.data_type) == type && q.size == size;
      })) {
    return -1;
  }
  memset(request, 0, sizeof *request);
  request->data_type = p.data_type;
  request->size = p.size;
  request->data = p.data;
  request->sockinfo = p.sockinfo;
  request->ctx = p.ctx;
  return 0;
}

// The queue carries a small JSON text naming the request's place in the table
// of pending requests; the receiver takes the request back from there.
int tavo_request_queue_send(request_type_t* request) {
  if (request == nullptr || (request->data == nullptr && request->size > 0)) return -1;
  if (request->size >= TAVO_REQUEST_BUF_SIZE) {
    TAVO_LOGW("request_read_queue send is failed! ret = %d\n", -2);
    return -1;
  }
  if (request_queue_open() < 0) return -1;
  msgbuf_t msg{};
  msg.mtype = 1;
  int ret = tavo_request_item_encode(request, msg.mtext, sizeof msg.mtext);
  if (ret == 0) {
    ret = tavo_queue_send(g_request_queue.load(), &msg, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT);
    if (ret != 0) {
      request_type_t unsent{};
      // Not queued: the ctx stays the caller's.
      if (tavo_request_item_decode(msg.mtext, sizeof msg.mtext, &unsent) == 0) free(unsent.data);
    }
  }
  if (ret != 0) {
    TAVO_LOGW("request_read_queue send is failed! ret = %d\n", ret);
    return -1;
  }
  return 0;
}

// Fills the request with the next item; data is a heap text the caller frees.
int tavo_request_queue_recv(request_type_t* request) {
  if (request == nullptr || request_queue_open() < 0) return -1;
  for (;;) {
    msgbuf_t msg{};
    if (tavo_queue_recv(g_request_queue.load(), &msg, TAVO_QUEUE_MSG_SIZE, 0) != 0) return -1;
    if (tavo_request_item_decode(msg.mtext, sizeof msg.mtext, request) == 0) return 0;
    // Not an item this process queued (or one already taken): nothing it
    // names is touched.
    TAVO_LOGW("request queue item was not queued by this process, dropped\n");
  }
}

int tavo_request_post(data_type_t data_type, const char* text, std::size_t size, const dev_socket_t& sockinfo,
                      void* ctx) {
  request_type_t request{};
  request.data_type = data_type;
  request.data = const_cast<char*>(text);
  request.size = static_cast<unsigned>(size);
  request.sockinfo = sockinfo;
  request.ctx = ctx;
  return tavo_request_queue_send(&request);
}

int tavo_send_packet(const char* name, connect_type_t type, const void* mac) {
  if (name == nullptr) return -1;
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  // The request owns a copy of the target's MAC; over Bluetooth the value
  // goes as it is.
  void* ctx = const_cast<void*>(mac);
  if (mac != nullptr && type != SOCKET_CONNECT_TYPE_BLE) {
    ctx = strndup(static_cast<const char*>(mac), kMacTextMax + 1);
    TAVO_CHECK_MALLOC(ctx, kMacTextMax + 2);
  }
  if (tavo_request_post(DATA_TYPE_ONLY_SEND, name, strlen(name), sock, ctx) != 0) {
    if (ctx != mac) free(ctx);
    TAVO_LOGW("tavo_send_packet queue send is fail!\n");
    return -1;
  }
  return 0;
}

// ---- the event table ------------------------------------------------------

namespace {

constexpr uint32_t kEventFirst = TAVO_EVENT_FLASH_ERASE;
constexpr uint32_t kEventLast = TAVO_EVENT_MATCH_DONE;
constexpr tavo_event_t kEvents[] = {
    TAVO_EVENT_FLASH_ERASE,     TAVO_EVENT_SCAN,
    TAVO_EVENT_SYNC_DEV,        TAVO_EVENT_JSON_STATUS,
    TAVO_EVENT_BIN_CMD,         TAVO_EVENT_DEV_INFO,
    TAVO_EVENT_SYNC_DONE,       TAVO_EVENT_DEFAULT_SCENE,
    TAVO_EVENT_HOST_STATUS,     TAVO_EVENT_MINIAPP_RES,
    TAVO_EVENT_JSON_STATUS_MQTT, TAVO_EVENT_BIN_STATUS,
    TAVO_EVENT_ROOM_LIST,       TAVO_EVENT_DEV_CHECK,
    TAVO_EVENT_TIMER_BROADCAST, TAVO_EVENT_TIMER_INFO,
    TAVO_EVENT_CONNECT_UPLOAD,  TAVO_EVENT_MATCH_TIMEOUT,
    TAVO_EVENT_STATUS_SYNC_AGAIN, TAVO_EVENT_ONLINE_SYNC_AGAIN,
    TAVO_EVENT_DEV_ADDED,       TAVO_EVENT_DEV_RECORD,
    TAVO_EVENT_DEV_RECORD_DELETE, TAVO_EVENT_DEV_RECORD_ADDED,
    TAVO_EVENT_ROOM_INFO,       TAVO_EVENT_MATCH_DONE,
};
// Their contexts are heap texts handed over with the event: a room list, a
// timer text, or the MAC of the device concerned.
constexpr tavo_event_t kEventsOwningCtx[] = {
    TAVO_EVENT_ROOM_LIST,       TAVO_EVENT_TIMER_BROADCAST,   TAVO_EVENT_TIMER_INFO,
    TAVO_EVENT_DEV_RECORD_DELETE, TAVO_EVENT_ROOM_INFO,       TAVO_EVENT_SYNC_DEV,
    TAVO_EVENT_JSON_STATUS,     TAVO_EVENT_BIN_CMD,           TAVO_EVENT_JSON_STATUS_MQTT,
    TAVO_EVENT_BIN_STATUS,      TAVO_EVENT_DEV_INFO,          TAVO_EVENT_DEV_ADDED,
    TAVO_EVENT_DEV_RECORD,      TAVO_EVENT_DEV_RECORD_ADDED,
};

// Set at start by the units that handle the events, read by the event-loop
// thread.
std::atomic<tavo_event_handle_t> g_event_handles[kEventLast - kEventFirst + 1];

}  // namespace

bool tavo_event_known(uint32_t event) {
  for (tavo_event_t e : kEvents) {
    if (static_cast<uint32_t>(e) == event) return true;
  }
  return false;
}

bool tavo_event_owns_ctx(uint32_t event) {
  for (tavo_event_t e : kEventsOwningCtx) {
    if (static_cast<uint32_t>(e) == event) return true;
  }
  return false;
}

int tavo_event_send_mac(tavo_event_t event, const char* mac) {
  if (mac == nullptr || mac[0] == '\0') return -1;
  char* copy = strdup(mac);
  TAVO_CHECK_MALLOC(copy, strlen(mac) + 1);
  if (tavo_event_loop_send(event, copy) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

tavo_event_handle_t tavo_event_set_handle(tavo_event_t event, tavo_event_handle_t func) {
  if (!tavo_event_known(event)) {
    TAVO_LOGW("unknown event %u\n", static_cast<unsigned>(event));
    return nullptr;
  }
  return g_event_handles[event - kEventFirst].exchange(func);
}

tavo_event_handle_t tavo_event_get_handle(uint32_t event) {
  return tavo_event_known(event) ? g_event_handles[event - kEventFirst].load() : nullptr;
}

int request_reply_set(request_data_t* req, const std::string& text, aes_key_t key) {
  if (text.size() + 1 > req->rsp_bufSize) {
    char* grown = static_cast<char*>(realloc(req->rsp_data, text.size() + 1));
    TAVO_CHECK_MALLOC(grown, text.size() + 1);
    req->rsp_data = grown;
    req->rsp_bufSize = text.size() + 1;
  }
  memcpy(req->rsp_data, text.c_str(), text.size() + 1);
  req->rsp_size = text.size();
  req->rsp_key = key;
  return 0;
}
