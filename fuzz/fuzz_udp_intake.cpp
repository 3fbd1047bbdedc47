// The UDP datagram intake on arbitrary datagrams: what the reader makes of a
// datagram and hands to the request queue. Bit 0 of the first byte makes the
// datagram arrive cut, as recvfrom reports one longer than the buffer; the
// rest is the datagram. A datagram that fits must reach the queue whole,
// terminated, with its sender and connection type UDP; a cut one never.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/tavo_log.h"
#include "tavo_socket_internal.h"

namespace {

const char* g_sent = nullptr;
std::size_t g_sent_len = 0;
int g_queued = 0;

int check_request(request_type_t* request) {
  if (request->size != g_sent_len || memcmp(request->data, g_sent, g_sent_len) != 0) __builtin_trap();
  if (request->data[request->size] != '\0') __builtin_trap();
  if (request->data_type != DATA_TYPE_NEED_PARSE || request->sockinfo.type != SOCKET_CONNECT_TYPE_UDP) __builtin_trap();
  if (request->sockinfo.fd != 7 || request->sockinfo.ip_addr.sin_port != htons(40000)) __builtin_trap();
  g_queued++;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_socket_enqueue_set(check_request);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  bool cut = (data[0] & 1) != 0;
  const char* datagram = reinterpret_cast<const char*>(data + 1);
  std::size_t len = size - 1;
  // What recvfrom leaves: at most the buffer, and the real length.
  static char buffer[TAVO_SOCKET_BUF_SIZE + 1];
  std::size_t stored = len < TAVO_SOCKET_BUF_SIZE ? len : TAVO_SOCKET_BUF_SIZE;
  memcpy(buffer, datagram, stored);
  ssize_t real = static_cast<ssize_t>(len + (cut ? TAVO_SOCKET_BUF_SIZE + 1 : 0));

  request_type_t request{};
  request.data = buffer;
  struct sockaddr_in from = socket_ipv4_addr(htonl(INADDR_LOOPBACK), 40000);
  g_sent = datagram;
  g_sent_len = len;
  g_queued = 0;
  int taken = socket_udp_datagram_take(&request, real, 7, from);
  if (real > TAVO_SOCKET_BUF_SIZE) {
    if (taken == 0) __builtin_trap();
    return 0;
  }
  if (taken != 0) __builtin_trap();
  if (socket_enqueue(request.data, request.size, request.sockinfo) != 0 || g_queued != 1) __builtin_trap();
  return 0;
}
