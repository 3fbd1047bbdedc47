// The UDP sockets, their reader (with the optional TCP client) and the write
// path. The sub-device links are in tavo_socket_link.cpp, the generic helpers
// in tavo_socket_util.cpp.
#include "tavo_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_socket_internal.h"

namespace {

// The UDP receive socket (5000), the UDP send socket (5001) and the optional
// TCP client. Written by socket_connect_start/stop, read by the reader thread
// and the request thread.
std::atomic<int> g_udp_recv_fd{-1};
std::atomic<int> g_udp_send_fd{-1};
std::atomic<int> g_tcp_client_fd{-1};
struct sockaddr_in g_tcp_client_addr{};  // under g_start_mutex
std::mutex g_start_mutex;

std::atomic<int (*)(request_type_t*)> g_enqueue{nullptr};

tavo_thread_group g_reader_threads;

// Cuts the reader's select short when its sockets change. Created once, kept
// for the life of the process.
int g_reader_wake = -1;
std::once_flag g_reader_wake_once;

// The TCP client's lines; only the reader thread touches them.
socket_line_reader g_lines;
int g_line_fd = -1;
struct sockaddr_in g_line_addr{};  // the peer of g_line_fd

void reader_wake_init() {
  std::call_once(g_reader_wake_once, [] { g_reader_wake = socket_wake_fd_create(); });
}

int close_exchange(std::atomic<int>& slot) {
  int fd = slot.exchange(-1);
  if (fd >= 0) close(fd);
  return fd;
}

// The sockets the reader waits on (the UDP receive socket, the TCP client)
// are never closed under it: a close from another thread frees the number
// while the reader's select or recv still holds it, and the next socket made
// anywhere in the process takes that number over. Start and stop shut such a
// socket down, which ends the reader's wait, and leave it here; the reader
// closes it before it selects again. With no reader running it is closed at
// once. g_retired_mutex is a leaf lock (taken under g_start_mutex).
std::mutex g_retired_mutex;
std::vector<int> g_retired;     // under g_retired_mutex
bool g_reader_running = false;  // under g_retired_mutex

void reader_socket_retire(std::atomic<int>& slot) {
  int fd = slot.exchange(-1);
  if (fd < 0) return;
  std::lock_guard<std::mutex> lk(g_retired_mutex);
  if (!g_reader_running) {
    close(fd);
    return;
  }
  shutdown(fd, SHUT_RDWR);
  g_retired.push_back(fd);
}

// The reader only: closes what start and stop left behind (all of it when
// it ends, since nobody else would).
void retired_close(bool reader_ends = false) {
  std::lock_guard<std::mutex> lk(g_retired_mutex);
  for (int fd : g_retired) close(fd);
  g_retired.clear();
  if (reader_ends) g_reader_running = false;
}

void reader_running_set() {
  std::lock_guard<std::mutex> lk(g_retired_mutex);
  g_reader_running = true;
}

// ---- the reader ---------------------------------------------------------

void record_select_error(int err) {
  char record[128];
  int len = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(err), err);
  std::string path = tavo_path("/data/domuso/data/error.log");
  tavo_record_log(path.c_str(), record, static_cast<std::size_t>(len));
  tavo_system_env_save();
}

// A new client connection starts with an empty accumulator.
void client_line_follow(int cfd) {
  if (cfd == g_line_fd) return;
  {
    std::lock_guard<std::mutex> lk(g_start_mutex);
    g_line_addr = g_tcp_client_addr;
  }
  g_line_fd = cfd;
  g_lines.clear();
}

// Takes the next non-empty complete line of the TCP client, if any.
bool client_line_take(request_type_t* request) {
  int line = g_lines.take(request->data);
  if (line < 0) return false;
  request->size = static_cast<unsigned>(line);
  request->sockinfo.fd = g_line_fd;
  request->sockinfo.ip_addr = g_line_addr;
  request->sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
  return true;
}

// Reads what the TCP client has. -1 when the connection ended.
int client_read(int cfd) {
  ssize_t n = recv(cfd, g_lines.space(), g_lines.space_left(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) {
    TAVO_LOGW("tcp client connection closed\n");
    int expected = cfd;
    if (g_tcp_client_fd.compare_exchange_strong(expected, -1)) close(cfd);
    g_lines.clear();
    return -1;
  }
  g_lines.commit(static_cast<std::size_t>(n));
  return 0;
}

int udp_datagram_read(int ufd, request_type_t* request) {
  struct sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // MSG_TRUNC gives the real length, which the intake checks.
  ssize_t n = recvfrom(ufd, request->data, TAVO_SOCKET_BUF_SIZE, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TAVO_LOGW("udp recvfrom: %s\n", strerror(errno));
    return -1;
  }
  return socket_udp_datagram_take(request, n, ufd, from) == 0 ? 0 : -2;
}

// One datagram or client line. With `wait` null it blocks until one arrives;
// with a zero time it only takes what is waiting. 0: a request; 1: nothing
// waiting; -2: a datagram was dropped (more may wait); -1: a failure.
int socket_read_next(request_type_t* request, struct timeval* wait) {
  client_line_follow(g_tcp_client_fd.load());
  // A line left over from the last read is taken without waiting.
  if (client_line_take(request)) return 0;
  for (;;) {
    retired_close();
    int ufd = g_udp_recv_fd.load();
    int cfd = g_tcp_client_fd.load();
    client_line_follow(cfd);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_reader_wake, &set);
    int nfds = g_reader_wake;
    int stop_fd = g_reader_threads.stop_fd();
    if (stop_fd >= 0) {
      FD_SET(stop_fd, &set);
      if (stop_fd > nfds) nfds = stop_fd;
    }
    if (ufd >= 0 && ufd < FD_SETSIZE) {
      FD_SET(ufd, &set);
      if (ufd > nfds) nfds = ufd;
    }
    if (cfd >= 0 && cfd < FD_SETSIZE) {
      FD_SET(cfd, &set);
      if (cfd > nfds) nfds = cfd;
    }
    int ready = select(nfds + 1, &set, nullptr, nullptr, wait);
    if (ready < 0) {
      int err = errno;
      if (err == EINTR) continue;
      TAVO_LOGW("Error type: %s , code:%d\n", strerror(err), err);
      record_select_error(err);
      return -1;
    }
    if (ready == 0) return 1;
    if (g_reader_threads.stopping()) return -1;
    if (FD_ISSET(g_reader_wake, &set)) {
      // The sockets changed: select again on the current ones.
      socket_wake_drain(g_reader_wake);
      continue;
    }
    if (cfd >= 0 && FD_ISSET(cfd, &set)) {
      if (client_read(cfd) != 0) return -1;
      if (client_line_take(request)) return 0;
    }
    if (ufd >= 0 && FD_ISSET(ufd, &set)) return udp_datagram_read(ufd, request);
    if (wait != nullptr) return 1;
  }
}

void socket_request_post(const request_type_t& request) {
  if (socket_enqueue(request.data, request.size, request.sockinfo) != 0) TAVO_LOGW("tavo_request_queue_send is fail!\n");
}

// Each pass waits for the first datagram or line, then takes what else is
// already waiting (up to TAVO_SOCKET_READS_PER_PASS), then pauses 50 ms.
// Taking only one per pass let a flood of junk fill the socket's queue so
// that real packets were dropped by the kernel.
void* socket_handle_task(void*) {
  static char buffer[TAVO_SOCKET_BUF_SIZE + 1];
  reader_running_set();
  while (!g_reader_threads.stopping()) {
    request_type_t request{};
    request.data = buffer;
    buffer[0] = '\0';
    if (socket_read_next(&request, nullptr) == 0) {
      socket_request_post(request);
    } else if (!g_reader_threads.stopping()) {
      TAVO_LOGW("socket_connect_read fail!\n");
    }
    for (int i = 1; i < TAVO_SOCKET_READS_PER_PASS && !g_reader_threads.stopping(); i++) {
      struct timeval none{0, 0};
      request = request_type_t{};
      request.data = buffer;
      int got = socket_read_next(&request, &none);
      if (got == 0) socket_request_post(request);
      else if (got != -2) break;
    }
    g_reader_threads.pause(50);
  }
  retired_close(true);
  return nullptr;
}

// ---- ways out -------------------------------------------------------------

// Ways out that later units provide (cloud or local bus, Unix-domain broker,
// Bluetooth link), filled at their start.
std::atomic<socket_writer_t> g_writers[SOCKET_CONNECT_TYPE_MAX];

int socket_write_hooked(const char* data, int size, const dev_socket_t* sockinfo, const char* mac) {
  socket_writer_t writer = g_writers[sockinfo->type].load();
  if (writer == nullptr) {
    TAVO_LOGW("connect type %d has no way out, topic: %s\n", static_cast<int>(sockinfo->type), sockinfo->topic);
    return -1;
  }
  return writer(data, size, sockinfo, mac);
}

// What a write needs of the target's entry, read under the register lock:
// the send itself happens after it is released (a stalled link must not hold
// up every other thread that uses the register).
struct write_target_t {
  bool found = false;
  dev_type_t dev_type = DEV_TYPE_NONE;
  int fd = -1;
};

write_target_t write_target(const char* mac) {
  write_target_t t;
  if (mac == nullptr) return t;
  tavo_register_guard reg;
  const tavo_subdev_list_t* entry = product_get_subdev_form_host(mac);
  if (entry != nullptr) {
    t.found = true;
    t.dev_type = entry->dev_type;
    t.fd = entry->dev_socket.fd;
  }
  return t;
}

int udp_write(const char* data, int size, const dev_socket_t* sockinfo, const char* mac) {
  const write_target_t target = write_target(mac);
  int fd;
  struct sockaddr_in to = sockinfo->ip_addr;
  to.sin_family = AF_INET;
  if (target.found && target.dev_type == DEV_TYPE_MINIPRO) {
    // The app listens on the port it sent from.
    fd = g_udp_recv_fd.load();
  } else {
    fd = g_udp_send_fd.load();
    to.sin_port = htons(TAVO_SOCKET_UDP_SEND_PORT);
  }
  if (fd < 0) return -1;
  return static_cast<int>(sendto(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL,
                                 reinterpret_cast<const struct sockaddr*>(&to), sizeof to));
}

// 0 when sent, -1 when refused (logged here), or the failed send's result.
int tcp_write(const char* data, int size, const char* mac, int* sent) {
  const write_target_t target = write_target(mac);
  if (!target.found) {
    TAVO_LOGW("the device %s is not exist!\n", mac != nullptr ? mac : "");
    return -1;
  }
  int fd = target.fd;
  if (fd <= 0) {
    TAVO_LOGW("the device %s fd is wrong:%d!\n", mac, fd);
    return -1;
  }
  // Packet and line feed leave in one write: as two, the lone line feed waits
  // for the peer's delayed acknowledgement (Nagle), some 40 ms per reply.
  std::string framed(data, static_cast<std::size_t>(size));
  framed.push_back('\n');
  *sent = tavo_socket_send(fd, framed.data(), framed.size());
  return 0;
}

int broadcast_write(const char* data, int size) {
  int fd = g_udp_send_fd.load();
  if (fd < 0) return -1;
  struct sockaddr_in to = socket_ipv4_addr(inet_addr(TAVO_SOCKET_BROADCAST_ADDR), TAVO_SOCKET_UDP_SEND_PORT);
  return static_cast<int>(sendto(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL,
                                 reinterpret_cast<const struct sockaddr*>(&to), sizeof to));
}

}  // namespace

// ---- intake shared with the links ----------------------------------------

int socket_enqueue(const char* text, std::size_t len, const dev_socket_t& sock) {
  int (*enqueue)(request_type_t*) = g_enqueue.load();
  if (enqueue == nullptr) return tavo_request_post(DATA_TYPE_NEED_PARSE, text, len, sock, nullptr);
  request_type_t request{};
  request.data_type = DATA_TYPE_NEED_PARSE;
  request.data = const_cast<char*>(text);
  request.size = static_cast<unsigned>(len);
  request.sockinfo = sock;
  return enqueue(&request);
}

void tavo_socket_enqueue_set(int (*enqueue)(request_type_t* request)) { g_enqueue = enqueue; }

int socket_udp_datagram_take(request_type_t* request, ssize_t n, int fd, const struct sockaddr_in& from) {
  if (n < 0) return -1;
  if (n > TAVO_SOCKET_BUF_SIZE) {
    TAVO_LOGW("udp packet of %zd bytes from %s is more than %d bytes, dropped\n", n, socket_addr_text(from).c_str(),
              TAVO_SOCKET_BUF_SIZE);
    return -1;
  }
  request->data[n] = '\0';
  request->size = static_cast<unsigned>(n);
  request->sockinfo.fd = fd;
  request->sockinfo.ip_addr = from;
  request->sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  return 0;
}

void socket_line_reader::clear() {
  len_ = 0;
  skip_ = false;
}

void socket_line_reader::commit(std::size_t n) {
  if (n > space_left()) n = space_left();
  len_ += static_cast<int>(n);
  if (skip_) {
    // The rest of an over-long line, up to and with its line feed.
    auto* lf = static_cast<char*>(memchr(buf_, '\n', static_cast<std::size_t>(len_)));
    if (lf == nullptr) {
      len_ = 0;
      return;
    }
    skip_ = false;
    len_ -= static_cast<int>(lf + 1 - buf_);
    memmove(buf_, lf + 1, static_cast<std::size_t>(len_));
  }
  if (len_ == TAVO_SOCKET_READ_SIZE && memchr(buf_, '\n', TAVO_SOCKET_READ_SIZE) == nullptr) {
    TAVO_LOGW("tcp client line is more than %d bytes, dropped\n", TAVO_SOCKET_READ_SIZE);
    len_ = 0;
    skip_ = true;
  }
}

int socket_line_reader::take(char* out) {
  for (;;) {
    auto* lf = static_cast<char*>(memchr(buf_, '\n', static_cast<std::size_t>(len_)));
    if (lf == nullptr) return -1;
    int line = static_cast<int>(lf - buf_);
    memcpy(out, buf_, static_cast<std::size_t>(line));
    out[line] = '\0';
    len_ -= line + 1;
    memmove(buf_, lf + 1, static_cast<std::size_t>(len_));
    if (line > 0) return line;
  }
}

int socket_client_fd() { return g_tcp_client_fd.load(); }

// ---- UDP sockets, reader and write path ---------------------------------

int socket_connect_start(const char* host, int port) {
  reader_wake_init();
  std::lock_guard<std::mutex> lk(g_start_mutex);
  reader_socket_retire(g_udp_recv_fd);
  close_exchange(g_udp_send_fd);
  reader_socket_retire(g_tcp_client_fd);
  // The receive socket does not join TAVO_SOCKET_MULTICAST_GROUP: the host
  // sends its own "multicast" packets as broadcasts to 5001, nothing it talks
  // to is known to send to the group, and a membership taken at start-up would
  // stay on whichever interface was up then (or fail when none is).
  int rfd = socket_bound_create(SOCK_DGRAM, TAVO_SOCKET_UDP_RECV_PORT, true);
  if (rfd < 0) return -1;
  int sfd = socket_bound_create(SOCK_DGRAM, TAVO_SOCKET_UDP_SEND_PORT, true);
  if (sfd < 0) {
    close(rfd);
    return -1;
  }
  g_udp_recv_fd = rfd;
  g_udp_send_fd = sfd;
  int ret = 0;
  if (host != nullptr && host[0] != '\0' && port > 0) {
    char ip[INET_ADDRSTRLEN] = {0};
    int tries = 0;
    while (tavo_get_host_by_name(host, ip, sizeof ip) != 0 && ++tries < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    int cfd = ip[0] != '\0' ? tavo_socket_tcp_client_create(ip, port) : -1;
    if (cfd >= 0) {
      int on = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      tavo_socket_keepalive(cfd, 30, 6, 3);
      g_tcp_client_addr = socket_ipv4_addr(inet_addr(ip), port);
      g_tcp_client_fd = cfd;
    } else {
      TAVO_LOGW("tcp client connection to %s:%d failed\n", host, port);
      ret = -1;
    }
  }
  socket_wake(g_reader_wake);
  return ret;
}

int socket_connect_stop() {
  std::lock_guard<std::mutex> lk(g_start_mutex);
  reader_socket_retire(g_udp_recv_fd);
  reader_socket_retire(g_tcp_client_fd);
  socket_wake(g_reader_wake);
  return 0;
}

int tavo_socket_handle() {
  reader_wake_init();
  if (!g_reader_threads.claim()) return 0;
  if (g_reader_threads.start(socket_handle_task, "socket_handle_task") != 0) {
    g_reader_threads.reset();
    return -1;
  }
  return 0;
}

int socket_connect_read(request_type_t* request) {
  TAVO_CHECK_ARG(request != nullptr && request->data != nullptr);
  reader_wake_init();
  return socket_read_next(request, nullptr) == 0 ? 0 : -1;
}

socket_writer_t socket_connect_writer_set(connect_type_t type, socket_writer_t writer) {
  if (type < 0 || type >= SOCKET_CONNECT_TYPE_MAX) return nullptr;
  return g_writers[type].exchange(writer);
}

int socket_connect_write(const char* data, int size, const dev_socket_t* sockinfo, const char* mac) {
  TAVO_CHECK_ARG(data != nullptr && size > 0 && sockinfo != nullptr);
  int ret = -1;
  switch (sockinfo->type) {
    case SOCKET_CONNECT_TYPE_UDP:
      ret = udp_write(data, size, sockinfo, mac);
      break;
    case SOCKET_CONNECT_TYPE_TCP:
      if (tcp_write(data, size, mac, &ret) != 0) return -1;
      break;
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST:
      ret = broadcast_write(data, size);
      break;
    case SOCKET_CONNECT_TYPE_MQTT:
    case SOCKET_CONNECT_TYPE_HTTP:
    case SOCKET_CONNECT_TYPE_UDS:
    case SOCKET_CONNECT_TYPE_BLE:
      return socket_write_hooked(data, size, sockinfo, mac);
    default:
      TAVO_LOGW("connect type %d has no way out\n", static_cast<int>(sockinfo->type));
      return -1;
  }
  if (ret <= 0) {
    TAVO_LOGW("<%d> send, err_str: %d\n", ret, errno);
    return -1;
  }
  return 0;
}

void tavo_socket_reset() {
  reader_wake_init();
  if (!g_reader_threads.stop()) TAVO_LOGW("socket threads did not stop\n");
  socket_link_reset();
  g_reader_threads.reset();
  {
    std::lock_guard<std::mutex> lk(g_start_mutex);
    close_exchange(g_udp_recv_fd);
    close_exchange(g_udp_send_fd);
    close_exchange(g_tcp_client_fd);
  }
  socket_wake_drain(g_reader_wake);
  g_enqueue = nullptr;
  g_lines.clear();
  g_line_fd = -1;
}
