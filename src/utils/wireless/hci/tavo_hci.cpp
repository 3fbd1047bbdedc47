// The HCI side of our LE host: the H4 byte stream in both directions, the
// controller's start-up, command and ACL flow control, the one LE connection,
// the L2CAP fixed channels, and the run loop with its timers.
//
// Flow control: a command leaves only while the controller grants command
// credits (Command Complete / Command Status carry the count); an ACL packet
// leaves only while the controller has a free buffer (LE Read Buffer Size
// gives the count, Number Of Completed Packets returns them). Anything else
// waits in order, so a burst of notifications never overruns the controller.
//
// Threads: everything here runs on the run-loop thread. tavo_hci_post and
// tavo_hci_run_loop_stop are the only calls other threads may make; the post
// queue has its own mutex (a leaf: nothing is called while it is held).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "common/tavo_log.h"
#include "platform/tavo_uart.h"
#include "utils/wireless/hci/tavo_hci.h"
#include "utils/wireless/hci/tavo_hci_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// HCI command opcodes: OGF in the top 6 bits, OCF below.
constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpSetEventMask = 0x0C01;
constexpr uint16_t kOpLeSetEventMask = 0x2001;
constexpr uint16_t kOpVendorStaticAddress = 0xFC09;
constexpr uint16_t kOpReadLocalName = 0x0C14;
constexpr uint16_t kOpReadLocalVersion = 0x1001;
constexpr uint16_t kOpReadBdAddr = 0x1009;
constexpr uint16_t kOpReadBufferSize = 0x1005;
constexpr uint16_t kOpLeReadBufferSize = 0x2002;
constexpr uint16_t kOpLeSetRandomAddress = 0x2005;
constexpr uint16_t kOpLeSetAdvParams = 0x2006;
constexpr uint16_t kOpLeSetAdvData = 0x2008;
constexpr uint16_t kOpLeSetScanResponse = 0x2009;
constexpr uint16_t kOpLeSetAdvEnable = 0x200A;
constexpr uint16_t kOpDisconnect = 0x0406;

// L2CAP fixed channel IDs on LE. Connection handles are 12 bits wide, so kNoConnection (0xFFFF)
// never matches a real link.
constexpr uint16_t kCidAtt = 0x0004;
constexpr uint16_t kCidSignaling = 0x0005;
constexpr uint16_t kCidSmp = 0x0006;
constexpr uint16_t kNoConnection = 0xFFFF;
// The longest L2CAP frame we take from the phone: an ATT PDU of our MTU.
constexpr std::size_t kMaxL2capFrame = TAVO_ATT_SERVER_MTU + 4;
// ACL packets longer than this are not ours to take (H4 resyncs past them).
constexpr std::size_t kMaxAclPayload = 1024;

// A timer or a posted call: the time it is due, the callback and its argument. Posts use the time
// they were made.
struct Timer {
  Clock::time_point due;
  tavo_hci_timer_cb cb;
  void* arg;
};

// g_fd is the H4 port, and g_own_fd says whether tavo_hci_close closes it. g_wake is a pipe whose
// read end is polled, so a post from another thread wakes poll.
int g_fd = -1;
bool g_own_fd = false;
int g_wake[2] = {-1, -1};
std::atomic<bool> g_stop{false};
std::mutex g_post_mutex;  // leaf
// Filled by any thread under g_post_mutex and emptied by the run loop.
std::vector<Timer> g_posts;
// Touched only on the run-loop thread, so it has no lock.
std::vector<Timer> g_timers;

std::vector<tavo_hci_event_cb> g_event_handlers;
std::vector<tavo_hci_state_cb> g_state_handlers;
tavo_att_event_cb g_att_events = nullptr;

// Bytes fed in that do not yet make a whole H4 packet.
std::vector<uint8_t> g_rx;
std::deque<std::vector<uint8_t>> g_cmds;
// Starts at 1 so that the first command, the Reset, can leave before any event has granted
// credits.
int g_cmd_credits = 1;
std::deque<std::vector<uint8_t>> g_acl;
// g_acl_free is the number of controller buffers still free and g_acl_num is their total. It
// starts at 0, so ACL packets wait until the buffer size is known. g_acl_len is the largest ACL
// payload, which sets how tavo_hci_l2cap_send fragments.
int g_acl_free = 0;
int g_acl_num = 0;
std::size_t g_acl_len = 27;

// g_working is set once the buffer sizes are known. g_powering_off marks the Reset sent by
// tavo_hci_power_off.
bool g_working = false;
bool g_powering_off = false;
bool g_have_random = false;
uint8_t g_random[6];
uint8_t g_local[6];
uint16_t g_con = kNoConnection;
std::vector<uint8_t> g_l2cap;  // a frame being reassembled
std::size_t g_l2cap_want = 0;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x));
  v->push_back(static_cast<uint8_t>(x >> 8));
}

// Writes until every byte is out, the port is closed, or an error other than EAGAIN/EINTR occurs.
// After more than 10 stalls of up to 100 ms each it returns, and the rest of that packet is lost.
void write_all(const std::vector<uint8_t>& bytes) {
  std::size_t off = 0;
  int stalls = 0;
  while (g_fd >= 0 && off < bytes.size()) {
    const ssize_t n = ::write(g_fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    // A controller that takes nothing for a second is gone.
    if (++stalls > 10) return;
    pollfd p{g_fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
}

// Sends queued commands in order while credits last. Each command uses one credit; the next
// Command Complete or Command Status sets the count again.
void pump_commands() {
  while (g_cmd_credits > 0 && !g_cmds.empty()) {
    write_all(g_cmds.front());
    g_cmds.pop_front();
    --g_cmd_credits;
  }
}

// Sends queued ACL packets in order while the controller has free buffers; Number Of Completed
// Packets gives them back.
void pump_acl() {
  while (g_acl_free > 0 && !g_acl.empty()) {
    write_all(g_acl.front());
    g_acl.pop_front();
    --g_acl_free;
  }
}

void tell_state(int state) {
  for (tavo_hci_state_cb cb : g_state_handlers) cb(state);
}

// Reports WORKING once per start-up. Power-on, the power-off Reset and a closed port clear the
// flag.
void working() {
  if (g_working) return;
  g_working = true;
  tell_state(TAVO_HCI_STATE_WORKING);
}

// All buffers count as free here because no ACL packet has gone out yet.
void buffers(std::size_t len, int num) {
  g_acl_len = len;
  g_acl_num = num;
  g_acl_free = num;
}

void command_complete(uint16_t opcode, const uint8_t* ret, std::size_t rlen) {
  // ret[0] is the command's status; 0 means success.
  const bool ok = rlen >= 1 && ret[0] == 0;
  switch (opcode) {
    case kOpReadBdAddr:
      if (ok && rlen >= 7)
        for (int i = 0; i < 6; ++i) g_local[i] = ret[6 - i];
      break;
    case kOpLeReadBufferSize:
      // 0 buffers: the controller shares the classic ones.
      if (ok && rlen >= 4 && rd16(ret + 1) != 0 && ret[3] != 0) {
        buffers(rd16(ret + 1), ret[3]);
        working();
      } else {
        // Falls back to the classic Read Buffer Size, whose completion always ends start-up.
        tavo_hci_command(kOpReadBufferSize, nullptr, 0);
      }
      break;
    case kOpReadBufferSize:
      // Uses the ACL length at bytes 1-2 and the count at bytes 4-5; an unusable reply falls back
      // to one 27-byte buffer.
      if (ok && rlen >= 8 && rd16(ret + 1) != 0 && rd16(ret + 4) != 0) buffers(rd16(ret + 1), rd16(ret + 4));
      else buffers(27, 1);
      working();
      break;
    case kOpReset:
      // Only the Reset from tavo_hci_power_off reports OFF; the Reset at power-on passes through.
      if (g_powering_off) {
        g_powering_off = false;
        g_working = false;
        tell_state(TAVO_HCI_STATE_OFF);
      }
      break;
    default:
      break;
  }
}

// Handles other than the current link are ignored.
void connection_gone(uint16_t handle) {
  if (handle != g_con) return;
  g_con = kNoConnection;
  // The controller flushes what it held for the link.
  g_acl.clear();
  // All buffers count as free again, and a half-built incoming frame is dropped.
  g_acl_free = g_acl_num;
  g_l2cap.clear();
  tavo_att_connection_reset(handle);
  tavo_hci_att_event(TAVO_ATT_EVENT_DISCONNECTED, handle, 0);
}

// A new link replaces an earlier one, which is closed out first so the ATT user sees DISCONNECTED
// before CONNECTED.
void connection_up(uint16_t handle) {
  if (g_con != kNoConnection) connection_gone(g_con);
  g_con = handle;
  tavo_att_connection_reset(handle);
  tavo_hci_att_event(TAVO_ATT_EVENT_CONNECTED, handle, 0);
}

// ev starts at the event code, and len covers the code, the length byte and the parameters.
void handle_event(const uint8_t* ev, std::size_t len) {
  const uint8_t code = ev[0];
  const uint8_t* p = ev + 2;
  const std::size_t plen = len - 2;
  switch (code) {
    case 0x0E:  // Command Complete
      if (plen >= 3) {
        // Credits are replaced, not added, because the event carries the controller's current
        // count.
        g_cmd_credits = p[0];
        command_complete(rd16(p + 1), p + 3, plen - 3);
      }
      break;
    case 0x0F:  // Command Status
      // The parameters are status, credits and opcode.
      if (plen >= 4) g_cmd_credits = p[1];
      break;
    case 0x13:  // Number Of Completed Packets
      // The parameters are a count, then that many handles, then that many completed counts, which
      // start at 1 + 2*count. The handles are not checked. The sum is capped at g_acl_num.
      if (plen >= 1 && plen >= 1u + 4u * p[0]) {
        for (int i = 0; i < p[0]; ++i) g_acl_free += rd16(p + 1 + 2 * p[0] + 2 * i);
        if (g_acl_free > g_acl_num) g_acl_free = g_acl_num;
      }
      break;
    case 0x05:  // Disconnection Complete
      // Only a successful disconnection (status 0) ends the link. The handle's top 4 bits are
      // flags and are masked off.
      if (plen >= 4 && p[0] == 0) connection_gone(rd16(p + 1) & 0x0FFF);
      break;
    case 0x3E:  // LE Meta: Connection Complete, Enhanced Connection Complete
      // Subevent in p[0], status in p[1], handle in p[2..3]; 19 bytes is the length of the shorter
      // Connection Complete.
      if (plen >= 19 && (p[0] == 0x01 || p[0] == 0x0A) && p[1] == 0) connection_up(rd16(p + 2) & 0x0FFF);
      break;
    case 0x10:
      TAVO_LOGW("bluetooth controller hardware error\n");
      break;
    default:
      break;
  }
  // Handlers see each event after internal state is updated. Then any credits or buffers the event
  // gave back let queued packets out.
  for (tavo_hci_event_cb cb : g_event_handlers) cb(ev, len);
  pump_commands();
  pump_acl();
}

void l2cap_frame(uint16_t con, const uint8_t* f, std::size_t len) {
  // The frame starts with the L2CAP header (payload length, channel ID). handle_acl passes len as
  // 4 plus that length.
  const uint16_t cid = rd16(f + 2);
  const uint8_t* d = f + 4;
  const std::size_t n = len - 4;
  if (n == 0) return;
  if (cid == kCidAtt) {
    // The buffer is sized to the server MTU, and tavo_att_handle_pdu keeps responses within it.
    uint8_t rsp[TAVO_ATT_SERVER_MTU];
    const std::size_t r = tavo_att_handle_pdu(con, d, n, rsp, sizeof rsp);
    if (r > 0) tavo_hci_l2cap_send(con, kCidAtt, rsp, r);
  } else if (cid == kCidSmp) {
    // No bonding here: a pairing request is refused and the link stays.
    if (d[0] == 0x01) {
      TAVO_LOGI("pairing request refused\n");
      const uint8_t failed[2] = {0x05, 0x05};  // Pairing Failed: Pairing Not Supported
      tavo_hci_l2cap_send(con, kCidSmp, failed, sizeof failed);
    }
  } else if (cid == kCidSignaling && n >= 4) {
    // Requests we do not serve are rejected (not understood); responses
    // and rejects are taken silently.
    const uint8_t sig = d[0];
    if (sig != 0x01 && sig != 0x13 && sig != 0x15 && sig != 0x17) {
      // A Command Reject that echoes the request's identifier so the peer can match it.
      const uint8_t reject[6] = {0x01, d[1], 0x02, 0x00, 0x00, 0x00};
      tavo_hci_l2cap_send(con, kCidSignaling, reject, sizeof reject);
    }
  }
}

void handle_acl(const uint8_t* a, std::size_t len) {
  // The first 16 bits hold the 12-bit handle and then 2 packet-boundary bits; pb 1 marks a
  // continuation fragment.
  const uint16_t hf = rd16(a);
  const uint16_t con = hf & 0x0FFF;
  const int pb = (hf >> 12) & 0x3;
  const uint8_t* d = a + 4;
  const std::size_t n = len - 4;
  // Packets for any handle other than the current link are dropped.
  if (con != g_con) return;
  if (pb == 0x01) {
    if (g_l2cap.empty()) return;  // a continuation without its start
    g_l2cap.insert(g_l2cap.end(), d, d + n);
  } else {
    g_l2cap.assign(d, d + n);
    // The frame length comes from the first fragment's L2CAP header, so a length field of 7 gives
    // g_l2cap_want 11. A first fragment under 4 bytes gives 0 and is dropped.
    g_l2cap_want = g_l2cap.size() >= 4 ? rd16(g_l2cap.data()) + 4u : 0;
  }
  if (g_l2cap_want == 0 || g_l2cap_want > kMaxL2capFrame) {
    g_l2cap.clear();
    return;
  }
  if (g_l2cap.size() < g_l2cap_want) return;
  std::vector<uint8_t> frame;
  // Moving the bytes out leaves g_l2cap empty for the next frame. Bytes past g_l2cap_want go with
  // it.
  frame.swap(g_l2cap);
  l2cap_frame(con, frame.data(), g_l2cap_want);
  pump_acl();
}

void close_wake() {
  for (int& fd : g_wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Made once. O_NONBLOCK lets the run loop drain it without blocking, and keeps tavo_hci_post from
// blocking on a full pipe.
int open_wake() {
  if (g_wake[0] >= 0) return 0;
  return pipe2(g_wake, O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

// ---- between the layers --------------------------------------------------------

void tavo_hci_att_event(int event, uint16_t con, uint16_t value) {
  if (g_att_events != nullptr) g_att_events(event, con, value);
}

// Only the current link counts, and kNoConnection never does.
bool tavo_hci_connected(uint16_t con) { return con != kNoConnection && con == g_con; }

// Builds the L2CAP frame and cuts it into ACL packets of at most g_acl_len bytes. The first packet
// has boundary flag 0 and the rest have 0x1000. 40 bytes of data with g_acl_len 27 give a 44-byte
// frame sent as 27 + 17. It returns 0 once the packets are queued.
int tavo_hci_l2cap_send(uint16_t con, uint16_t cid, const uint8_t* data, std::size_t len) {
  if (!tavo_hci_connected(con) || len > 0xFFFF - 4) return -1;
  std::vector<uint8_t> frame;
  put16(&frame, static_cast<uint16_t>(len));
  put16(&frame, cid);
  frame.insert(frame.end(), data, data + len);
  for (std::size_t off = 0; off < frame.size(); off += g_acl_len) {
    const std::size_t n = frame.size() - off < g_acl_len ? frame.size() - off : g_acl_len;
    std::vector<uint8_t> pkt{HCI_H4_ACL};
    put16(&pkt, static_cast<uint16_t>(con | (off == 0 ? 0x0000 : 0x1000)));
    put16(&pkt, static_cast<uint16_t>(n));
    pkt.insert(pkt.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n));
    g_acl.push_back(std::move(pkt));
  }
  pump_acl();
  return 0;
}

// ---- the port ---------------------------------------------------------------------

int tavo_hci_open(const char* path, int baud, bool flow_control) {
  const int fd = tavo_uart_open_h4(path, baud, flow_control);
  if (fd < 0) return -1;
  if (tavo_hci_open_fd(fd) != 0) {
    close(fd);
    return -1;
  }
  // Set after tavo_hci_open_fd has cleared it, so only a port opened here is closed by
  // tavo_hci_close.
  g_own_fd = true;
  return 0;
}

// The caller keeps ownership of fd.
int tavo_hci_open_fd(int fd) {
  if (fd < 0 || open_wake() != 0) return -1;
  g_fd = fd;
  g_own_fd = false;
  return 0;
}

void tavo_hci_close() {
  if (g_fd >= 0 && g_own_fd) close(g_fd);
  g_fd = -1;
}

void tavo_hci_event_handler_add(tavo_hci_event_cb cb) { g_event_handlers.push_back(cb); }
void tavo_hci_state_handler_add(tavo_hci_state_cb cb) { g_state_handlers.push_back(cb); }
void tavo_att_event_handler_set(tavo_att_event_cb cb) { g_att_events = cb; }

// Appends data and handles every whole H4 packet in g_rx; a partial packet waits for the next
// call. An event is indicator, code, length and parameters, so a length of 4 takes 7 bytes. An ACL
// packet is indicator, a 4-byte header ending in the length, then the payload.
void tavo_hci_feed(const uint8_t* data, std::size_t len) {
  g_rx.insert(g_rx.end(), data, data + len);
  std::size_t used = 0;
  for (;;) {
    const std::size_t have = g_rx.size() - used;
    if (have == 0) break;
    const uint8_t* p = g_rx.data() + used;
    if (p[0] == HCI_H4_EVENT) {
      if (have < 3 || have < 3u + p[2]) break;
      handle_event(p + 1, 2u + p[2]);
      used += 3u + p[2];
    } else if (p[0] == HCI_H4_ACL) {
      if (have < 5) break;
      const std::size_t n = rd16(p + 3);
      if (n > kMaxAclPayload) {
        ++used;  // not a packet of ours: look for the next indicator
        continue;
      }
      if (have < 5 + n) break;
      handle_acl(p + 1, 4 + n);
      used += 5 + n;
    } else {
      ++used;  // noise between packets
    }
  }
  // Consumed bytes are erased once after the loop, since p points into g_rx while packets are
  // handled.
  g_rx.erase(g_rx.begin(), g_rx.begin() + static_cast<long>(used));
}

// ---- commands ------------------------------------------------------------------

int tavo_hci_command(uint16_t opcode, const uint8_t* params, std::size_t len) {
  // The parameter length is a single byte on the wire.
  if (len > 255 || (len > 0 && params == nullptr)) return -1;
  std::vector<uint8_t> cmd{HCI_H4_COMMAND};
  put16(&cmd, opcode);
  cmd.push_back(static_cast<uint8_t>(len));
  if (len > 0) cmd.insert(cmd.end(), params, params + len);
  g_cmds.push_back(std::move(cmd));
  pump_commands();
  return 0;
}

// Queues the start-up sequence. With one credit the commands leave one at a time as completions
// grant credits. It ends with LE Read Buffer Size, whose completion, or the classic fallback,
// reports WORKING.
int tavo_hci_power_on() {
  if (g_fd < 0) return -1;
  g_working = false;
  g_cmd_credits = 1;
  // Disconnection Complete, Encryption Change, Hardware Error, LE Meta.
  const uint8_t mask[8] = {0x90, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20};
  // LE Connection Complete, LE Connection Update Complete.
  const uint8_t le_mask[8] = {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  tavo_hci_command(kOpReset, nullptr, 0);
  tavo_hci_command(kOpSetEventMask, mask, sizeof mask);
  tavo_hci_command(kOpLeSetEventMask, le_mask, sizeof le_mask);
  tavo_hci_command(kOpVendorStaticAddress, nullptr, 0);
  tavo_hci_command(kOpReadLocalName, nullptr, 0);
  tavo_hci_command(kOpReadLocalVersion, nullptr, 0);
  tavo_hci_command(kOpReadBdAddr, nullptr, 0);
  // A random address set earlier is sent again after the Reset.
  if (g_have_random) tavo_hci_random_address_set(g_random);
  tavo_hci_command(kOpLeReadBufferSize, nullptr, 0);
  return 0;
}

int tavo_hci_power_off() {
  if (g_fd < 0) return -1;
  if (g_con != kNoConnection) {
    // Disconnect takes the handle low byte first, then a reason byte.
    const uint8_t p[3] = {static_cast<uint8_t>(g_con), static_cast<uint8_t>(g_con >> 8), 0x13};
    tavo_hci_command(kOpDisconnect, p, sizeof p);
  }
  // Makes this Reset's Command Complete report OFF.
  g_powering_off = true;
  return tavo_hci_command(kOpReset, nullptr, 0);
}

// The address is given most significant byte first and reversed for the controller. It is kept so
// tavo_hci_power_on can send it again; without a port it is only stored.
int tavo_hci_random_address_set(const uint8_t addr[6]) {
  std::memcpy(g_random, addr, 6);
  g_have_random = true;
  uint8_t le[6];
  for (int i = 0; i < 6; ++i) le[i] = addr[5 - i];
  return g_fd >= 0 ? tavo_hci_command(kOpLeSetRandomAddress, le, sizeof le) : 0;
}

// All zeros until Read BD_ADDR has completed.
int tavo_hci_local_address(uint8_t addr[6]) {
  std::memcpy(addr, g_local, 6);
  return 0;
}

int tavo_hci_adv_params_set(uint16_t interval_min, uint16_t interval_max, uint8_t type, uint8_t channel_map,
                            uint8_t filter_policy) {
  // Peer address type and address are zero; the last two bytes are the channel map and the filter
  // policy.
  const uint8_t p[15] = {static_cast<uint8_t>(interval_min), static_cast<uint8_t>(interval_min >> 8),
                         static_cast<uint8_t>(interval_max), static_cast<uint8_t>(interval_max >> 8),
                         type, 0x01 /* own address: random */, 0x00, 0, 0, 0, 0, 0, 0, channel_map, filter_policy};
  return tavo_hci_command(kOpLeSetAdvParams, p, sizeof p);
}

namespace {
// These commands always take 32 bytes: the length, then up to 31 data bytes padded with zeros.
int data_command(uint16_t opcode, const uint8_t* data, std::size_t len) {
  if (len > 31) return -1;
  uint8_t p[32] = {0};
  p[0] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(p + 1, data, len);
  return tavo_hci_command(opcode, p, sizeof p);
}
}  // namespace

int tavo_hci_adv_data_set(const uint8_t* data, std::size_t len) { return data_command(kOpLeSetAdvData, data, len); }
int tavo_hci_scan_response_set(const uint8_t* data, std::size_t len) {
  return data_command(kOpLeSetScanResponse, data, len);
}
int tavo_hci_adv_enable(bool enable) {
  const uint8_t p = enable ? 1 : 0;
  return tavo_hci_command(kOpLeSetAdvEnable, &p, 1);
}

// ---- run loop --------------------------------------------------------------------

int tavo_hci_timer_add(uint32_t ms, tavo_hci_timer_cb cb, void* arg) {
  // One-shot timer, run-loop thread only.
  g_timers.push_back(Timer{Clock::now() + std::chrono::milliseconds(ms), cb, arg});
  return 0;
}

// The call runs on the next pass of the loop; the byte in the pipe makes poll return at once. The
// write's result is ignored because a full pipe already wakes the loop.
int tavo_hci_post(tavo_hci_timer_cb cb, void* arg) {
  {
    std::lock_guard<std::mutex> lk(g_post_mutex);
    g_posts.push_back(Timer{Clock::now(), cb, arg});
  }
  if (g_wake[1] >= 0) {
    const char c = 1;
    (void)!::write(g_wake[1], &c, 1);
  }
  return 0;
}

// The empty post only wakes poll so the loop sees g_stop; the loop skips null callbacks.
void tavo_hci_run_loop_stop() {
  g_stop.store(true);
  tavo_hci_post(nullptr, nullptr);
}

// Each pass runs the posts, then the due timers, then polls the wake pipe and the port for up to 1
// s, or until the next timer.
int tavo_hci_run_loop() {
  if (open_wake() != 0) return -1;
  uint8_t buf[512];
  while (!g_stop.load()) {
    std::vector<Timer> posts;
    {
      std::lock_guard<std::mutex> lk(g_post_mutex);
      // Swapped under the lock so callbacks run without the mutex held. Posts made from a callback
      // wait for the next pass.
      posts.swap(g_posts);
    }
    for (const Timer& t : posts)
      if (t.cb != nullptr) t.cb(t.arg);
    // Due timers, earliest first; a callback may add new ones.
    for (;;) {
      auto due = g_timers.end();
      for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
        if (it->due <= Clock::now() && (due == g_timers.end() || it->due < due->due)) due = it;
      if (due == g_timers.end()) break;
      const Timer t = *due;
      g_timers.erase(due);
      t.cb(t.arg);
    }
    int timeout = 1000;
    for (const Timer& t : g_timers) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - Clock::now()).count();
      // duration_cast rounds down, so the +1 keeps poll from waking just before the due time; 4.7
      // ms left gives a timeout of 5.
      if (ms < timeout) timeout = ms < 0 ? 0 : static_cast<int>(ms) + 1;
    }
    pollfd p[2] = {{g_wake[0], POLLIN, 0}, {g_fd, POLLIN, 0}};
    // Without a port only the wake pipe is watched.
    const int n = poll(p, g_fd >= 0 ? 2 : 1, timeout);
    if (n <= 0) continue;
    if (p[0].revents & POLLIN) {
      // Drains the pipe so that one wake does not cause repeated returns.
      while (::read(g_wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (g_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(g_fd, buf, sizeof buf);
      if (got > 0) {
        tavo_hci_feed(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The controller's side went away: nothing more comes from it.
        TAVO_LOGW("bluetooth H4 port closed\n");
        tavo_hci_close();
        g_working = false;
        tell_state(TAVO_HCI_STATE_OFF);
      }
    }
  }
  return 0;
}

// Returns the module to its starting state: port and pipe closed, queues, handlers and buffer
// counts cleared, and the ATT connection state reset. Handlers must be registered again
// afterwards.
void tavo_hci_reset() {
  tavo_hci_close();
  close_wake();
  g_stop.store(false);
  {
    std::lock_guard<std::mutex> lk(g_post_mutex);
    g_posts.clear();
  }
  g_timers.clear();
  g_event_handlers.clear();
  g_state_handlers.clear();
  g_att_events = nullptr;
  g_rx.clear();
  g_cmds.clear();
  g_cmd_credits = 1;
  g_acl.clear();
  g_acl_free = g_acl_num = 0;
  g_acl_len = 27;
  g_working = g_powering_off = g_have_random = false;
  std::memset(g_local, 0, sizeof g_local);
  g_con = kNoConnection;
  g_l2cap.clear();
  g_l2cap_want = 0;
  tavo_att_connection_reset(0);
}
