#include "tavo_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"

std::atomic<subdev_tcp_link_list_t*> subdev_tcp_link_list{nullptr};

namespace {

// The UDP receive socket (5000), the UDP send socket (5001) and the optional
// TCP client. Written by socket_connect_start/stop, read by the reader thread
// and the request thread.
std::atomic<int> g_udp_recv_fd{-1};
std::atomic<int> g_udp_send_fd{-1};
std::atomic<int> g_tcp_client_fd{-1};
struct sockaddr_in g_tcp_client_addr{};  // under g_start_mutex
std::mutex g_start_mutex;

std::atomic<int> g_listen_fd{-1};
std::atomic<int (*)(request_type_t*)> g_enqueue{nullptr};

// Wake-ups for the two select loops: the reader's when its sockets change,
// the link receiver's when a link is added. Without them a new device's first
// packet would wait for the 5 s select time-out, and a reset could not stop
// the threads. Created once, kept for the life of the process.
int g_reader_wake = -1;
int g_link_wake = -1;
std::once_flag g_wake_once;

// Lets tavo_socket_reset() stop the detached threads and wait until they are
// gone.
std::atomic<bool> g_stop{false};
std::mutex g_threads_mutex;
std::condition_variable g_threads_cv;
int g_threads_live = 0;
bool g_reader_started = false;
bool g_tcp_started = false;

// The TCP client's line accumulator; only the reader thread touches it.
char g_line_buf[TAVO_SOCKET_READ_SIZE + 1];
int g_line_len = 0;
int g_line_fd = -1;
struct sockaddr_in g_line_addr{};  // the peer of g_line_fd
bool g_line_skip = false;  // inside a line that overflowed: drop up to its line feed

void wake_fds_init() {
  std::call_once(g_wake_once, [] {
    g_reader_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_link_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  });
}

void wake(int efd) {
  if (efd < 0) return;
  uint64_t one = 1;
  if (write(efd, &one, sizeof one) < 0) {
    // Already signalled (counter full): the sleeper wakes anyway.
  }
}

void wake_drain(int efd) {
  uint64_t v;
  while (efd >= 0 && read(efd, &v, sizeof v) > 0) {
  }
}

int close_exchange(std::atomic<int>& slot) {
  int fd = slot.exchange(-1);
  if (fd >= 0) close(fd);
  return fd;
}

std::string addr_text(const struct sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

struct sockaddr_in ipv4_addr(in_addr_t addr, int port) {
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// ---- thread bookkeeping -------------------------------------------------

int thread_start(void* (*fn)(void*), const char* name) {
  {
    std::lock_guard<std::mutex> lk(g_threads_mutex);
    ++g_threads_live;
  }
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, nullptr, fn, nullptr, name) != 0) {
    std::lock_guard<std::mutex> lk(g_threads_mutex);
    --g_threads_live;
    g_threads_cv.notify_all();
    return -1;
  }
  return 0;
}

// Marks a service as started: false when it already was.
bool service_claim(bool* started) {
  std::lock_guard<std::mutex> lk(g_threads_mutex);
  if (*started) return false;
  *started = true;
  return true;
}

void service_release(bool* started) {
  std::lock_guard<std::mutex> lk(g_threads_mutex);
  *started = false;
}

void thread_exit() {
  std::lock_guard<std::mutex> lk(g_threads_mutex);
  --g_threads_live;
  g_threads_cv.notify_all();
}

// ---- the link list ------------------------------------------------------


subdev_tcp_link_t* link_find(subdev_tcp_link_list_t* list, int fd) {
  for (subdev_tcp_link_t* l = list->header; l != nullptr; l = l->next) {
    if (l->fd == fd) return l;
  }
  return nullptr;
}

int maxfd_recompute(subdev_tcp_link_list_t* list) {
  int max_fd = -1;
  for (subdev_tcp_link_t* l = list->header; l != nullptr; l = l->next) {
    if (l->fd > max_fd) max_fd = l->fd;
  }
  list->max_fd = max_fd;
  return max_fd;
}

subdev_tcp_link_list_t* link_list_create() {
  for (;;) {
    auto* list = static_cast<subdev_tcp_link_list_t*>(calloc(1, sizeof(subdev_tcp_link_list_t)));
    if (list != nullptr) {
      list->max_fd = -1;
      sem_init(&list->sem, 0, 1);
      return list;
    }
    TAVO_LOGW("subdev tcp link list malloc failed, retry\n");
    sleep(1);
  }
}

void link_list_destroy(subdev_tcp_link_list_t* list) {
  if (list == nullptr) return;
  subdev_tcp_link_t* l = list->header;
  while (l != nullptr) {
    subdev_tcp_link_t* next = l->next;
    if (l->fd >= 0) close(l->fd);
    free(l);
    l = next;
  }
  sem_destroy(&list->sem);
  free(list);
}

// ---- the framer ---------------------------------------------------------

void link_buffer_clear(subdev_tcp_link_t* link) {
  link->recv_dlen = 0;
  link->data_buffer[0] = '\0';
}

// Keeps the buffer from `from` (inside it) on, or nothing when null.
void link_buffer_keep_from(subdev_tcp_link_t* link, const char* from) {
  if (from == nullptr) {
    link_buffer_clear(link);
    return;
  }
  int offset = static_cast<int>(from - link->data_buffer);
  int rest = link->recv_dlen - offset;
  memmove(link->data_buffer, from, static_cast<std::size_t>(rest));
  link->recv_dlen = rest;
  link->data_buffer[rest] = '\0';
}

int tavo_subdev_tcp_data_enqueue(subdev_tcp_link_t* link, char* object, std::size_t len) {
  dev_socket_t sock{};
  sock.fd = link->fd;
  sock.ip_addr = link->ip_addr;
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  int (*enqueue)(request_type_t*) = g_enqueue.load();
  if (enqueue == nullptr) return tavo_request_post(DATA_TYPE_NEED_PARSE, object, len, sock, nullptr);
  request_type_t request{};
  request.data_type = DATA_TYPE_NEED_PARSE;
  request.data = object;
  request.size = static_cast<unsigned>(len);
  request.sockinfo = sock;
  return enqueue(&request);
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
  g_line_len = 0;
  g_line_skip = false;
}

// Takes the next non-empty complete line of the TCP client, if any.
bool client_line_take(request_type_t* request) {
  for (;;) {
    auto* lf = static_cast<char*>(memchr(g_line_buf, '\n', static_cast<std::size_t>(g_line_len)));
    if (lf == nullptr) return false;
    int line = static_cast<int>(lf - g_line_buf);
    memcpy(request->data, g_line_buf, static_cast<std::size_t>(line));
    request->data[line] = '\0';
    g_line_len -= line + 1;
    memmove(g_line_buf, lf + 1, static_cast<std::size_t>(g_line_len));
    if (line == 0) continue;
    request->size = static_cast<unsigned>(line);
    request->sockinfo.fd = g_line_fd;
    request->sockinfo.ip_addr = g_line_addr;
    request->sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
    return true;
  }
}

// Reads what the TCP client has. -1 when the connection ended.
int client_read(int cfd) {
  ssize_t n = recv(cfd, g_line_buf + g_line_len, static_cast<std::size_t>(TAVO_SOCKET_READ_SIZE - g_line_len),
                   MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) {
    TAVO_LOGW("tcp client connection closed\n");
    int expected = cfd;
    if (g_tcp_client_fd.compare_exchange_strong(expected, -1)) close(cfd);
    g_line_len = 0;
    g_line_skip = false;
    return -1;
  }
  g_line_len += static_cast<int>(n);
  if (g_line_skip) {
    // The rest of an over-long line, up to and with its line feed.
    auto* lf = static_cast<char*>(memchr(g_line_buf, '\n', static_cast<std::size_t>(g_line_len)));
    if (lf == nullptr) {
      g_line_len = 0;
      return 0;
    }
    g_line_skip = false;
    g_line_len -= static_cast<int>(lf + 1 - g_line_buf);
    memmove(g_line_buf, lf + 1, static_cast<std::size_t>(g_line_len));
  }
  if (g_line_len == TAVO_SOCKET_READ_SIZE && memchr(g_line_buf, '\n', TAVO_SOCKET_READ_SIZE) == nullptr) {
    TAVO_LOGW("tcp client line is more than %d bytes, dropped\n", TAVO_SOCKET_READ_SIZE);
    g_line_len = 0;
    g_line_skip = true;
  }
  return 0;
}

int udp_datagram_read(int ufd, request_type_t* request) {
  struct sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // MSG_TRUNC gives the real length: a datagram cut to the buffer would be a
  // corrupted packet, so an over-long one is dropped whole.
  ssize_t n = recvfrom(ufd, request->data, TAVO_SOCKET_BUF_SIZE, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TAVO_LOGW("udp recvfrom: %s\n", strerror(errno));
    return -1;
  }
  if (n > TAVO_SOCKET_BUF_SIZE) {
    TAVO_LOGW("udp packet of %zd bytes from %s is more than %d bytes, dropped\n", n, addr_text(from).c_str(),
              TAVO_SOCKET_BUF_SIZE);
    return -1;
  }
  request->data[n] = '\0';
  request->size = static_cast<unsigned>(n);
  request->sockinfo.fd = ufd;
  request->sockinfo.ip_addr = from;
  request->sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  return 0;
}

void* socket_handle_task(void*) {
  static char buffer[TAVO_SOCKET_BUF_SIZE + 1];
  while (!g_stop.load()) {
    memset(buffer, 0, sizeof buffer);
    request_type_t request{};
    request.data = buffer;
    if (socket_connect_read(&request) == 0) {
      if (tavo_request_post(DATA_TYPE_NEED_PARSE, request.data, request.size, request.sockinfo, nullptr) != 0)
        TAVO_LOGW("tavo_request_queue_send is fail!\n");
    } else if (!g_stop.load()) {
      TAVO_LOGW("socket_connect_read fail!\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  thread_exit();
  return nullptr;
}

// ---- sub-device TCP server and receiver -----------------------------------

void tcp_link_accept(int cfd, const struct sockaddr_in& peer) {
  // select() cannot watch a descriptor past FD_SETSIZE; setting its bit would
  // write outside the set.
  if (cfd >= FD_SETSIZE) {
    TAVO_LOGW("device %s fd %d is out of the select range, refused\n", addr_text(peer).c_str(), cfd);
    close(cfd);
    return;
  }
  if (tavo_socket_keepalive(cfd, 10, 2, 2) != 0) {
    close(cfd);
    return;
  }
  // Replies are written by the one request thread: a device that stops
  // reading must not hold it for ever.
  tavo_socket_timeout(cfd, 5000, 0);
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  subdev_tcp_link_t* link = tavo_subdev_tcp_link_create(list, cfd, &peer);
  if (tavo_subdev_tcp_link_insert(list, link) != 0) {
    free(link);
    close(cfd);
    return;
  }
  TAVO_LOGI("device %s tcp connect, fd: %d\n", addr_text(peer).c_str(), cfd);
  wake(g_link_wake);
}

void* tavo_subdev_tcp_server_thread(void*) {
  int failures = 0;
  int lfd = -1;
  while (!g_stop.load()) {
    lfd = tavo_socket_tcp_server_create(TAVO_SUBDEV_TCP_PORT, TAVO_SUBDEV_TCP_BACKLOG);
    if (lfd >= 0) break;
    TAVO_LOGW("tavo_socket_tcp_server_create return fail!!!\n");
    if (++failures >= 60) {
      TAVO_LOGW("tavo_socket_tcp_server_create fail and retry more than 60 times!!!\n");
      tavo_reboot();
      failures = 0;
    }
    tavo_sleep(1);
  }
  if (lfd >= 0) {
    g_listen_fd = lfd;
    // A reset that came before the store could not shut the socket down.
    while (!g_stop.load()) {
      struct sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      int cfd = accept4(lfd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (g_stop.load()) break;
        if (errno == EINTR) continue;
        TAVO_LOGW("accept failed: %s\n", strerror(errno));
        tavo_sleep(1);
        continue;
      }
      tcp_link_accept(cfd, peer);
      tavo_sleep(1);
    }
    g_listen_fd = -1;
    close(lfd);
  }
  thread_exit();
  return nullptr;
}

// The peer closed: the bound register entry goes offline and stops naming the
// descriptor (which the next accepted link may receive). True when a bound
// device went from online to offline.
bool tcp_link_close(subdev_tcp_link_list_t* list, subdev_tcp_link_t* link) {
  int fd = link->fd;
  TAVO_LOGW("device %s tcp disconnect.............\n", addr_text(link->ip_addr).c_str());
  char mac[sizeof link->subdev_mac] = {0};
  {
    tavo_sem_guard lk(&list->sem);
    if (link->subdev_ptr != nullptr) tavo_text_copy(mac, link->subdev_mac);
  }
  bool went_offline = false;
  // Looked up again by MAC: the entry may have been deleted since binding.
  tavo_register_guard reg;
  tavo_subdev_list_t* entry = mac[0] != '\0' ? product_get_subdev_form_host(mac) : nullptr;
  if (entry != nullptr) {
    went_offline = product_subdev_online_set(entry, 0, "link_closed") == 1;
    if (entry->dev_socket.type == SOCKET_CONNECT_TYPE_TCP && entry->dev_socket.fd == fd) entry->dev_socket.fd = -1;
  }
  // Out of the list before the descriptor is freed for reuse.
  tavo_subdev_tcp_link_delete(list, fd);
  close(fd);
  return went_offline;
}

void* tavo_subdev_tcp_recv_thread(void*) {
  char buffer[TAVO_SOCKET_READ_SIZE];
  int fds[FD_SETSIZE];
  while (!g_stop.load()) {
    subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_link_wake, &set);
    int nfds = g_link_wake;
    int count = 0;
    struct timeval tv{5, 0};
    if (list == nullptr || list->max_fd < 0) {
      // Nothing to watch: the 1 s pause, cut short by a new link.
      tv = {1, 0};
    } else {
      tavo_sem_guard lk(&list->sem);
      for (subdev_tcp_link_t* l = list->header; l != nullptr && count < FD_SETSIZE; l = l->next) {
        if (l->fd < 0 || l->fd >= FD_SETSIZE) continue;
        fds[count++] = l->fd;
        FD_SET(l->fd, &set);
        if (l->fd > nfds) nfds = l->fd;
      }
    }
    int ready = select(nfds + 1, &set, nullptr, nullptr, &tv);
    if (ready < 0) {
      if (errno == EINTR) continue;
      TAVO_LOGW("select return failed %d\n", ready);
      sleep(1);
      continue;
    }
    if (FD_ISSET(g_link_wake, &set)) wake_drain(g_link_wake);
    bool offline = false;
    for (int i = 0; i < count && ready > 0; i++) {
      if (!FD_ISSET(fds[i], &set)) continue;
      subdev_tcp_link_t* link = tavo_subdev_tcp_link_get(list, fds[i]);
      if (link == nullptr) continue;
      ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        tavo_subdev_tcp_data_buffer_handle(link, buffer, static_cast<int>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A readiness without data (a spurious wake-up) is not a close.
        if (tcp_link_close(list, link)) offline = true;
      }
    }
    if (offline) tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_exit();
  return nullptr;
}

// ---- ways out that later units provide --------------------------------------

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

int udp_write(const char* data, int size, const dev_socket_t* sockinfo, const char* mac) {
  const tavo_subdev_list_t* entry = mac != nullptr ? product_get_subdev_form_host(mac) : nullptr;
  int fd;
  struct sockaddr_in to = sockinfo->ip_addr;
  to.sin_family = AF_INET;
  if (entry != nullptr && entry->dev_type == DEV_TYPE_MINIPRO) {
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
  const tavo_subdev_list_t* entry = mac != nullptr ? product_get_subdev_form_host(mac) : nullptr;
  if (entry == nullptr) {
    TAVO_LOGW("the device %s is not exist!\n", mac != nullptr ? mac : "");
    return -1;
  }
  int fd = entry->dev_socket.fd;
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
  struct sockaddr_in to = ipv4_addr(inet_addr(TAVO_SOCKET_BROADCAST_ADDR), TAVO_SOCKET_UDP_SEND_PORT);
  return static_cast<int>(sendto(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL,
                                 reinterpret_cast<const struct sockaddr*>(&to), sizeof to));
}

// A new IPv4 socket with the options asked for; each failing step is logged
// and the socket closed.
int socket_create_with(int type, bool reuse, bool broadcast) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TAVO_LOGE("socket create\n");
    return -1;
  }
  int on = 1;
  if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    TAVO_LOGE("setsockopt SO_REUSEADDR, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  if (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    TAVO_LOGE("setsockopt SO_BROADCAST, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  return fd;
}

// Bound to all addresses on `port`, with SO_REUSEADDR (and SO_BROADCAST).
int bound_socket_create(int type, int port, bool broadcast) {
  int fd = socket_create_with(type, true, broadcast);
  if (fd < 0) return -1;
  struct sockaddr_in addr = ipv4_addr(htonl(INADDR_ANY), port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    TAVO_LOGE("socket bind, sockfd: %d,port :%x,error:%s\n", fd, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- UDP sockets, reader and write path ---------------------------------

int socket_connect_start(const char* host, int port) {
  wake_fds_init();
  std::lock_guard<std::mutex> lk(g_start_mutex);
  close_exchange(g_udp_recv_fd);
  close_exchange(g_udp_send_fd);
  close_exchange(g_tcp_client_fd);
  // The receive socket does not join TAVO_SOCKET_MULTICAST_GROUP: the host
  // sends its own "multicast" packets as broadcasts to 5001, nothing it talks
  // to is known to send to the group, and a membership taken at start-up would
  // stay on whichever interface was up then (or fail when none is).
  int rfd = bound_socket_create(SOCK_DGRAM, TAVO_SOCKET_UDP_RECV_PORT, true);
  if (rfd < 0) return -1;
  int sfd = bound_socket_create(SOCK_DGRAM, TAVO_SOCKET_UDP_SEND_PORT, true);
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
      g_tcp_client_addr = ipv4_addr(inet_addr(ip), port);
      g_tcp_client_fd = cfd;
    } else {
      TAVO_LOGW("tcp client connection to %s:%d failed\n", host, port);
      ret = -1;
    }
  }
  wake(g_reader_wake);
  return ret;
}

int socket_connect_stop() {
  std::lock_guard<std::mutex> lk(g_start_mutex);
  close_exchange(g_udp_recv_fd);
  close_exchange(g_tcp_client_fd);
  wake(g_reader_wake);
  return 0;
}

int tavo_socket_handle() {
  wake_fds_init();
  if (!service_claim(&g_reader_started)) return 0;
  if (thread_start(socket_handle_task, "socket_handle_task") != 0) {
    service_release(&g_reader_started);
    return -1;
  }
  return 0;
}

int socket_connect_read(request_type_t* request) {
  TAVO_CHECK_ARG(request != nullptr && request->data != nullptr);
  wake_fds_init();
  client_line_follow(g_tcp_client_fd.load());
  // A line left over from the last read is taken without waiting.
  if (client_line_take(request)) return 0;
  for (;;) {
    int ufd = g_udp_recv_fd.load();
    int cfd = g_tcp_client_fd.load();
    client_line_follow(cfd);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_reader_wake, &set);
    int nfds = g_reader_wake;
    if (ufd >= 0 && ufd < FD_SETSIZE) {
      FD_SET(ufd, &set);
      if (ufd > nfds) nfds = ufd;
    }
    if (cfd >= 0 && cfd < FD_SETSIZE) {
      FD_SET(cfd, &set);
      if (cfd > nfds) nfds = cfd;
    }
    if (select(nfds + 1, &set, nullptr, nullptr, nullptr) < 0) {
      int err = errno;
      if (err == EINTR) continue;
      TAVO_LOGW("Error type: %s , code:%d\n", strerror(err), err);
      record_select_error(err);
      return -1;
    }
    if (FD_ISSET(g_reader_wake, &set)) {
      // The sockets changed (or a stop): select again on the current ones.
      wake_drain(g_reader_wake);
      if (g_stop.load()) return -1;
      continue;
    }
    if (cfd >= 0 && FD_ISSET(cfd, &set)) {
      if (client_read(cfd) != 0) return -1;
      if (client_line_take(request)) return 0;
    }
    if (ufd >= 0 && FD_ISSET(ufd, &set)) return udp_datagram_read(ufd, request);
  }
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

// ---- sub-device TCP links -----------------------------------------------

int tavo_subdev_tcp_server_init() {
  wake_fds_init();
  if (!service_claim(&g_tcp_started)) return 0;
  if (subdev_tcp_link_list.load() == nullptr) subdev_tcp_link_list = link_list_create();
  if (thread_start(tavo_subdev_tcp_server_thread, "tavo_subdev_tcp_server_thread") != 0 ||
      thread_start(tavo_subdev_tcp_recv_thread, "tavo_subdev_tcp_recv_thread") != 0) {
    service_release(&g_tcp_started);
    return -1;
  }
  return 0;
}

subdev_tcp_link_t* tavo_subdev_tcp_link_create(subdev_tcp_link_list_t* /*list*/, int fd,
                                               const struct sockaddr_in* addr) {
  auto* link = static_cast<subdev_tcp_link_t*>(calloc(1, sizeof(subdev_tcp_link_t)));
  TAVO_CHECK_MALLOC(link, sizeof(subdev_tcp_link_t));
  link->fd = fd;
  if (addr != nullptr) link->ip_addr = *addr;
  return link;
}

int tavo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, subdev_tcp_link_t* link) {
  if (list == nullptr || link == nullptr) return -1;
  tavo_sem_guard lk(&list->sem);
  link->next = nullptr;
  link->pre = nullptr;
  if (list->header == nullptr) {
    list->header = link;
  } else {
    subdev_tcp_link_t* tail = list->header;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = link;
    link->pre = tail;
  }
  list->list_size++;
  if (link->fd > list->max_fd) list->max_fd = link->fd;
  return 0;
}

int tavo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd) {
  if (list == nullptr) return -1;
  tavo_sem_guard lk(&list->sem);
  subdev_tcp_link_t* link = link_find(list, fd);
  if (link == nullptr) return -1;
  if (link->pre != nullptr) link->pre->next = link->next;
  else list->header = link->next;
  if (link->next != nullptr) link->next->pre = link->pre;
  list->list_size--;
  free(link);
  maxfd_recompute(list);
  return 0;
}

subdev_tcp_link_t* tavo_subdev_tcp_link_get(subdev_tcp_link_list_t* list, int fd) {
  if (list == nullptr) return nullptr;
  tavo_sem_guard lk(&list->sem);
  return link_find(list, fd);
}

int tavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list) {
  if (list == nullptr) return -1;
  tavo_sem_guard lk(&list->sem);
  return maxfd_recompute(list);
}

int tavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link_t* link) {
  if (link == nullptr) return -1;
  struct sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(link->fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return -1;
  link->ip_addr = peer;
  return 0;
}

int tavo_subdev_tcp_link_dev_bind(subdev_tcp_link_t* link, tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(link != nullptr && entry != nullptr);
  link->subdev_ptr = entry;
  tavo_text_copy(link->subdev_mac, entry->mac);
  return 0;
}

int tavo_subdev_tcp_fd_dev_bind(int fd, tavo_subdev_list_t* entry, const struct sockaddr_in* peer) {
  if (entry == nullptr || fd < 0) return -1;
  if (fd == g_tcp_client_fd.load()) return 0;
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  if (list == nullptr) return -1;
  tavo_sem_guard lk(&list->sem);
  subdev_tcp_link_t* link = link_find(list, fd);
  if (link == nullptr) return -1;
  if (peer != nullptr && (link->ip_addr.sin_addr.s_addr != peer->sin_addr.s_addr ||
                          link->ip_addr.sin_port != peer->sin_port)) {
    return -1;
  }
  return tavo_subdev_tcp_link_dev_bind(link, entry);
}

int tavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t* list, fd_set* set) {
  if (list == nullptr || set == nullptr) return 0;
  tavo_sem_guard lk(&list->sem);
  int count = 0;
  for (subdev_tcp_link_t* l = list->header; l != nullptr; l = l->next) {
    if (l->fd < 0 || l->fd >= FD_SETSIZE) continue;
    FD_SET(l->fd, set);
    count++;
  }
  return count;
}

int tavo_subdev_tcp_data_buffer_handle(subdev_tcp_link_t* link, const char* data, int len) {
  TAVO_CHECK_ARG(link != nullptr && len >= 0 && (data != nullptr || len == 0));
  if (link->recv_dlen < 0 || link->recv_dlen > TAVO_SOCKET_BUF_SIZE) link_buffer_clear(link);
  link->data_buffer[link->recv_dlen] = '\0';
  if (link->recv_dlen > 0 && strchr(link->data_buffer, '{') == nullptr) link_buffer_clear(link);
  if (link->recv_dlen + len > TAVO_SOCKET_BUF_SIZE) {
    TAVO_LOGW("buffer data length is %d ,input data is %d,that sum is more than %d,clear it.\n", link->recv_dlen,
              len, TAVO_SOCKET_BUF_SIZE);
    link_buffer_clear(link);
    return -1;
  }
  // A NUL byte is never part of a JSON text; kept, it would hide everything
  // after it from the brace scan.
  for (int i = 0; i < len; i++) {
    if (data[i] != '\0') link->data_buffer[link->recv_dlen++] = data[i];
  }
  link->data_buffer[link->recv_dlen] = '\0';

  char object[TAVO_SOCKET_BUF_SIZE + 1];
  int queued = 0;
  for (;;) {
    const char* first = strchr(link->data_buffer, '{');
    if (first == nullptr) {
      link_buffer_clear(link);
      return queued;
    }
    link_buffer_keep_from(link, first);
    const char* end = tavo_json_package_get(link->data_buffer, object, sizeof object);
    if (end == nullptr) return queued;
    // The object came out of a buffer of at most TAVO_SOCKET_BUF_SIZE bytes,
    // so it always fits a request.
    if (tavo_subdev_tcp_data_enqueue(link, object, strlen(object)) != 0) {
      // The object stays buffered and is tried again with the next data.
      TAVO_LOGW("tavo_subdev_tcp_data_enqueue failed\n");
      return -1;
    }
    queued++;
    link_buffer_keep_from(link, strchr(end + 1, '{'));
  }
}

void tavo_subdev_tcp_enqueue_set(int (*enqueue)(request_type_t* request)) { g_enqueue = enqueue; }

// ---- generic socket helpers ---------------------------------------------

int tavo_socket_tcp_server_create(int port, int backlog) {
  int fd = bound_socket_create(SOCK_STREAM, port, false);
  if (fd < 0) return -1;
  if (listen(fd, backlog) != 0) {
    TAVO_LOGE("socket listen, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  return fd;
}

int tavo_socket_tcp_client_create(const char* host, int port) {
  if (host == nullptr || port <= 0 || port > 65535) return -1;
  char ip[INET_ADDRSTRLEN] = {0};
  if (tavo_get_host_by_name(host, ip, sizeof ip) != 0) return -1;
  int fd = socket_create_with(SOCK_STREAM, false, false);
  if (fd < 0) return -1;
  struct sockaddr_in addr = ipv4_addr(inet_addr(ip), port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    TAVO_LOGE("socket connect, sockfd: %d, %s:%d, error:%s\n", fd, ip, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int tavo_socket_udp_server_create(int port) { return bound_socket_create(SOCK_DGRAM, port, true); }

int tavo_socket_udp_broadcast_create() { return socket_create_with(SOCK_DGRAM, false, true); }

int tavo_socket_send(int fd, const void* data, std::size_t len) {
  if (fd < 0 || data == nullptr) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return static_cast<int>(n);
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<int>(sent);
}

int tavo_socket_recv(int fd, void* buf, std::size_t len) {
  if (fd < 0 || buf == nullptr) return -1;
  return static_cast<int>(recv(fd, buf, len, 0));
}

int tavo_socket_close(int fd) {
  if (fd < 0) return -1;
  return close(fd);
}

int tavo_socket_timeout(int fd, int send_ms, int recv_ms) {
  if (fd < 0 || send_ms < 0 || recv_ms < 0) return -1;
  struct timeval snd{send_ms / 1000, (send_ms % 1000) * 1000};
  struct timeval rcv{recv_ms / 1000, (recv_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) return -1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) return -1;
  return 0;
}

int tavo_socket_keepalive(int fd, int idle, int interval, int count) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    TAVO_LOGW("set keepalive of fd %d failed: %s\n", fd, strerror(errno));
    return -1;
  }
  return 0;
}

int tavo_socket_isreadable(int fd) {
  if (fd < 0) return -1;
  struct pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return -1;
  return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0 ? 1 : 0;
}

int tavo_socket_fflush(int fd) {
  int dropped = 0;
  char c;
  while (tavo_socket_isreadable(fd) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 1) dropped++;
  return dropped;
}

int tavo_get_host_by_name(const char* name, char* out, std::size_t out_size) {
  if (name == nullptr || out == nullptr || out_size < INET_ADDRSTRLEN) return -1;
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
    TAVO_LOGW("get host by name '%s' failed\n", name);
    return -1;
  }
  auto* addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
  const char* ok = inet_ntop(AF_INET, &addr->sin_addr, out, static_cast<socklen_t>(out_size));
  freeaddrinfo(res);
  return ok != nullptr ? 0 : -1;
}

void tavo_socket_reset() {
  wake_fds_init();
  g_stop = true;
  wake(g_reader_wake);
  wake(g_link_wake);
  int lfd = g_listen_fd.load();
  if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
  {
    std::unique_lock<std::mutex> lk(g_threads_mutex);
    if (!g_threads_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_threads_live == 0; })) {
      TAVO_LOGW("socket threads did not stop\n");
    }
    g_reader_started = false;
    g_tcp_started = false;
  }
  {
    std::lock_guard<std::mutex> lk(g_start_mutex);
    close_exchange(g_udp_recv_fd);
    close_exchange(g_udp_send_fd);
    close_exchange(g_tcp_client_fd);
  }
  link_list_destroy(subdev_tcp_link_list.exchange(nullptr));
  wake_drain(g_reader_wake);
  wake_drain(g_link_wake);
  g_enqueue = nullptr;
  g_line_len = 0;
  g_line_fd = -1;
  g_line_skip = false;
  g_stop = false;
}
