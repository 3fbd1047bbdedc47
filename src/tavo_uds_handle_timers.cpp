// The pairing window (its 30-minute time-out and its suspension around backup
// and restore) and the two delayed bus checks.
//
// Their timers expire on the tick thread, which only posts an event (4117,
// 4118, 4119), so the follow-up runs on the event-loop thread. The match
// status changes from the hub worker, the event loop and the backup thread:
// every transition is one step under one lock.
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_timer.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "utils/wireless/src/tavo_wifi_manager.h"
#include "tavo_uds.h"
#include "tavo_uds_handle_internal.h"
#include "tavo_uds_pub.h"

namespace {

// ---- state -------------------------------------------------------------------

// Timer ids and the device types the delayed checks carry.
std::mutex g_timers_mutex;
int matching_timeout_timer = -1;
int match_done_timer = -1;
int t_dev_online_check = -1;
int t_dev_status_check = -1;
std::atomic<int> g_online_check_type{0};
std::atomic<int> g_status_check_type{0};

constexpr long kMatchingTimeoutMs = 1800000;

// (Re)arms the named one-shot timer: created on first use (or when the table
// was emptied since), otherwise restarted with the period it was created with.
int timer_arm(int* id, const char* name, long ms, tavo_timer_cb_t cb) {
  std::lock_guard<std::mutex> lk(g_timers_mutex);
  int found = tavo_timer_find(name);
  if (found >= 0) {
    *id = found;
    return tavo_timer_start(found);
  }
  *id = tavo_timer_create(name, cb, ms, nullptr, 0);
  return *id < 0 ? -1 : 0;
}

void matching_timeout_cb(void*) { tavo_event_loop_send(TAVO_EVENT_MATCH_TIMEOUT, nullptr); }
void match_done_cb(void*) { tavo_event_loop_send(TAVO_EVENT_MATCH_DONE, nullptr); }
void online_check_cb(void*) { tavo_event_loop_send(TAVO_EVENT_ONLINE_SYNC_AGAIN, nullptr); }
void status_check_cb(void*) { tavo_event_loop_send(TAVO_EVENT_STATUS_SYNC_AGAIN, nullptr); }

int event_match_timeout(tavo_event_t, void*) { return matching_timeout_handler(); }
int event_match_done(tavo_event_t, void*) { return tavo_host_match_done(); }
int event_online_again(tavo_event_t, void*) { return sub_dev_online_sync_again(); }
int event_status_again(tavo_event_t, void*) { return sub_dev_status_sync_again(); }

// Match status transitions are read-modify-write from the hub worker, the
// event loop (time-out) and the backup thread (suspension). Each is one step
// against the others: `next` gives the status to move to from the one read
// (-1: stay), and the move happens only if nobody moved it meanwhile, else
// the step is taken again from the new status. No lock is held, so the host
// state's observers run free. Returns the status the step started from.
template <typename Next>
int match_step(Next next) {
  for (;;) {
    const int st = product_get_match_status();
    const int to = next(st);
    if (to < 0) return st;
    if (to == st) {
      TAVO_LOGI("host match status change to %d\n", to);
      return st;
    }
    if (product_match_status_exchange(st, to) == 1) return st;
  }
}

}  // namespace

// ---- pairing window ------------------------------------------------------------

void tavo_uds_matching_window_open() {
  const int from = match_step([](int st) { return st != 0 && st != 3 && st != 4 ? 2 : 3; });
  if (from != 0 && from != 3 && from != 4) tavo_wifi_off();
  tavo_bt_status_set(BT_TOADV);
  matching_timeout_timer_create();
}

int env_type_5_handle(cJSON* plaintext, const char* /*sub*/, const char* /*topic*/) {
  const cJSON* opt = nullptr;
  const cJSON* p = nullptr;
  const int n = tavo_uds_array_pairs(plaintext, "opt", "p", "opt_json or p_json is NULL!",
                                     "opt_num and p_json are not equal!", &opt, &p);
  if (n < 0) return -1;
  for (int k = 0; k < n; ++k) {
    const cJSON* o = cJSON_GetArrayItem(opt, k);
    const cJSON* v = cJSON_GetArrayItem(p, k);
    if (!cJSON_IsString(o) || strcmp(o->valuestring, "pair") != 0 || !cJSON_IsString(v)) continue;
    if (product_get_activation() != 2 || strcmp(v->valuestring, "success") != 0) continue;
    const int from = match_step([](int st) { return st == 2 || st == 3 ? 1 : -1; });
    if (from != 2 && from != 3) continue;
    event_host_publish("matching", "success", 0);
    product_set_activation(1, 1);
    miniApp_activation_res_push(1);
    matching_timeout_timer_delete();
  }
  return 0;
}

int matching_timeout_timer_create() {
  return timer_arm(&matching_timeout_timer, "matching_timeout", kMatchingTimeoutMs, matching_timeout_cb);
}

int matching_timeout_timer_delete() {
  std::lock_guard<std::mutex> lk(g_timers_mutex);
  // The id kept may be stale (the table emptied since); the name is not.
  matching_timeout_timer = tavo_timer_find("matching_timeout");
  if (matching_timeout_timer == -1) return 0;
  return tavo_timer_delete(&matching_timeout_timer);
}

int matching_timeout_handler() {
  // A window that was open (or suspended) closes to what the host was
  // before it opened: never paired (3, or 3 suspended as 4) or paired (2, or
  // 2 suspended as 5). A host whose window is not open keeps its state: a
  // late time-out must not mark an unpaired host paired.
  match_step([](int st) {
    switch (st) {
      case 3:
      case 4:
        return 0;
      case 2:
      case 5:
        return 1;
      default:
        return -1;
    }
  });
  tavo_bt_status_set(BT_TOIDLE);
  event_host_publish("matching", "fail", 0);
  evn_host_match_status_sync();
  matching_timeout_timer_delete();
  if (product_get_activation() == 2) {
    product_set_activation(0, 0);
    miniApp_activation_res_push(0);
  }
  return 0;
}

// The app heard of the host's join: the window closes as a match. A window
// that closed meanwhile (time-out, backup) is left as it is.
int tavo_host_match_done() {
  const int from = match_step([](int st) { return st == 2 || st == 3 ? 1 : -1; });
  if (from == 2 || from == 3) {
    matching_timeout_timer_delete();
    event_host_publish("matching", "matched", 0);
  }
  tavo_bt_status_set(BT_TOIDLE);
  return 0;
}

int tavo_event_trig_delay(long ms) { return timer_arm(&match_done_timer, "match_done", ms, match_done_cb); }

int match_change_by_backup_restore(int enter) {
  if (enter) {
    const int from = match_step([](int st) { return st == 3 ? 4 : st == 2 ? 5 : -1; });
    if (from != 3 && from != 2) return 0;
    event_host_publish("matching", "fail", 0);
    return 0;
  }
  const int from = match_step([](int st) { return st == 4 ? 0 : st == 5 ? 1 : -1; });
  if (from != 4 && from != 5) return 0;
  // The hub reads its own "/key" event and opens the window again.
  return event_type_1_publish("/key", "key", "matching", 0, nullptr);
}

// ---- delayed bus checks ----------------------------------------------------------

int sub_dev_online_sync_delay(int ms, int type) {
  g_online_check_type = type;
  return timer_arm(&t_dev_online_check, "t_dev_online_check", ms, online_check_cb);
}

int sub_dev_status_sync_delay(int ms, int type) {
  g_status_check_type = type;
  return timer_arm(&t_dev_status_check, "t_dev_status_check", ms, status_check_cb);
}

int sub_dev_online_sync_again() {
  const int type = g_online_check_type;
  int rc = uds_subdev_status_check_publish(type, "online", "0");
  sub_dev_status_sync_delay(5000, type);
  return rc;
}

int sub_dev_status_sync_again() {
  const int type = g_status_check_type;
  if (type == DEV_TYPE_GROUP_CAN_485) {
    int a = uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
    int b = uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
    return a == 0 && b == 0 ? 0 : -1;
  }
  if (type > DEV_TYPE_MJGATEWAY) return 0;
  return uds_subdev_status_check_publish(type, "status", "0");
}

void tavo_uds_handle_init() {
  tavo_event_set_handle(TAVO_EVENT_MATCH_TIMEOUT, event_match_timeout);
  tavo_event_set_handle(TAVO_EVENT_MATCH_DONE, event_match_done);
  tavo_event_set_handle(TAVO_EVENT_STATUS_SYNC_AGAIN, event_status_again);
  tavo_event_set_handle(TAVO_EVENT_ONLINE_SYNC_AGAIN, event_online_again);
}
