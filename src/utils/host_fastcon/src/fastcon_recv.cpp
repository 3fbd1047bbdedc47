// The module link's incoming side: the receive thread, the cutting of each
// read into replies at the "AT+" markers, and the reply table with the
// link's own handlers (acknowledgements, the module's MAC). The rows whose
// meaning lies above the link are filled at start (fastcon_recv_handler_set).
#include "utils/host_fastcon/src/fastcon_recv.h"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_thread.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"

// Written by at_rspc_recv and copied out by fastcon_module_mac, both under g_mac_lock; 12 hex
// digits and the NUL fill its 13 bytes.
char fa_mac[13];
// Each cut reply is copied here before dispatch, so handlers read recv_buf.data, which the next
// cut reply overwrites.
fastcon_data_buf recv_buf;

// Dispatch takes the first row in this order whose name occurs anywhere in the reply, so a name
// contained in another must sit after it. Rows holding nullptr only log until
// fastcon_recv_handler_set fills them.
fastcon_recv_entry_t recv_handle_list[13] = {
    {"AT+ACKTYPE", at_acktype_msg_recv}, {"AT+ACKSET", at_ackset_msg_recv},   {"AT+ACKSTART", at_ackstart_msg_recv},
    {"AT+PAIRSUCC", nullptr},            {"AT+ACKSAVE", at_acksave_msg_recv}, {"AT+ACKSTOP", at_ackstop_msg_recv},
    {"AT+ACKCTRL", at_ackctrl_msg_recv}, {"AT+ACKMON", at_ackmon_msg_recv},   {"AT+ACKBYP", at_ackbyp_msg_recv},
    {"AT+ACKIHG", at_ackihg_msg_recv},   {"AT+MDATA", nullptr},               {"AT+RSPC", at_rspc_recv},
    {"AT+SCENE", nullptr},
};

namespace {

std::mutex g_mac_lock;  // leaf: fa_mac
constexpr uint8_t kMarker[] = {'A', 'T', '+'};
constexpr int kRspcMacOffset = 10;

// True when the name's bytes occur as a run anywhere in data[0, len); the reply need not start
// with it, and the NUL is not compared.
bool contains(const uint8_t* data, int len, const char* name) {
  const int n = static_cast<int>(strlen(name));
  const uint8_t* end = data + len;
  return std::search(data, end, name, name + n) != end;
}

// Finishes the main head of this command and clears the main pacing.
void finish_main(const char* atcmd, bool clear_timer) {
  // Only a successful finish of a head with this command resets the pacing; a reply for another
  // command leaves both the ring and the timer alone.
  if (fastcon_queue_head_finish(fa_queue, atcmd) && clear_timer) tm_100ms.Msg_Send_Time = 0;
}

void dispatch_cut(const uint8_t* data, int len) {
  // A cut longer than recv_buf is logged and dropped, never truncated, so a handler gets either a
  // complete reply of at most 100 bytes or nothing.
  if (len > FASTCON_REPLY_SIZE) {
    FASTCON_LOG_ERR("[FASTCON]reply of %d bytes dropped\n\r", len);
    return;
  }
  recv_buf.data_len = static_cast<uint16_t>(len);
  memcpy(recv_buf.data, data, len);
  fastcon_hex_dump("[FASTCON]DATA:", recv_buf.data, len);
  fastcon_recv_data_handle(recv_buf.data, recv_buf.data_len);
}

}  // namespace

// The first row whose name matches exactly takes the handler, and nullptr clears it; name must not
// be null, since strcmp reads it.
int fastcon_recv_handler_set(const char* name, fastcon_recv_handler_t handler) {
  for (fastcon_recv_entry_t& e : recv_handle_list) {
    if (strcmp(e.name, name) == 0) {
      e.handler = handler;
      return 0;
    }
  }
  return -1;
}

// Only the first matching row is used, even when its handler is null, and the handler's return
// value is not looked at.
void fastcon_recv_data_handle(const uint8_t* data, int len) {
  for (const fastcon_recv_entry_t& e : recv_handle_list) {
    if (!contains(data, len, e.name)) continue;
    if (e.handler != nullptr) {
      e.handler(data, len);
    } else {
      FASTCON_LOG_ERR("[FASTCON]%s has no handler yet\n\r", e.name);
    }
    return;
  }
  FASTCON_LOG_INFO("[FASTCON][fastcon_recv_data]other cmd:\n\r");
}

void fastcon_uart_data_check(const uint8_t* data, int len) {
  const uint8_t* end = data + len;
  // Bytes before the first "AT+" are skipped, and a read with no marker at all is logged and
  // dropped whole.
  const uint8_t* first = std::search(data, end, kMarker, kMarker + 3);
  if (first == end) {
    FASTCON_LOG_ERR("[FASTCON]fastcon_uart_data_check data is error!\n\r");
    return;
  }
  const uint8_t* start = first;
  for (;;) {
    // Searching from start + 3 skips the marker at start. Example: a 19-byte read holding a 9-byte
    // and a 10-byte acknowledgement finds next at 9, dispatches bytes 0 to 8, then leaves the loop
    // with start at 9.
    const uint8_t* next = std::search(start + 3, end, kMarker, kMarker + 3);
    if (next == end) break;
    dispatch_cut(start, static_cast<int>(next - start));
    start = next;
  }
  // In that example last is 10: start is not data, but 10 is below 26, so the second reply is
  // dispatched too. A tail of 26 bytes or more after an earlier reply only reaches the error log.
  const int last = static_cast<int>(end - start);
  // The only reply of a read is whole; a long last one after others was cut
  // by the read and is lost.
  if (start == data || last < FASTCON_TAIL_DROP_LEN) {
    dispatch_cut(start, last);
    return;
  }
  if (fastcon_debug().bits.error) {
    std::string line("[FASTCON]error data: ");
    char b[4];
    for (int i = 0; i < last; i++) {
      snprintf(b, sizeof b, "%02x ", start[i]);
      line += b;
    }
    tavo_log_write(true, "%s\n\r", line.c_str());
  }
}

void* fastcon_recv_cb(void* arg) {
  auto* group = static_cast<tavo_thread_group*>(arg);
  // Static, so every call of this function shares this one buffer.
  static uint8_t before_data[FASTCON_READ_SIZE];
  while (!group->stopping()) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fastcon_uart_fd, &rd);
    // When there is a stop descriptor, a stop makes select return at once; otherwise the 3 s
    // timeout bounds how long stopping() goes unchecked.
    const int stop = group->stop_fd();
    if (stop >= 0) FD_SET(stop, &rd);
    timeval tv{3, 0};
    const int r = select(std::max(fastcon_uart_fd, stop) + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
      FASTCON_LOG_ERR("[%s]select ttyO2 fd is error!\n\r", __func__);
    } else if (r > 0 && FD_ISSET(fastcon_uart_fd, &rd)) {
      if (!group->pause(10)) break;  // the rest of the module's burst
      // A read of 0 bytes or an error is skipped, and the loop waits again.
      const ssize_t n = read(fastcon_uart_fd, before_data, sizeof before_data);
      if (n > 0) fastcon_uart_data_check(before_data, static_cast<int>(n));
    }
    if (!group->pause(10)) break;
  }
  return nullptr;
}

int at_acktype_msg_recv(const uint8_t*, int len) {
  if (len != 10) return -1;
  // Finishes AT+TYPE, then queues a monitor command and returns what that queuing returns.
  finish_main("AT+TYPE", true);
  return at_monitor_msg_add_queue();
}
int at_ackset_msg_recv(const uint8_t*, int len) {
  if (len != 9) return -1;
  finish_main("AT+SETINFO", true);
  return 0;
}
int at_ackstart_msg_recv(const uint8_t*, int len) {
  if (len != 11) return -1;
  finish_main("AT+PAIRSTART", true);
  return 0;
}
int at_acksave_msg_recv(const uint8_t*, int len) {
  if (len != 10) return -1;
  finish_main("AT+PAIRSAVE", true);
  // Queues a pair stop first and a monitor command after it.
  at_pairstop_msg_add_queue();
  return at_monitor_msg_add_queue();
}
int at_ackstop_msg_recv(const uint8_t*, int len) {
  if (len != 11) return -1;
  finish_main("AT+PAIRSTOP", true);
  return 0;
}
int at_ackctrl_msg_recv(const uint8_t*, int len) {
  if (len != 10) return -1;
  // Unlike the other acknowledgements, this one leaves Msg_Send_Time running.
  finish_main("AT+CTRL", false);
  return 0;
}
int at_ackmon_msg_recv(const uint8_t*, int len) {
  if (len != 9) return -1;
  finish_main("AT+MONITOR ", true);
  return 0;
}
int at_ackbyp_msg_recv(const uint8_t*, int len) {
  if (len != 9) return -1;
  finish_main("AT+BYPASS", true);
  return 0;
}
int at_ackihg_msg_recv(const uint8_t*, int) {
  // The rings are tried in this order, and only the first one whose head is AT+BYPASS is finished;
  // the result is 0 either way.
  for (fastcon_msg_queue* q : {&fa_scene_bind_queue, &fa_retry_queue, &fa_queue}) {
    if (fastcon_queue_head_finish(*q, "AT+BYPASS")) return 0;
  }
  return 0;
}
int at_rspc_recv(const uint8_t* data, int len) {
  // The MAC bytes are data[10] to data[15], so 16 bytes is the shortest reply accepted.
  if (len < kRspcMacOffset + 6) {
    FASTCON_LOG_ERR("[%s]reply of %d bytes too short\n\r", __func__, len);
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_mac_lock);
  // Each snprintf writes two lowercase digits and a NUL that the next one overwrites, so byte 0x0a
  // gives "0a" and the last NUL lands at fa_mac[12].
  for (int i = 0; i < 6; i++) snprintf(fa_mac + 2 * i, 3, "%02x", data[kRspcMacOffset + i]);
  return 0;
}

const char* fastcon_module_mac() {
  // A copy per thread: the pointer stays valid without the lock until this same thread calls
  // again, and no other thread's call changes it.
  thread_local char copy[sizeof fa_mac];
  std::lock_guard<std::mutex> lk(g_mac_lock);
  memcpy(copy, fa_mac, sizeof copy);
  return copy;
}
