// The module link's outgoing side: the four rings, the timer words and their
// 100 ms tick, the queue service with its pacing, the nine senders and the
// scene-id echo filter. The builders that fill the rings are in
// fastcon_main_build.cpp.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/tavo_board.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"

// The four rings, each guarded by its own entry of g_ring_locks as chosen by fastcon_queue_lock.
// The service scans them in the order of rings[] in fastcon_msg_queue_check, not in this
// declaration order.
fastcon_msg_queue fa_queue;
fastcon_scene_queue fa_scene_queue;
fastcon_scene_bind_queue fa_scene_bind_queue;
fastcon_retry_queue fa_retry_queue;
tm_100ms_t tm_100ms;
tm_1s_t tm_1s;
// A slot whose sceneid is 0 is free. A used slot's time counts down once per 100 ms tick in
// echo_filter_age.
check_scene_t send_scene_data[FASTCON_ECHO_FILTER_SIZE];
// Stays -1 until the port is opened, and every sender writes to whatever it holds.
int fastcon_uart_fd = -1;
// The key AT+SETINFO falls back on when its message does not carry exactly four key bytes.
uint8_t fa_key[4];
char host_mac[17];
char home_mac[17];

namespace {

// Index 0 is fa_queue, 1 fa_scene_queue, 2 fa_scene_bind_queue, and 3 fa_retry_queue plus any
// other ring address.
std::mutex g_ring_locks[4];
std::mutex g_echo_lock;  // leaf: send_scene_data
fastcon_link_hooks_t g_hooks{};
int g_tick_100ms = 0;   // timer thread only
// Counts 1 s ticks up to 60. At 60 it arms LongTime_Send_Time and restarts from 0.
int g_seconds = 0;      // 1 s ticks since the last 60 s arm
// A value of 0 means no second has been seen yet, so crossed reports false on the first tick after
// start or reset.
time_t g_last_second = 0;

struct ring_t {
  fastcon_msg_queue* q;
  const char* name;
  // The value written to the pacing word after each write. It is the main word when pace is null,
  // otherwise the ring's own word.
  utimer16* pace;   // the ring's own timer (null for main: Msg_Send_Time)
  uint16_t arm;     // pacing after each frame
  bool scene;       // scene or scene-bind: unconfirmed messages are reported
};

// Copies *msg into slot save_index and advances that index modulo the ring size, so 1023 wraps to
// 0. When 1024 messages are already held, the copy is dropped and the error is logged after the
// lock is released.
int push(fastcon_msg_queue& q, const char* name, const fastcon_msg_t* msg) {
  {
    std::lock_guard<std::mutex> lk(fastcon_queue_lock(q));
    if (q.save_count < FASTCON_QUEUE_SIZE) {
      q.msg[q.save_index] = *msg;
      q.save_index = static_cast<uint16_t>((q.save_index + 1) % FASTCON_QUEUE_SIZE);
      q.save_count++;
      return 0;
    }
  }
  FASTCON_LOG_ERR("[%s]%s is full\n\r", __func__, name);
  return -1;
}

// Crossed hh:mm:00 since the previous second seen.
bool crossed(time_t prev, time_t now, int hour) {
  // With no previous second, a clock that went backwards or a gap over 60 s, the answer is false,
  // so a clock jump never fires the hour.
  if (prev <= 0 || now <= prev || now - prev > 60) return false;
  tm lt{};
  localtime_r(&now, &lt);
  lt.tm_hour = hour;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  // Setting tm_isdst to -1 lets mktime decide daylight saving for today's hh:00:00. For example,
  // prev 08:59:59 and now 09:00:00 give a target of 09:00:00, and the result is true.
  lt.tm_isdst = -1;
  const time_t target = mktime(&lt);
  return prev < target && now >= target;
}

void tick_1s() {
  for (utimer16* w : {&tm_1s.Cycle_Query_Time, &tm_1s.Sublist_Refresh_Time, &tm_1s.Sublist_Single_Refresh_Time,
                      &tm_1s.Offline_Query_Time, &tm_1s.Timing_Query_Time, &tm_1s.Ctrl_Query_Time,
                      &tm_1s.Scene_Status_Flag_Time, &tm_1s.LongTime_Send_Time}) {
    utimer_tick(*w);
  }
  const time_t now = tavo_clock_now();
  // UTIMER_ARM(1) expires on the next 1 s tick, so Timing_Query_Time fires once shortly after
  // 09:00 and once after 22:00.
  if (crossed(g_last_second, now, 9) || crossed(g_last_second, now, 22)) tm_1s.Timing_Query_Time = UTIMER_ARM(1);
  g_last_second = now;
  if (++g_seconds >= 60) {
    g_seconds = 0;
    tm_1s.LongTime_Send_Time = UTIMER_ARM(1);
  }
}

void echo_filter_age() {
  std::lock_guard<std::mutex> lk(g_echo_lock);
  for (check_scene_t& e : send_scene_data) {
    if (e.sceneid == 0) continue;
    // Ten ticks (FASTCON_ECHO_TICKS) after it was added, the entry is zeroed and its slot becomes
    // free again.
    if (--e.time <= 0) e = check_scene_t{};
  }
}

typedef int (*sender_t)(const fastcon_msg_t*);
struct sender_row_t {
  const char* atcmd;
  sender_t send;
};
// Matching is by exact strcmp on atcmd. "AT+MONITOR " keeps its trailing space to equal the
// builder's name, while its sender writes "AT+MONITOR 3". A head whose atcmd has no row writes
// nothing, but its repeats still count down.
const sender_row_t handle_list[] = {
    {"AT+TYPE", at_type_msg_send},         {"AT+SETINFO", at_setinfo_msg_send}, {"AT+PAIRSTART", at_pairstart_msg_send},
    {"AT+PAIRSAVE", at_pairsave_msg_send}, {"AT+PAIRSTOP", at_pairstop_msg_send}, {"AT+CTRL", at_ctrl_msg_send},
    {"AT+MONITOR ", at_monitor_msg_send},  {"AT+BYPASS", at_bypass_msg_send},   {"AT+IHG", at_ihg_msg_send},
};

// A fixed name followed by payload bytes, written at once.
int send_frame(const char* who, const char* name, const uint8_t* tail, int tail_len) {
  // The name's NUL is not copied. The longest name here is 12 bytes and the largest tail 51
  // (AT+IHG), so a frame stays within 63 bytes.
  uint8_t frame[128];
  const int n = static_cast<int>(strlen(name));
  memcpy(frame, name, n);
  if (tail_len > 0) memcpy(frame + n, tail, tail_len);
  return fastcon_uart_write(who, frame, n + tail_len);
}

}  // namespace

std::mutex& fastcon_queue_lock(const fastcon_msg_queue& q) {
  if (&q == &fa_queue) return g_ring_locks[0];
  if (&q == &fa_scene_queue) return g_ring_locks[1];
  if (&q == &fa_scene_bind_queue) return g_ring_locks[2];
  // Any ring that is not one of the first three maps to lock 3.
  return g_ring_locks[3];
}

bool fastcon_queue_head_finish(fastcon_msg_queue& q, const char* atcmd) {
  // For reply handlers. If the head's command differs it is left untouched; otherwise its repeat
  // count becomes 0 and the next service pass releases it.
  return fastcon_queue_head_update(q, [atcmd](fastcon_msg_t& head) {
    if (strcmp(head.atcmd, atcmd) != 0) return false;
    head.repeat_times = 0;
    return true;
  });
}

void fastcon_link_hooks_set(const fastcon_link_hooks_t& hooks) { g_hooks = hooks; }
const fastcon_link_hooks_t& fastcon_link_hooks() { return g_hooks; }

void utimer_tick(utimer16& word) {
  uint16_t v = word.load();
  for (;;) {
    // Idle (0) and expired (0x8000) words lack the run bit and are left as they are.
    if ((v & UTIMER_RUN) == 0) return;
    const uint16_t left = v & 0x3FFF;
    // For example, ARM(2) is 0x4002, which ticks to 0x4001 and then to 0x8000. ARM(n) therefore
    // expires after n ticks.
    const uint16_t next = left <= 1 ? static_cast<uint16_t>(UTIMER_EXPIRED) : static_cast<uint16_t>(v - 1);
    // On failure v is reloaded. An owner's concurrent write of 0 then ends the loop instead of
    // being overwritten.
    if (word.compare_exchange_weak(v, next)) return;
  }
}

bool utimer_take_expired(utimer16& word) {
  uint16_t v = word.load();
  while ((v & UTIMER_EXPIRED) != 0) {
    // The word becomes 0 only while it still shows expired, so each expiry is taken once.
    if (word.compare_exchange_weak(v, 0)) return true;
  }
  return false;
}

int fastcon_msg_queue_add(const fastcon_msg_t* msg) { return push(fa_queue, "fa_queue", msg); }
int fastcon_scene_msg_queue_add(const fastcon_msg_t* msg) { return push(fa_scene_queue, "fa_scene_queue", msg); }
int fastcon_scene_bind_msg_queue_add(const fastcon_msg_t* msg) {
  return push(fa_scene_bind_queue, "fa_scene_bind_queue", msg);
}
int fastcon_retry_msg_queue_add(const fastcon_msg_t* msg) { return push(fa_retry_queue, "fa_retry_queue", msg); }

void fastcon_msg_queue_check() {
  // An expired pacing timer lets the next frame go; a running one holds
  // every ring, the main one included.
  utimer_take_expired(tm_100ms.Msg_Send_Time);
  // Only an idle main word passes here. A running one holds back every ring, including those with
  // their own pacing words.
  if (tm_100ms.Msg_Send_Time != 0) return;
  const ring_t rings[] = {
      {&fa_queue, "fa_queue", nullptr, UTIMER_ARM(2), false},
      {&fa_scene_bind_queue, "fa_scene_bind_queue", &tm_100ms.Fa_Scene_Bind_Send_Time, UTIMER_ARM(10), true},
      {&fa_scene_queue, "fa_scene_queue", &tm_100ms.Fa_Scene_Send_Time, UTIMER_ARM(10), true},
      {&fa_retry_queue, "fa_retry_queue", &tm_100ms.Fa_Retry_Send_Time, UTIMER_ARM(2), false},
  };
  const ring_t* r = nullptr;
  // The first non-empty ring wins, so while fa_queue holds messages the other three wait.
  for (const ring_t& c : rings) {
    std::lock_guard<std::mutex> lk(fastcon_queue_lock(*c.q));
    if (c.q->save_count > 0) {
      r = &c;
      break;
    }
  }
  if (r == nullptr) return;
  if (r->pace != nullptr) {
    utimer_take_expired(*r->pace);
    // A running ring pacer ends the pass instead of falling through to a later ring.
    if (*r->pace != 0) return;
  }
  fastcon_msg_queue& q = *r->q;
  fastcon_msg_t head;
  uint16_t index = 0;
  bool released = false;
  bool now_empty = false;
  fastcon_msg_t done{};
  {
    std::lock_guard<std::mutex> lk(fastcon_queue_lock(q));
    // A head whose repeats are spent is popped here, and the next head is sent in this same pass.
    // For example, a repeat count of 3 writes on three passes and is released on the fourth.
    if (q.msg[q.send_index].repeat_times == 0) {
      done = q.msg[q.send_index];
      released = true;
      q.msg[q.send_index] = fastcon_msg_t{};
      q.save_count--;
      q.send_index = static_cast<uint16_t>((q.send_index + 1) % FASTCON_QUEUE_SIZE);
      now_empty = q.save_count == 0;
    }
    index = q.send_index;
    head = q.msg[index];
  }
  // The hook runs on the popped copy outside the lock. It fires only for scene rings whose message
  // was never marked confirmed.
  if (released && r->scene && done.scene_set_flag == 0 && g_hooks.scene_unconfirmed != nullptr) {
    g_hooks.scene_unconfirmed(&done, &q == &fa_scene_bind_queue);
  }
  if (now_empty) {
    if (&q == &fa_retry_queue && g_hooks.retry_queue_empty != nullptr) g_hooks.retry_queue_empty();
    return;
  }
  // A message queued with nothing to write is released at the next pass.
  if (head.repeat_times == 0) return;
  if (r->pace != nullptr) {
    *r->pace = r->arm;
  } else {
    // ARM(2) on the main ring allows about one frame per two ticks, and ARM(10) on the scene rings
    // about one per second.
    tm_100ms.Msg_Send_Time = r->arm;
  }
  FASTCON_LOG_INFO("[FASTCON]AT_CMD : [%s] and send_index : [%d]\n\r", head.atcmd, index);
  for (const sender_row_t& s : handle_list) {
    if (strcmp(s.atcmd, head.atcmd) == 0) {
      s.send(&head);
      break;
    }
  }
  std::lock_guard<std::mutex> lk(fastcon_queue_lock(q));
  fastcon_msg_t& h = q.msg[index];
  // The count is lowered only if the same slot is still the head with repeats left. A reply
  // handler may have finished it, or a reset may have cleared the ring, during the unlocked write.
  if (q.save_count > 0 && q.send_index == index && h.repeat_times > 0) h.repeat_times--;
}

void fastcon_timer_cb(void* /*arg*/) {
  for (utimer16* w : {&tm_100ms.Msg_Send_Time, &tm_100ms.Query_Wait_Time, &tm_100ms.Fa_Scene_Send_Time,
                      &tm_100ms.Fa_Scene_Bind_Send_Time, &tm_100ms.Fa_Retry_Send_Time}) {
    utimer_tick(*w);
  }
  // Every tenth 100 ms call drives the 1 s words and the hour checks.
  if (++g_tick_100ms >= 10) {
    g_tick_100ms = 0;
    tick_1s();
  }
  echo_filter_age();
  if (g_hooks.status_publish != nullptr) g_hooks.status_publish();
}

void send_scene_id_add(int sceneid) {
  // Duplicates take separate slots. When all 1024 slots are used, the id is silently not recorded.
  if (sceneid == 0) return;  // 0 marks a free entry
  std::lock_guard<std::mutex> lk(g_echo_lock);
  for (check_scene_t& e : send_scene_data) {
    if (e.sceneid == 0) {
      e.sceneid = sceneid;
      e.time = FASTCON_ECHO_TICKS;
      return;
    }
  }
}

bool send_scene_id_compare(int sceneid) {
  if (sceneid == 0) return false;
  std::lock_guard<std::mutex> lk(g_echo_lock);
  for (const check_scene_t& e : send_scene_data) {
    // This stays true for about 1 s after the id was added, as long as any slot still holds it.
    if (e.sceneid == sceneid) return true;
  }
  return false;
}

int fastcon_uart_write(const char* who, const uint8_t* frame, int len) {
  // The blink hook and the hex dump run before the write, so they happen even when the write
  // fails.
  if (g_hooks.frame_sent != nullptr) g_hooks.frame_sent();
  fastcon_hex_dump("[FASTCON]DATA:", frame, len);
  const ssize_t n = write(fastcon_uart_fd, frame, static_cast<size_t>(len));
  if (n != len) {
    FASTCON_LOG_ERR("[%s]write data error\n\r", who);
    return -1;
  }
  return 0;
}

int at_type_msg_send(const fastcon_msg_t*) {
  static const uint8_t tail[] = {0x2F, 0xAD, 0x2F, 0xAD};
  return send_frame(__func__, "AT+TYPE", tail, sizeof tail);
}
int at_setinfo_msg_send(const fastcon_msg_t* msg) {
  // The key the message was built with; fa_key when it carries none.
  const uint8_t* k = msg->atlen == 4 ? msg->atdata : fa_key;
  // The builder always stores four key bytes with atlen 4, so fa_key is used only for messages
  // built another way.
  const uint8_t tail[] = {0x06, k[0], k[1], k[2], k[3], 0x01, 0x00};
  return send_frame(__func__, "AT+SETINFO", tail, sizeof tail);
}
int at_pairstart_msg_send(const fastcon_msg_t*) {
  static const uint8_t tail[] = {0x20, 0x37};
  return send_frame(__func__, "AT+PAIRSTART", tail, sizeof tail);
}
int at_pairsave_msg_send(const fastcon_msg_t*) { return send_frame(__func__, "AT+PAIRSAVE", nullptr, 0); }
int at_pairstop_msg_send(const fastcon_msg_t*) { return send_frame(__func__, "AT+PAIRSTOP", nullptr, 0); }
int at_ctrl_msg_send(const fastcon_msg_t* msg) {
  // A length above FASTCON_ATDATA_SIZE sends the bare name with no payload.
  return send_frame(__func__, "AT+CTRL", msg->atdata, msg->atlen > FASTCON_ATDATA_SIZE ? 0 : msg->atlen);
}
int at_monitor_msg_send(const fastcon_msg_t*) { return send_frame(__func__, "AT+MONITOR 3", nullptr, 0); }
int at_bypass_msg_send(const fastcon_msg_t* msg) {
  return send_frame(__func__, "AT+BYPASS", msg->atdata, msg->atlen > FASTCON_ATDATA_SIZE ? 0 : msg->atlen);
}
int at_ihg_msg_send(const fastcon_msg_t* msg) {
  const uint8_t len = msg->atlen > FASTCON_ATDATA_SIZE ? 0 : msg->atlen;
  uint8_t tail[1 + FASTCON_ATDATA_SIZE];
  // The frame carries its own payload length byte after the name.
  tail[0] = len;
  memcpy(tail + 1, msg->atdata, len);
  const int rc = send_frame(__func__, "AT+IHG", tail, 1 + len);
  // A payload starting 0xFF, as at_bigscene_msg_add_queue builds, triggers bigscene_sent whatever
  // the write returned.
  if (len > 0 && msg->atdata[0] == 0xFF && g_hooks.bigscene_sent != nullptr) g_hooks.bigscene_sent();
  return rc;
}

void fastcon_main_reset() {
  for (fastcon_msg_queue* q : {&fa_queue, &fa_scene_queue, &fa_scene_bind_queue, &fa_retry_queue}) {
    std::lock_guard<std::mutex> lk(fastcon_queue_lock(*q));
    // The rings are zeroed under their own locks. The timer words, echo filter and counters follow
    // below.
    memset(static_cast<void*>(q), 0, sizeof *q);
  }
  for (utimer16* w : {&tm_100ms.Msg_Send_Time, &tm_100ms.Query_Wait_Time, &tm_100ms.Fa_Scene_Send_Time,
                      &tm_100ms.Fa_Scene_Bind_Send_Time, &tm_100ms.Fa_Retry_Send_Time, &tm_1s.Cycle_Query_Time,
                      &tm_1s.Sublist_Refresh_Time, &tm_1s.Sublist_Single_Refresh_Time, &tm_1s.Offline_Query_Time,
                      &tm_1s.Timing_Query_Time, &tm_1s.Ctrl_Query_Time, &tm_1s.Scene_Status_Flag_Time,
                      &tm_1s.LongTime_Send_Time}) {
    *w = 0;
  }
  {
    std::lock_guard<std::mutex> lk(g_echo_lock);
    for (check_scene_t& e : send_scene_data) e = check_scene_t{};
  }
  g_tick_100ms = 0;
  g_seconds = 0;
  // With this back at 0, crossed skips the first tick after a reset.
  g_last_second = 0;
}
