#include "tavo_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <mutex>
#include <string>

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

int request_queue_open() {
  int id = g_request_queue.load();
  if (id >= 0) return id;
  std::lock_guard<std::mutex> lk(g_request_queue_mutex);
  if (g_request_queue.load() < 0) {
    std::string path = tavo_path(TAVO_QUEUE_PATH);
    int opened = tavo_queue_create(path.c_str(), 10);
    // Kernel queues outlive the process: items left by an earlier run name
    // heap copies of a process that is gone, so they are dropped unread. This
    // process has sent nothing yet, since sending needs the queue open.
    msgbuf_t stale{};
    while (opened >= 0 && msgrcv(opened, &stale, TAVO_QUEUE_MSG_SIZE, 0, IPC_NOWAIT) >= 0) {
    }
    g_request_queue = opened;
  }
  return g_request_queue.load();
}

}  // namespace

int tavo_request_queue_open() { return request_queue_open() < 0 ? -1 : 0; }

// The queue carries a small JSON text naming heap copies of the data and of
// the sender's socket record; the receiver takes ownership of both.
int tavo_request_queue_send(request_type_t* request) {
  if (request == nullptr || (request->data == nullptr && request->size > 0)) return -1;
  if (request->size >= TAVO_REQUEST_BUF_SIZE) {
    TAVO_LOGW("request_read_queue send is failed! ret = %d\n", -2);
    return -1;
  }
  if (request_queue_open() < 0) return -1;
  char* data = static_cast<char*>(malloc(request->size + 1));
  TAVO_CHECK_MALLOC(data, request->size + 1);
  if (request->size > 0) memcpy(data, request->data, request->size);
  data[request->size] = '\0';
  auto* sock = static_cast<dev_socket_t*>(malloc(sizeof(dev_socket_t)));
  TAVO_CHECK_MALLOC(sock, sizeof(dev_socket_t));
  *sock = request->sockinfo;

  msgbuf_t msg{};
  msg.mtype = 1;
  int n = snprintf(msg.mtext, sizeof msg.mtext, "{\"type\":%d,\"size\":%u,\"ptr\":%lu,\"sock\":%lu,\"ctx\":%lu}",
                   static_cast<int>(request->data_type), request->size,
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sock)),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(request->ctx)));
  int ret = -1;
  if (n > 0 && n < static_cast<int>(sizeof msg.mtext)) {
    ret = tavo_queue_send(g_request_queue.load(), &msg, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT);
  }
  if (ret != 0) {
    TAVO_LOGW("request_read_queue send is failed! ret = %d\n", ret);
    free(data);
    free(sock);
    return -1;
  }
  return 0;
}

// Fills the request with the next item; data is a heap text the caller frees.
int tavo_request_queue_recv(request_type_t* request) {
  if (request == nullptr || request_queue_open() < 0) return -1;
  msgbuf_t msg{};
  if (tavo_queue_recv(g_request_queue.load(), &msg, TAVO_QUEUE_MSG_SIZE, 0) != 0) return -1;
  msg.mtext[sizeof msg.mtext - 1] = '\0';
  cjson_ptr item = tavo_json_parse(msg.mtext);
  if (!item) return -1;
  auto num = [&](const char* key) -> double {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item.get(), key);
    return cJSON_IsNumber(v) ? v->valuedouble : 0;
  };
  auto ptr = [&](const char* key) -> uintptr_t {
    // Addresses do not fit a double exactly: read the digits themselves.
    const char* p = strstr(msg.mtext, key);
    if (p == nullptr) return 0;
    p = strchr(p, ':');
    return p ? static_cast<uintptr_t>(strtoull(p + 1, nullptr, 10)) : 0;
  };
  memset(request, 0, sizeof *request);
  request->data_type = static_cast<data_type_t>(static_cast<int>(num("type")));
  request->size = static_cast<unsigned>(num("size"));
  request->data = reinterpret_cast<char*>(ptr("\"ptr\""));
  auto* sock = reinterpret_cast<dev_socket_t*>(ptr("\"sock\""));
  if (sock != nullptr) {
    request->sockinfo = *sock;
    free(sock);
  }
  request->ctx = reinterpret_cast<void*>(ptr("\"ctx\""));
  return 0;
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

int tavo_send_packet(const char* name, connect_type_t type, void* ctx) {
  if (name == nullptr) return -1;
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  if (tavo_request_post(DATA_TYPE_ONLY_SEND, name, strlen(name), sock, ctx) != 0) {
    TAVO_LOGW("tavo_send_packet queue send is fail!\n");
    return -1;
  }
  return 0;
}
