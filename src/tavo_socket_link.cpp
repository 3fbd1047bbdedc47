// Sub-device TCP links: the server on port 1813, the receive thread, the link
// list and the framer that cuts each link's byte stream into JSON objects.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_socket_internal.h"

std::atomic<subdev_tcp_link_list_t*> subdev_tcp_link_list{nullptr};

namespace {

tavo_thread_group g_link_threads;

// Cuts the receive thread's select short when a link is added, so a new
// device's first packet does not wait for the 5 s time-out.
int g_link_wake = -1;
std::once_flag g_link_wake_once;

// How long a new link may stay without delivering a whole object.
std::atomic<int> g_first_object_ms{TAVO_SUBDEV_TCP_FIRST_OBJECT_MS};

// At most this many connections are taken from the listen queue per pass:
// more than the backlog holds, so each pass empties it.
constexpr int kAcceptPerPass = 64;

void link_wake_init() {
  std::call_once(g_link_wake_once, [] { g_link_wake = socket_wake_fd_create(); });
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

int link_count(subdev_tcp_link_list_t* list) {
  tavo_sem_guard lk(&list->sem);
  return list->list_size;
}

// ---- the framer ---------------------------------------------------------

void link_buffer_clear(subdev_tcp_link_t* link) {
  link->recv_dlen = 0;
  link->data_buffer[0] = '\0';
}

// Keeps the buffer from `from` (inside it) on, or nothing when null. Returns
// the number of bytes dropped from the front.
int link_buffer_keep_from(subdev_tcp_link_t* link, const char* from) {
  if (from == nullptr) {
    int dropped = link->recv_dlen;
    link_buffer_clear(link);
    return dropped;
  }
  int offset = static_cast<int>(from - link->data_buffer);
  int rest = link->recv_dlen - offset;
  memmove(link->data_buffer, from, static_cast<std::size_t>(rest));
  link->recv_dlen = rest;
  link->data_buffer[rest] = '\0';
  return offset;
}

// Where another object may begin inside an unfinished one: a "{" right after
// a "}" or at the start of a line. Compact JSON never has either outside a
// string, so in an object that is well formed they can only stand inside a
// string value. 0 when there is none.
int link_restart_point(const subdev_tcp_link_t* link) {
  for (int i = 1; i < link->recv_dlen; i++) {
    char before = link->data_buffer[i - 1];
    if (link->data_buffer[i] == '{' && (before == '}' || before == '\n')) return i;
  }
  return 0;
}

int tavo_subdev_tcp_data_enqueue(subdev_tcp_link_t* link, const char* object, std::size_t len) {
  dev_socket_t sock{};
  sock.fd = link->fd;
  sock.ip_addr = link->ip_addr;
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  return socket_enqueue(object, len, sock);
}

// ---- sub-device TCP server and receiver -----------------------------------

void tcp_link_accept(int cfd, const struct sockaddr_in& peer) {
  // select() cannot watch a descriptor past FD_SETSIZE; setting its bit would
  // write outside the set.
  if (cfd >= FD_SETSIZE) {
    TAVO_LOGW("device %s fd %d is out of the select range, refused\n", socket_addr_text(peer).c_str(), cfd);
    close(cfd);
    return;
  }
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  // A storm of connections must not take every descriptor: the newest is
  // refused while the list is full, and idle links leave by the first-object
  // limit, which makes room again.
  if (link_count(list) >= TAVO_SUBDEV_TCP_LINK_MAX) {
    TAVO_LOGW("tcp links are full (%d), device %s refused\n", TAVO_SUBDEV_TCP_LINK_MAX,
              socket_addr_text(peer).c_str());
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
  subdev_tcp_link_t* link = tavo_subdev_tcp_link_create(list, cfd, &peer);
  if (tavo_subdev_tcp_link_insert(list, link) != 0) {
    free(link);
    close(cfd);
    return;
  }
  TAVO_LOGI("device %s tcp connect, fd: %d\n", socket_addr_text(peer).c_str(), cfd);
  socket_wake(g_link_wake);
}

int listen_socket_open() {
  int failures = 0;
  while (!g_link_threads.stopping()) {
    int lfd = tavo_socket_tcp_server_create(TAVO_SUBDEV_TCP_PORT, TAVO_SUBDEV_TCP_BACKLOG);
    if (lfd >= 0) {
      // Each pass takes connections until the queue is empty.
      fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
      return lfd;
    }
    TAVO_LOGW("tavo_socket_tcp_server_create return fail!!!\n");
    if (++failures >= 60) {
      TAVO_LOGW("tavo_socket_tcp_server_create fail and retry more than 60 times!!!\n");
      tavo_reboot();
      failures = 0;
    }
    tavo_sleep(1);
  }
  return -1;
}

// Takes every pending connection (up to kAcceptPerPass).
void accept_pass(int lfd) {
  for (int i = 0; i < kAcceptPerPass; i++) {
    struct sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int cfd = accept4(lfd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (cfd >= 0) {
      tcp_link_accept(cfd, peer);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) TAVO_LOGW("accept failed: %s\n", strerror(errno));
    return;
  }
}

void* tavo_subdev_tcp_server_thread(void*) {
  int lfd = listen_socket_open();
  while (lfd >= 0 && !g_link_threads.stopping()) {
    struct pollfd p[2] = {{lfd, POLLIN, 0}, {g_link_threads.stop_fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      TAVO_LOGW("accept poll failed: %s\n", strerror(errno));
      tavo_sleep(1);
      continue;
    }
    if (g_link_threads.stopping()) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    accept_pass(lfd);
    // The pause between passes keeps a storm of connections from taking the
    // thread; each pass still empties the queue, so a real device waits at
    // most one pause.
    tavo_sleep(1);
  }
  if (lfd >= 0) close(lfd);
  return nullptr;
}

// The link closes: the bound register entry goes offline and stops naming the
// descriptor (which the next accepted link may receive). True when a bound
// device went from online to offline.
bool tcp_link_close(subdev_tcp_link_list_t* list, subdev_tcp_link_t* link) {
  int fd = link->fd;
  TAVO_LOGW("device %s tcp disconnect.............\n", socket_addr_text(link->ip_addr).c_str());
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

// Closes the links that have not delivered a whole object within the limit of
// their accept: a real device identifies itself at once, so these only hold a
// descriptor and a slot. Returns the time until the next such deadline (ms),
// or -1 when no link is waiting for its first object.
int64_t tcp_links_expire(subdev_tcp_link_list_t* list, bool* offline) {
  const int64_t limit = g_first_object_ms.load();
  int expired[TAVO_SUBDEV_TCP_LINK_MAX];
  int count = 0;
  int64_t next = -1;
  int64_t now = now_ms();
  {
    tavo_sem_guard lk(&list->sem);
    for (subdev_tcp_link_t* l = list->header; l != nullptr; l = l->next) {
      // A bound link has delivered its object too (binding follows it).
      if (l->delivered || l->subdev_ptr != nullptr) continue;
      int64_t left = l->accepted_ms + limit - now;
      if (left <= 0 && count < TAVO_SUBDEV_TCP_LINK_MAX) {
        expired[count++] = l->fd;
      } else if (left > 0 && (next < 0 || left < next)) {
        next = left;
      }
    }
  }
  for (int i = 0; i < count; i++) {
    subdev_tcp_link_t* link = tavo_subdev_tcp_link_get(list, expired[i]);
    if (link == nullptr) continue;
    TAVO_LOGW("device %s sent no packet within %lld ms of connecting, closed\n",
              socket_addr_text(link->ip_addr).c_str(), static_cast<long long>(limit));
    if (tcp_link_close(list, link)) *offline = true;
  }
  return next;
}

void* tavo_subdev_tcp_recv_thread(void*) {
  char buffer[TAVO_SOCKET_READ_SIZE];
  int fds[FD_SETSIZE];
  const int stop_fd = g_link_threads.stop_fd();
  bool offline = false;
  while (!g_link_threads.stopping()) {
    subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_link_wake, &set);
    if (stop_fd >= 0) FD_SET(stop_fd, &set);
    int nfds = g_link_wake > stop_fd ? g_link_wake : stop_fd;
    int count = 0;
    struct timeval tv{5, 0};
    int max_fd = -1;
    if (list != nullptr) {
      // The accept thread raises it under the same semaphore.
      tavo_sem_guard lk(&list->sem);
      max_fd = list->max_fd;
    }
    if (max_fd < 0) {
      // Nothing to watch: the 1 s pause, cut short by a new link.
      tv = {1, 0};
    } else {
      int64_t due = tcp_links_expire(list, &offline);
      if (due >= 0 && due < 5000) tv = {static_cast<time_t>(due / 1000), static_cast<suseconds_t>(due % 1000 * 1000)};
      tavo_sem_guard lk(&list->sem);
      for (subdev_tcp_link_t* l = list->header; l != nullptr && count < FD_SETSIZE; l = l->next) {
        if (l->fd < 0 || l->fd >= FD_SETSIZE) continue;
        fds[count++] = l->fd;
        FD_SET(l->fd, &set);
        if (l->fd > nfds) nfds = l->fd;
      }
    }
    if (offline) tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr);
    offline = false;
    int ready = select(nfds + 1, &set, nullptr, nullptr, &tv);
    if (ready < 0) {
      if (errno == EINTR) continue;
      TAVO_LOGW("select return failed %d\n", ready);
      g_link_threads.pause(1000);
      continue;
    }
    if (g_link_threads.stopping()) break;
    if (FD_ISSET(g_link_wake, &set)) socket_wake_drain(g_link_wake);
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
    offline = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

}  // namespace

// ---- sub-device TCP links -----------------------------------------------

int tavo_subdev_tcp_server_init() {
  link_wake_init();
  if (!g_link_threads.claim()) return 0;
  if (subdev_tcp_link_list.load() == nullptr) subdev_tcp_link_list = link_list_create();
  if (g_link_threads.start(tavo_subdev_tcp_server_thread, "tavo_subdev_tcp_server_thread") != 0 ||
      g_link_threads.start(tavo_subdev_tcp_recv_thread, "tavo_subdev_tcp_recv_thread") != 0) {
    // Neither thread may stay behind: a later call starts both again.
    g_link_threads.stop();
    g_link_threads.reset();
    return -1;
  }
  return 0;
}

int tavo_subdev_tcp_first_object_limit_set(int ms) { return g_first_object_ms.exchange(ms > 0 ? ms : 1); }

subdev_tcp_link_t* tavo_subdev_tcp_link_create(subdev_tcp_link_list_t* /*list*/, int fd,
                                               const struct sockaddr_in* addr) {
  auto* link = static_cast<subdev_tcp_link_t*>(calloc(1, sizeof(subdev_tcp_link_t)));
  TAVO_CHECK_MALLOC(link, sizeof(subdev_tcp_link_t));
  link->fd = fd;
  if (addr != nullptr) link->ip_addr = *addr;
  link->accepted_ms = now_ms();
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
  if (fd == socket_client_fd()) return 0;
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

// Objects are cut by brace counting that skips strings. A malformed object
// (an unbalanced quote, a missing "}") never closes, and without a way back
// it would hold every later object of the link until the buffer limit. The
// framer recovers like this: an object that began before this read and is
// still open after it has had a whole read to finish; if the buffer shows
// where a later object begins (a "{" right after a "}" or at the start of a
// line, which compact JSON never has outside a string), the open one is
// dropped up to there and framing goes on. So the objects behind a broken one
// wait at most one read. An object that is still arriving is never cut in the
// read that brings its start, and one that is well formed is cut only when it
// stays open over two reads and one of its strings holds "}{" or a line feed
// followed by "{".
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
  // The bytes before this read's: an object beginning among them has waited.
  int waited = link->recv_dlen;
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
    waited -= link_buffer_keep_from(link, first);
    const char* end = tavo_json_package_get(link->data_buffer, object, sizeof object);
    if (end == nullptr) {
      int restart = waited > 0 ? link_restart_point(link) : 0;
      if (restart == 0) return queued;
      TAVO_LOGW("device %s sent an unfinished object, %d bytes dropped\n", socket_addr_text(link->ip_addr).c_str(),
                restart);
      waited -= link_buffer_keep_from(link, link->data_buffer + restart);
      continue;
    }
    // The object came out of a buffer of at most TAVO_SOCKET_BUF_SIZE bytes,
    // so it always fits a request.
    if (tavo_subdev_tcp_data_enqueue(link, object, strlen(object)) != 0) {
      // The object stays buffered and is tried again with the next data.
      TAVO_LOGW("tavo_subdev_tcp_data_enqueue failed\n");
      return -1;
    }
    queued++;
    link->delivered = 1;
    waited -= link_buffer_keep_from(link, strchr(end + 1, '{'));
  }
}

void socket_link_reset() {
  link_wake_init();
  if (!g_link_threads.stop()) TAVO_LOGW("socket link threads did not stop\n");
  g_link_threads.reset();
  link_list_destroy(subdev_tcp_link_list.exchange(nullptr));
  socket_wake_drain(g_link_wake);
  g_first_object_ms = TAVO_SUBDEV_TCP_FIRST_OBJECT_MS;
}
