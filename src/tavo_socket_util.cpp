// Generic socket helpers of the socket unit, and the small pieces its readers
// and link threads share.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/tavo_log.h"
#include "tavo_socket_internal.h"

// Wraps the IPv4 socket calls the socket unit needs. socket_create_with makes a close-on-exec
// socket with optional address reuse and broadcast, and socket_bound_create binds it to all local
// addresses. The TCP and UDP creators build on these two, closing the descriptor and returning -1
// when any step fails. Send loops over partial writes, while receive, timeouts, keepalive, the
// readability check and flush are thin option or poll wrappers. An eventfd lets one thread wake
// another that is blocked in poll: socket_wake adds to its counter and socket_wake_drain reads it
// back to zero.
std::string socket_addr_text(const struct sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

// addr must already be in network byte order, as htonl(INADDR_ANY) and inet_addr give it; port is
// converted here and cut to 16 bits, so 65536 becomes 0.
struct sockaddr_in socket_ipv4_addr(in_addr_t addr, int port) {
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int socket_create_with(int type, bool reuse, bool broadcast) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TAVO_LOGE("socket create\n");
    return -1;
  }
  int on = 1;
  // Each failed option closes the descriptor, so a caller never receives a half-configured socket.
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

int socket_bound_create(int type, int port, bool broadcast) {
  int fd = socket_create_with(type, true, broadcast);
  if (fd < 0) return -1;
  // Reuse is always on here, so a restarted server can bind a port that still has connections in
  // TIME_WAIT.
  struct sockaddr_in addr = socket_ipv4_addr(htonl(INADDR_ANY), port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    TAVO_LOGE("socket bind, sockfd: %d,port :%x,error:%s\n", fd, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Non-blocking, so the drain loop ends on EAGAIN once the counter is zero instead of blocking.
int socket_wake_fd_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void socket_wake(int efd) {
  if (efd < 0) return;
  uint64_t one = 1;
  if (write(efd, &one, sizeof one) < 0) {
    // Already signalled (counter full): the sleeper wakes anyway.
  }
}

void socket_wake_drain(int efd) {
  uint64_t v;
  // One read returns the whole counter and resets it, so the loop normally makes one more read and
  // stops there.
  while (efd >= 0 && read(efd, &v, sizeof v) > 0) {
  }
}

int tavo_socket_tcp_server_create(int port, int backlog) {
  int fd = socket_bound_create(SOCK_STREAM, port, false);
  if (fd < 0) return -1;
  if (listen(fd, backlog) != 0) {
    TAVO_LOGE("socket listen, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  return fd;
}

int tavo_socket_tcp_client_create(const char* host, int port) {
  // The port range is checked here because socket_ipv4_addr would silently cut a larger value to
  // 16 bits.
  if (host == nullptr || port <= 0 || port > 65535) return -1;
  char ip[INET_ADDRSTRLEN] = {0};
  // The host is resolved to dotted text and then turned back into an address by inet_addr.
  if (tavo_get_host_by_name(host, ip, sizeof ip) != 0) return -1;
  int fd = socket_create_with(SOCK_STREAM, false, false);
  if (fd < 0) return -1;
  struct sockaddr_in addr = socket_ipv4_addr(inet_addr(ip), port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    TAVO_LOGE("socket connect, sockfd: %d, %s:%d, error:%s\n", fd, ip, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int tavo_socket_udp_server_create(int port) { return socket_bound_create(SOCK_DGRAM, port, true); }

int tavo_socket_udp_broadcast_create() { return socket_create_with(SOCK_DGRAM, false, true); }

int tavo_socket_send(int fd, const void* data, std::size_t len) {
  if (fd < 0 || data == nullptr) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    // EINTR retries, but any other error or a zero return ends the call with that value, and bytes
    // already sent are not reported.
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
  // Milliseconds are split into seconds and microseconds: 1500 gives {1, 500000}. A value of 0
  // means no timeout.
  struct timeval snd{send_ms / 1000, (send_ms % 1000) * 1000};
  struct timeval rcv{recv_ms / 1000, (recv_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) return -1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) return -1;
  return 0;
}

// The options are set in order and the first failure stops the chain, so the later ones stay at
// their previous values.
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
  // A zero timeout makes this a non-blocking check. POLLHUP counts as readable, so a closed peer
  // is reported as readable.
  return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0 ? 1 : 0;
}

int tavo_socket_fflush(int fd) {
  int dropped = 0;
  char c;
  while (tavo_socket_isreadable(fd) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 1) dropped++;
  return dropped;
}

int tavo_get_host_by_name(const char* name, char* out, std::size_t out_size) {
  // out must hold at least INET_ADDRSTRLEN bytes, and only the first address that getaddrinfo
  // returns is used.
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
  // Freed only after inet_ntop, because addr points into the result list.
  freeaddrinfo(res);
  return ok != nullptr ? 0 : -1;
}
