#pragma once
// What the socket unit's files share among themselves (readers, links and
// helpers); nothing outside the unit includes this, apart from the fuzz
// targets that drive the intake code without sockets.
#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

#include "tavo_socket.h"

// ---- helpers (tavo_socket_util.cpp) --------------------------------------

std::string socket_addr_text(const struct sockaddr_in& a);
struct sockaddr_in socket_ipv4_addr(in_addr_t addr, int port);
// A new IPv4 socket with the options asked for; each failing step is logged
// and the socket closed. The descriptor or -1.
int socket_create_with(int type, bool reuse, bool broadcast);
// Bound to all addresses on `port`, with SO_REUSEADDR (and SO_BROADCAST).
int socket_bound_create(int type, int port, bool broadcast);
// An eventfd counter another thread raises to cut a select short, and its
// drain. Kept for the life of the process.
int socket_wake_fd_create();
void socket_wake(int efd);
void socket_wake_drain(int efd);

// ---- intake (tavo_socket.cpp) --------------------------------------------

// Hands one received text to the request queue (or to the replacement set by
// tavo_socket_enqueue_set), as a request to parse. 0 or -1.
int socket_enqueue(const char* text, std::size_t len, const dev_socket_t& sock);

// A UDP datagram that recvfrom (with MSG_TRUNC, so `n` is its real length)
// put at request->data, a buffer of TAVO_SOCKET_BUF_SIZE + 1 bytes: fills the
// request from it. 0, or -1 when it is dropped (a datagram longer than the
// buffer would arrive cut, a different packet).
int socket_udp_datagram_take(request_type_t* request, ssize_t n, int fd, const struct sockaddr_in& from);

// Line framing of the host's TCP client stream: lines end at a line feed,
// at most TAVO_SOCKET_READ_SIZE bytes are held, a longer line is dropped up
// to its line feed, empty lines are skipped.
class socket_line_reader {
 public:
  void clear();
  // Where the next read goes and how much fits (never 0 after take() has
  // returned false).
  char* space() { return buf_ + len_; }
  std::size_t space_left() const { return static_cast<std::size_t>(TAVO_SOCKET_READ_SIZE - len_); }
  // Accounts `n` bytes read into space().
  void commit(std::size_t n);
  // Copies the next complete non-empty line (without its line feed,
  // terminated) to `out` (TAVO_SOCKET_READ_SIZE + 1 bytes). Its length, or
  // -1 when no complete line is held.
  int take(char* out);

 private:
  char buf_[TAVO_SOCKET_READ_SIZE + 1];
  int len_ = 0;
  bool skip_ = false;  // inside a line that overflowed: drop up to its line feed
};

// The host's own TCP client descriptor, -1 when none (it has no link).
int socket_client_fd();

// ---- links (tavo_socket_link.cpp) ----------------------------------------

// Stops the link threads, closes every link and frees the list.
void socket_link_reset();
