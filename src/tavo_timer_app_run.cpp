// The checking pass and the unit's threads: the 20 s check, the scheduled
// restart and the running-time record.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_backend.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_handle_ctrl.h"
#include "tavo_info_state.h"
#include "tavo_pending.h"
#include "tavo_request.h"
#include "tavo_timer_app.h"
#include "tavo_timer_app_internal.h"
#include "tavo_uds_pub.h"

// The restart thread idles while this is 0, so no scheduled restart happens before
// record_host_run_time_pthread has reached a calibrated clock and stored at least 1 here.
std::atomic<int> start_run_time_minutes{0};

namespace {

// The host's start as recorded once the clock was calibrated; 0 before.
std::atomic<time_t> g_run_start{0};

// The restart thread polls every 5 s while the restart switch is off or the running time is
// unknown, and every 30 s otherwise, also while a backup is busy. One minute is the counting step
// of the running-time record.
constexpr long kRestartIdleMs = 5000;
constexpr long kRestartCheckMs = 30000;
constexpr long kMinuteMs = 60000;

// The MAC and command are copied as strings so they stay valid after oper_lock is released and the
// node may change.
struct due_run {
  std::string mac;
  std::string cmd;
};

// The next run of a weekly timer that has just run: the first later weekday
// of its mask (the same weekday next week when it has only today's).
void weekly_next(timer_node_s* node, time_t now) {
  const struct tm t = timer_local_time(now);
  // Example: on Wednesday (tm_wday 3) with the mask MONDAY|FRIDAY (34), o=1 tests Thursday (bit
  // 16, clear) and o=2 tests Friday (bit 32, set), so the offset is 2. With only Wednesday's bit
  // set, no o matches and the offset stays 7.
  int offset = 7;
  for (int o = 1; o < 7; ++o) {
    if (node->date_config.pday & (1 << ((t.tm_wday + o) % 7))) {
      offset = o;
      break;
    }
  }
  // The day comes from now plus whole days, then the configured hour and minute replace now's.
  // due_now reads only the day, hour and minute.
  struct tm next = timer_local_time(now + static_cast<time_t>(offset) * 86400);
  next.tm_hour = node->date_config.hour;
  next.tm_min = node->date_config.min;
  node->date_active_next = next;
}

// Only the day of the month, hour and minute are compared, not month or year. A pass every 20 s
// sees each minute about three times; a second hit in the same minute is stopped only by visit_due
// moving the next run or clearing enable.
bool due_now(const timer_node_s* node, const struct tm& now) {
  const struct tm& next = node->date_active_next;
  return node->enable && next.tm_mday == now.tm_mday && next.tm_hour == now.tm_hour && next.tm_min == now.tm_min;
}

void visit_due(const char* mac, timer_node_s* node, time_t now, std::vector<due_run>& runs,
               std::vector<std::string>& informs) {
  runs.push_back({mac, node->cmd});
  if (node->date_config.pday != SINGLE) {
    weekly_next(node, now);
    return;
  }
  // A single timer stays in the list, switched off; date_active_next is kept.
  node->enable = 0;
  informs.push_back(timer_update_text(mac, node));
}

// Sends one timer's command to its device through the control path.
int timer_node_operate(const char* mac, const char* cmd) {
  // Only the "opt" and "p" members of the stored action reach the device. The rest of the command
  // is built from the register entry.
  cjson_ptr action = tavo_json_parse(cmd);
  if (!action) {
    TAVO_LOGW("json_cmd is NULL,cmd:%s\n", cmd);
    return -1;
  }
  // The guard is held until return, so dev stays valid through the control call.
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  if (dev == nullptr) {
    TAVO_LOGW("[%s]haven't this device in devilist\n", mac);
    return -1;
  }
  std::string target = dev->mac;
  // For a FASTCON device, a 14-character MAC is cut to its first 12 characters in both "mac" and
  // "sub".
  if (dev->dev_type == DEV_TYPE_FASTCON && target.size() == 14) target.resize(12);
  cjson_ptr command(cJSON_CreateObject());
  if (!command) tavo_progress_exit("malloc failed!!!");
  cJSON_AddStringToObject(command.get(), "t", "cmd");
  for (const char* key : {"opt", "p"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(action.get(), key);
    if (item != nullptr) cJSON_AddItemToObject(command.get(), key, cJSON_Duplicate(item, 1));
  }
  cJSON_AddStringToObject(command.get(), "mac", target.c_str());
  cJSON_AddStringToObject(command.get(), "sub", target.c_str());
  cJSON_AddStringToObject(command.get(), "mid", dev->mid);
  const std::string text = tavo_json_print(command.get());
  // The caller ignores this result, so a failed send still counts as a run.
  return product_subdev_ctrl_handle(dev, text.c_str(), static_cast<int>(text.size()));
}

void* timer_app_server_thread(void*) {
  for (;;) {
    timer_node_refresh(tavo_clock_now());
    tavo_clock_sleep_ms(TAVO_TIMER_APP_CHECK_S * 1000L);
  }
  return nullptr;
}

// Next runs computed before calibration came from an unreliable clock. Each timer is recomputed
// when the clock is calibrated.
void calibration_observer(tavo_state_kind_t, int, int now) {
  if (now == TAVO_TIME_CALIBRATED) timer_execute_time_refresh_all(&timer_app_list);
}

// The restart time is stored with its month 1-based.
void restart_time_store(time_t when) {
  const struct tm t = timer_local_time(when);
  product_set_restart_time("month", t.tm_mon + 1);
  product_set_restart_time("day", t.tm_mday);
  product_set_restart_time("hour", t.tm_hour);
  product_set_restart_time("minutes", t.tm_min);
}

void* restart_timer_app_server_thread(void*) {
  for (;;) {
    const int sw = product_get_restart_sw();
    if (sw == 0 || start_run_time_minutes.load() == 0) {
      TAVO_LOGI("restart switch : %d\n", sw);
      tavo_clock_sleep_ms(kRestartIdleMs);
      continue;
    }
    const time_t now = tavo_clock_now();
    if (!is_host_restart_time(now)) {
      tavo_clock_sleep_ms(kRestartCheckMs);
      continue;
    }
    TAVO_LOGI("host ready to restart and refresh next restart time .......\n");
    // An interval of 0 would name this very minute again and restart the
    // host in a loop: at least one day.
    const int days = product_get_restart_interval() > 0 ? product_get_restart_interval() : 1;
    // Example: an interval of 3 at 10:15 on 5 June stores month 6, day 8, hour 10, minute 15.
    restart_time_store(now + static_cast<time_t>(days) * 86400);
    publish_cbackup_restart_event();
    while (get_backup_status() == BACKUP_BUSY) tavo_clock_sleep_ms(kRestartCheckMs);
    tavo_reboot();
    // On a board the reboot does not return; elsewhere the next check waits
    // for the stored time again.
    tavo_clock_sleep_ms(kMinuteMs);
  }
  return nullptr;
}

int server_timer_app_restart() {
  pthread_t tid;
  return tavo_pthread_create_detach(&tid, nullptr, restart_timer_app_server_thread, nullptr,
                                    "restart_timer_app_server_thread") == 0
             ? 0
             : -1;
}

void record_host_run_time_pthread() {
  // One minute is counted per minute until calibration. Then the start is the current time minus
  // those minutes, e.g. 7 minutes gives 420 s earlier. The floor of 1 unblocks the restart thread
  // when the clock was already calibrated at the first check.
  while (product_get_time_calibration() != TAVO_TIME_CALIBRATED) {
    tavo_clock_sleep_ms(kMinuteMs);
    start_run_time_minutes.fetch_add(1);
  }
  int minutes = start_run_time_minutes.load();
  if (minutes < 1) minutes = 1;
  start_run_time_minutes = minutes;
  const time_t start = tavo_clock_now() - static_cast<time_t>(minutes) * 60;
  g_run_start = start;
  set_host_run_time(start, 1);
  const struct tm t = timer_local_time(start);
  TAVO_LOGI("host real start time is week%d- hour%d-minutes%d\n", t.tm_wday, t.tm_hour, t.tm_min);
  // Example: a start on Saturday (6) at 14:05 passes 0, 2 and 5.
  modify_timer_time((t.tm_wday + 1) % 7, t.tm_hour % 6, t.tm_min);
  refresh_cloud_backup_time(start, 0, 1, 0, 1);
}

// The restart thread is started first and waits for the running time. This thread then blocks in
// the record until calibration, so the host's status goes to the cloud only afterwards.
void* app_service(void*) {
  server_timer_app_restart();
  update_host_jsonstatus_timer_pthread();
  record_host_run_time_pthread();
  update_homeHost_mqtt_status();
  return nullptr;
}

}  // namespace

// Due timers are collected and updated under oper_lock. Commands, broadcasts and the list
// publication follow after release, in that order.
int timer_node_refresh(time_t now) {
  const struct tm t = timer_local_time(now);
  std::vector<due_run> runs;
  std::vector<std::string> informs;
  {
    timer_list_lock lock(&timer_app_list);
    // Each device's ordinary timers and the timers of every switch are checked.
    for (dev_timer_s* d = timer_app_list.dev_timer_list; d != nullptr; d = d->next) {
      for (timer_node_s* n = d->node; n != nullptr; n = n->next) {
        if (due_now(n, t)) visit_due(d->mac, n, now, runs, informs);
      }
      for (timer_multi_node_s* s = d->multi_node; s != nullptr; s = s->next) {
        for (timer_node_s* n = s->node; n != nullptr; n = n->next) {
          if (due_now(n, t)) visit_due(d->mac, n, now, runs, informs);
        }
      }
    }
  }
  // The commands go out with oper_lock released: the control path takes the
  // register's lock, which comes before it.
  for (const due_run& run : runs) timer_node_operate(run.mac.c_str(), run.cmd.c_str());
  for (const std::string& text : informs) {
    char* copy = strdup(text.c_str());
    TAVO_CHECK_MALLOC(copy, text.size() + 1);
    // The event loop owns the copy once it accepts it. On refusal it is freed here and that
    // broadcast is lost.
    if (tavo_event_loop_send(TAVO_EVENT_TIMER_BROADCAST, copy) != 0) free(copy);
  }
  // The list is republished only when a timer ran, because only then did next runs or enable flags
  // change.
  if (!runs.empty()) timer_post_list();
  return static_cast<int>(runs.size());
}

// No year is stored, so a stored time matches at most once per year.
bool is_host_restart_time(time_t now) {
  const struct tm t = timer_local_time(now);
  return t.tm_mon + 1 == product_get_restart_time("month") && t.tm_mday == product_get_restart_time("day") &&
         t.tm_hour == product_get_restart_time("hour") && t.tm_min == product_get_restart_time("minutes");
}

long host_run_minutes() {
  const time_t start = g_run_start.load();
  // After calibration the minutes come from the clock. Before it, they come from the counter.
  if (start != 0) return static_cast<long>((tavo_clock_now() - start) / 60);
  return start_run_time_minutes.load();
}

int server_timer_app() {
  // The list lock is prepared before the observer and the thread, both of which take oper_lock.
  timer_app_list_init();
  tavo_info_state_observe(TAVO_STATE_TIME_CALIBRATION, calibration_observer);
  pthread_t tid;
  // On failure the calibration observer stays registered.
  if (tavo_pthread_create_detach(&tid, nullptr, timer_app_server_thread, nullptr, "tavo_timer_app") != 0) {
    TAVO_LOGW("%s thread is fail!\n", "tavo_timer_app");
    return -1;
  }
  TAVO_LOGI("%s thread is success!\n", "tavo_timer_app");
  return 0;
}

int app_info_server() {
  pthread_t tid;
  return tavo_pthread_create_detach(&tid, nullptr, app_service, nullptr, "app_service") == 0 ? 0 : -1;
}
