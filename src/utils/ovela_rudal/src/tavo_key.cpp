// The configuration key: the debounced state machine, the gestures and the
// factory reset, and the two threads that feed them.
//
// Threads: the capture thread writes the entry's level (atomically) and wakes
// the monitor; the monitor thread alone runs the state machine and the
// handler, so the other fields of the entry need no lock. The monitor sleeps
// on g_wake_mutex/g_wake_cv (a leaf lock) while the key is released and no
// burst is open: its ticks would change nothing then.
#include "utils/ovela_rudal/src/tavo_key.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_leds.h"
#include "utils/ovela_rudal/src/tavo_log.h"

std::atomic<int> flag_test_node{0};

namespace {

// The one entry both threads share; key_entry hands out its address.
key_class_t g_key;
// While nonzero, configuration_key_handler returns at once, so the state machine keeps counting
// but no gesture acts.
std::atomic<int> g_control_lock{0};
// While either ready flag is nonzero, ready_flags keeps an idle burst from expiring and skips the
// short-press acknowledgement; burst_closed lets an armed backup win over any press count.
std::atomic<int> g_ready_backup{0};
std::atomic<int> g_ready_restore{0};
// While set, a KEY_RELEASE skips the failure acknowledgement; that same release then clears it.
std::atomic<int> g_wait_release{0};
// Null sends the reset broadcast to at_scene_ctrl_msg_add_queue; key_scene_broadcast_set_hook
// replaces that.
std::atomic<int (*)(int)> g_broadcast_hook{nullptr};

std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;

constexpr const char* kOperLog = "/data/domuso/data/system_oper.log";

// Only the level goes through atomic_ref, because it is the one field the capture thread writes.
std::atomic_ref<key_eleLevel_t> level_of(key_class_t* key) { return std::atomic_ref<key_eleLevel_t>(key->eleLevel); }

// Overwrites the whole entry, so it must run before either thread starts; fp and check_cmd stay
// zeroed.
void entry_init() {
  g_key = {};
  snprintf(g_key.keyname, sizeof g_key.keyname, "%s", TAVO_KEY_NAME);
  g_key.state = KEY_IDLE;
  snprintf(g_key.keyvalue_path, sizeof g_key.keyvalue_path, "%s", TAVO_KEY_INPUT_PATH);
  g_key.key_handle_func = configuration_key_handler;
  g_key.eleLevel = KEY_LEVEL_LOW;
  g_key.code = TAVO_KEY_CODE;
}

bool ready_flags() { return g_ready_backup.load() != 0 || g_ready_restore.load() != 0; }
bool test_node() { return flag_test_node.load() == TAVO_KEY_TEST_NODE_RUNNING; }

void record_oper(const char* record) {
  const std::string path = tavo_path(kOperLog);
  tavo_record_log(path.c_str(), record, strlen(record));
}

int scene_broadcast(int scene) {
  if (auto hook = g_broadcast_hook.load()) return hook(scene);
  return at_scene_ctrl_msg_add_queue(scene);
}

// A hold past 10 s: the reset runs while the key is still held; the reboot
// follows 7 s after it is let go.
void hold_reset(key_class_t* key) {
  g_wait_release = 1;
  // This runs on the monitor thread, which stays blocked through the release wait and the sleeps,
  // so no state step runs meanwhile; the capture thread still updates the level that the wait
  // polls.
  factory_reset();
  record_oper("reset");
  while (key_get_value(key) == 0) tavo_sleep(1);
  TAVO_LOGW("======reset done,will reboot after 5s =======\n");
  tavo_sleep(7);
  even_reset_done();
  tavo_reboot();
}

// The handler calls this when an idle burst reaches 200 ticks. The branches are tried in order. An
// armed backup wins over any count. Fewer than 5 presses drop the flags. 5 to 17 presses open
// pairing, so 7 presses publish "/key" matching. 18 or more reset and reboot only when the test
// config file exists; otherwise nothing happens here, and reflush clears the count one tick later.
void burst_closed(key_class_t* key) {
  const int count = key->touch_continue_count;
  if (g_ready_backup.load() != 0) {
    TAVO_MLOG(LOGLEVEL_KEY, "enter_backup_state....\n");
    enter_backup_state();
    g_ready_backup = 0;
    key->touch_continue_count = 0;
  } else if (count < TAVO_KEY_PAIR_MIN) {
    g_ready_backup = 0;
    g_ready_restore = 0;
  } else if (count <= TAVO_KEY_PAIR_MAX) {
    key->touch_continue_count = 0;
    TAVO_LOGI("--------enter matching -------------\n");
    enter_pair_net_state();
  } else if (count >= TAVO_KEY_BROADCAST_MIN && access(tavo_path(TAVO_KEY_TEST_CONFIG).c_str(), F_OK) == 0) {
    key->touch_continue_count = 0;
    TAVO_LOGI("--------enter reset broadcast -------------\n");
    scene_broadcast(TAVO_KEY_BROADCAST_SCENE);
    tavo_sleep(3);
    factory_reset();
    record_oper("reset Broadcast");
    tavo_sleep(1);
    tavo_reboot();
  }
}

int publish(const char* topic, const char* col, const char* dat) { return tavo_panel_publish(topic, col, dat); }

// Passes each record to key_capture_event until a read fails; the level then keeps its last value.
// If the device does not open, the level stays low and the monitor sleeps for good.
void* key_event_capture_task(void*) {
  pthread_setname_np(pthread_self(), "key_capture");
  key_class_t* key = &g_key;
  const int fd = tavo_input_open(key->keyvalue_path);
  if (fd < 0) {
    TAVO_LOGW("!!!!!!!!!! Failed to open key event file !!!!!!!!\n");
    return nullptr;
  }
  for (;;) {
    tavo_input_event_t event{};
    if (tavo_input_read(fd, &event) != 1) {
      TAVO_LOGW("Failed to read\n");
      break;
    }
    key_capture_event(key, &event);
  }
  close(fd);
  return nullptr;
}

// Each pass runs one state step and then the handler, so the handler sees the state just entered.
// With the key idle and no burst open, it waits for a press instead of ticking. The predicate
// reads the level under g_wake_mutex, which key_capture_event also holds while it stores.
void* key_monitor(void*) {
  pthread_setname_np(pthread_self(), "key_monitor");
  key_class_t* key = &g_key;
  for (;;) {
    key_value_reflush(key);
    key->key_handle_func(key);
    if (key->state == KEY_IDLE && key->touch_continue_count == 0) {
      std::unique_lock<std::mutex> lock(g_wake_mutex);
      g_wake_cv.wait(lock, [key] { return key_get_value(key) == 0; });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(TAVO_KEY_TICK_MS));
    }
  }
  return nullptr;
}

void* key_init(void*) {
  pthread_t tid;
  tavo_pthread_create_detach(&tid, nullptr, key_event_capture_task, nullptr, "key_event_capture_task");
  tavo_pthread_create_detach(&tid, nullptr, key_monitor, nullptr, "key_monitor");
  return nullptr;
}

void* key_sub_event_thread(void*) {
  static const char* const kTopics[] = {"/host"};
  local_sub_topic_3("key_server", kTopics, 1, mqttevent_cb_handler);
  return nullptr;
}

}  // namespace

// ---- the entry -------------------------------------------------------------------

key_class_t* key_entry() { return &g_key; }

// Also clears every flag, so a test starts with no lock, nothing armed and no test node.
void key_reset() {
  entry_init();
  g_control_lock = 0;
  g_ready_backup = 0;
  g_ready_restore = 0;
  g_wait_release = 0;
  flag_test_node = 0;
}

// Any nonzero value counts as pressed.
void key_capture_event(key_class_t* key, const tavo_input_event_t* event) {
  if (key == nullptr || event == nullptr) return;
  if (event->type != TAVO_INPUT_EV_KEY || event->code != key->code) return;
  {
    // Under the wake lock, so the monitor cannot miss the change between
    // its check and its wait.
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    level_of(key).store(event->value != 0 ? KEY_LEVEL_HIGH : KEY_LEVEL_LOW);
  }
  g_wake_cv.notify_one();
}

int key_get_value(key_class_t* key) { return level_of(key).load() == KEY_LEVEL_LOW ? 1 : 0; }

void key_control_lock_set(int on) { g_control_lock = on != 0 ? 1 : 0; }
int key_control_lock_get() { return g_control_lock.load(); }

void key_scene_broadcast_set_hook(int (*hook)(int scene)) { g_broadcast_hook = hook; }

// ---- the state machine -------------------------------------------------------------

void key_value_reflush(key_class_t* key) {
  // READY_PRESS needs state_keep_times to climb 0..5 with the key held and moves to PRESS on the
  // next tick: six pressed ticks. A released tick there returns to IDLE uncounted. A press counts
  // only after two released ticks (READY_RELEASE, then RELEASE).
  const bool released = key_get_value(key) == 1;
  switch (key->state) {
    case KEY_IDLE:
      if (!released) {
        key->state = KEY_READY_PRESS;
        key->state_keep_times = 0;
        break;
      }
      ++key->state_keep_times;
      // The +1 makes this expiry land one tick after the handler's burst_closed at 200.
      if (key->touch_continue_count >= 1 && key->state_keep_times >= TAVO_KEY_BURST_END_TICKS + 1 &&
          !ready_flags()) {
        key->touch_continue_count = 0;
      }
      break;
    case KEY_READY_PRESS:
      if (released) {
        key->state = KEY_IDLE;
        key->state_keep_times = 0;
      } else if (key->state_keep_times < TAVO_KEY_DEBOUNCE_TICKS) {
        ++key->state_keep_times;
      } else {
        key->state = KEY_PRESS;
        key->state_keep_times = 0;
      }
      break;
    case KEY_PRESS:
      // The hold count is not reset here, so a bounce through READY_RELEASE continues the same
      // hold.
      if (released) key->state = KEY_READY_RELEASE;
      else ++key->state_keep_times;
      break;
    case KEY_READY_RELEASE:
      if (released) {
        key->state = KEY_RELEASE;
        key->state_keep_times = 0;
        ++key->touch_continue_count;
      } else {
        key->state = KEY_PRESS;
        ++key->state_keep_times;
      }
      break;
    case KEY_RELEASE:
      if (released) TAVO_MLOG(LOGLEVEL_KEY, "touch one times!\n");
      // RELEASE lasts one tick whatever the level, so the handler sees it exactly once.
      key->state = KEY_IDLE;
      break;
  }
}

void configuration_key_handler(key_class_t* key) {
  if (key == nullptr || g_control_lock.load() != 0) return;
  switch (key->state) {
    case KEY_PRESS:
      if (test_node()) event_led_callback(EVENT_RESET_LED_ON, LED_SYS);
      else if (key->state_keep_times > TAVO_KEY_RESET_TICKS) hold_reset(key);
      break;
    case KEY_RELEASE:
      if (test_node()) {
        event_led_callback(EVENT_RESET_LED_DOWN, LED_SYS);
        break;
      }
      // A short press acknowledges a failed backup or restore shown on the LED.
      if (!ready_flags() && g_wait_release.load() == 0 &&
          (led_events_get(LED_SYS, HOST_RESTORE_FAIL) >= 0 || led_events_get(LED_SYS, HOST_BACKUP_FAIL) >= 0)) {
        host_backup_fail_interrupt_api();
        host_restore_fail_interrupt_api();
        // Clearing the count keeps the acknowledging press out of any burst.
        key->touch_continue_count = 0;
      }
      g_wait_release = 0;
      break;
    case KEY_IDLE:
      // More than 199 idle ticks, that is at 200; while the test node runs, bursts do nothing.
      if (!test_node() && key->touch_continue_count > 0 && key->state_keep_times > TAVO_KEY_BURST_END_TICKS - 1) {
        burst_closed(key);
      }
      break;
    default: break;
  }
}

// ---- the reset -----------------------------------------------------------------------

void factory_reset() {
  // Announces the reset and queues the reset LED state, then waits 5 s before deleting anything.
  if (even_enter_reset() == 0) TAVO_LOGI("key event publish success\n");
  else TAVO_LOGW("key event publish failure\n");
  host_led_reset_api();
  TAVO_LOGW("the Home Host is ready to factory reset!!!!!!!!!!!!!!\n");
  TAVO_LOGW("delay 3 seconds,waiting to sync.....\n");
  tavo_sleep(5);
  struct {
    const char* dir;
    const char* pattern;  // ours, left unquoted so that it globs
  } const removals[] = {
      {"/data/domuso/", "*.db"},
      {"/data/domuso/data/database/", "fastcon_*.db"},
      {"/data/domuso/", "deviceStatus"},
      {"/data/domuso/", "sqlite*.*"},
  };
  for (const auto& r : removals) {
    // The quoted directory must end in a slash. The pattern is appended unquoted so the shell
    // expands it. Errors are discarded, so a missing file goes unreported.
    tavo_system("rm -r " + tavo_shell_quote(tavo_path(r.dir)) + r.pattern + " 2>/dev/null");
  }
  tavo_info_clear();
  // The next start opens pairing by itself once it shows the host unpaired.
  led_auto_pair_mark();
}

// ---- the gestures on the bus ------------------------------------------------------------

int enter_pair_net_state() { return publish("/key", "key", "matching"); }
int enter_restore_state() { return publish("/key", "key", "sdRestore"); }
int enter_backup_state() { return publish("/key", "key", "backup"); }
int even_enter_reset() { return publish("/key", "key", "reset"); }
int exit_backup_state() { return publish("/host", "backup", "interrupt"); }
int exit_restore_state() { return publish("/host", "restore", "interrupt"); }
int even_reset_done() { return publish("/host", "reset", "done"); }

// ---- start ----------------------------------------------------------------------------------

int server_key() {
  // Resets the entry before any thread exists. Returns -1 if a thread fails to start, even though
  // key_init may already be running.
  key_reset();
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, nullptr, key_init, nullptr, "key_init") != 0) return -1;
  if (tavo_pthread_create_detach(&tid, nullptr, key_sub_event_thread, nullptr, "env_backup_subscribe") != 0) return -1;
  return 0;
}
