// The sub-device link framer on arbitrary byte streams. The first input byte
// picks the read size (1 to 1024 bytes, as the receive thread hands data
// over), the second how many times the rest is fed (1 to 8, to reach the
// 5120-byte limit). Every object the framer hands on must be one whole,
// terminated text of at most 5120 bytes starting at "{" and ending at "}";
// the link buffer must stay terminated at its length within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/tavo_log.h"
#include "tavo_socket.h"

namespace {

int g_fail_every = 0;
int g_calls = 0;

int check_object(request_type_t* request) {
  const char* d = request->data;
  if (d == nullptr || request->size == 0 || request->size > TAVO_SOCKET_BUF_SIZE) __builtin_trap();
  if (strlen(d) != request->size || d[0] != '{' || d[request->size - 1] != '}') __builtin_trap();
  if (request->data_type != DATA_TYPE_NEED_PARSE || request->sockinfo.type != SOCKET_CONNECT_TYPE_TCP) __builtin_trap();
  // Now and then the queue is full: the framer must keep its state sound.
  return g_fail_every != 0 && ++g_calls % g_fail_every == 0 ? -1 : 0;
}

void check_link(const subdev_tcp_link_t* link) {
  if (link->recv_dlen < 0 || link->recv_dlen > TAVO_SOCKET_BUF_SIZE) __builtin_trap();
  if (strlen(link->data_buffer) != static_cast<std::size_t>(link->recv_dlen)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_socket_enqueue_set(check_object);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  std::size_t chunk = 1 + (data[0] * 1023u) / 255u;
  int rounds = 1 + (data[1] & 7);
  g_fail_every = (data[1] >> 3) & 7;
  g_calls = 0;
  const char* stream = reinterpret_cast<const char*>(data + 2);
  std::size_t len = size - 2;

  subdev_tcp_link_t* link = tavo_subdev_tcp_link_create(nullptr, 3, nullptr);
  for (int r = 0; r < rounds; r++) {
    for (std::size_t at = 0; at < len; at += chunk) {
      std::size_t n = len - at < chunk ? len - at : chunk;
      tavo_subdev_tcp_data_buffer_handle(link, stream + at, static_cast<int>(n));
      check_link(link);
    }
  }
  free(link);
  return 0;
}
