// The lighting subsystem's start (see fastcon_init.h): the hooks that join
// the link to the tables above it, the main thread that opens the module's
// port, and the threads that only run once it is open.
#include "utils/host_fastcon/src/fastcon_init.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/tavo_thread.h"
#include "common/tavo_timer.h"
#include "platform/tavo_uart.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_internal.h"
#include "utils/host_fastcon/src/fastcon_table.h"

namespace {

// The threads that serve the open port; the main thread is in its own
// group so that a failed open leaves this one empty.
tavo_thread_group g_main_threads;
tavo_thread_group g_link_threads;
constexpr int kPassMs = 10;

void key_init(const uint8_t key[4]) {
  memcpy(fa_key, key, sizeof fa_key);
  fastcon_variable_init(fa_key, 0);
}

// Device-table refreshes armed by the register, one step of the status
// query cycle, then the rings.
void* fastcon_handle_cb(void*) {
  at_type_msg_add_queue();
  while (g_link_threads.pause(kPassMs)) {
    if (utimer_take_expired(tm_1s.Sublist_Refresh_Time)) fastcon_refresh_sublist();
    if (utimer_take_expired(tm_1s.Sublist_Single_Refresh_Time)) fastcon_single_refresh_sublist();
    fastcon_status_query_cycle_check();
    fastcon_msg_queue_check();
  }
  return nullptr;
}

// The actions of the expired 1 s timers.
void* fastcon_check_cb(void*) {
  while (g_link_threads.pause(kPassMs)) timer_1s_handle();
  return nullptr;
}

// A lighting device joined or left the register: the table follows it.
// Called with the register locked: only arms the refresh.
void register_changed(tavo_register_change_t change, const tavo_subdev_list_t* entry, const char*) {
  if (entry == nullptr || entry->dev_type != DEV_TYPE_FASTCON) return;
  if (change == TAVO_REGISTER_ADDED || change == TAVO_REGISTER_REMOVED) fastcon_all_refresh_list();
}

void* fastcon_sub_cb(void* arg) {
  *static_cast<int*>(arg) = fastcon_event_subscribe();
  return nullptr;
}

void start_link_thread(void* (*body)(void*), const char* name, void* arg = nullptr) {
  if (g_link_threads.start(body, name, arg) != 0) tavo_log_write(true, "[%s]create failed\n\r", name);
}

}  // namespace

void* fastcon_main(void*) {
  snprintf(host_mac, sizeof host_mac, "%s", product_get_host_mac_str());
  snprintf(home_mac, sizeof home_mac, "%s", product_get_mac_str());
  fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
  fastcon_scene_info_sql_table_create(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE);
  fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE);
  fastcon_delete_sql_table_create(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE);
  const int fd = uart_open(FASTCON_UART_PATH, FASTCON_UART_SPEED, 8, 1, 'N');
  if (fd < 0) {
    TAVO_LOGW("[FASTCON]%s open failed, the lighting module link stays down\n", FASTCON_UART_PATH);
    return nullptr;
  }
  fastcon_uart_fd = fd;
  tavo_fastcon_mutex_init();
  // Both device-table refreshes run once 5 s after start, so the table
  // follows the register (and the mesh key is set) before anything asks.
  tm_1s.Sublist_Refresh_Time = UTIMER_ARM(5);
  tm_1s.Sublist_Single_Refresh_Time = UTIMER_ARM(5);
  tm_1s.Offline_Query_Time = UTIMER_ARM(FASTCON_OFFLINE_PERIOD_S);
  if (g_link_threads.claim()) {
    if (tavo_timer_create("fastcon_time", fastcon_timer_cb, 100, nullptr, 1) < 0) {
      tavo_log_write(true, "[%s]create failed\n\r", "fastcon_time");
    }
    start_link_thread(fastcon_handle_cb, "fastcon_handle");
    start_link_thread(fastcon_recv_cb, "fastcon_recv", &g_link_threads);
    start_link_thread(fastcon_check_cb, "fastcon_check");
    start_link_thread(fastcon_log_cb, "fastcon_log", &g_link_threads);
  }
  // The bus messages for the handlers, one at a time: at once after one,
  // every 100 ms while none waits.
  fastcon_event_serving(true);
  bool served = false;
  while (g_main_threads.pause(served ? 1 : 100)) served = fastcon_event_serve_one();
  return nullptr;
}

int fastcon_all_refresh_list() {
  tm_1s.Sublist_Refresh_Time = UTIMER_ARM(2);
  return 0;
}

int fastcon_refresh_list() {
  tm_1s.Sublist_Single_Refresh_Time = UTIMER_ARM(2);
  return 0;
}

int fastcon_thread_main_init() {
  if (!g_main_threads.claim()) return 0;
  fastcon_table_hooks_set({key_init, fastcon_polling_refreshed});
  fastcon_link_hooks_t hooks{};
  hooks.bigscene_sent = fastcon_bigscene_sent;
  hooks.retry_queue_empty = fastcon_retry_queue_empty;
  hooks.scene_unconfirmed = fastcon_scene_unconfirmed;
  fastcon_link_hooks_set(hooks);
  fastcon_recv_handler_set("AT+MDATA", at_mdata_msg_recv);
  fastcon_recv_handler_set("AT+PAIRSUCC", at_pairsucc_msg_recv);
  fastcon_recv_handler_set("AT+SCENE", at_scene_msg_recv);
  product_register_observer_add(register_changed);
  if (g_main_threads.start(fastcon_main, "fastcon_main") != 0) {
    tavo_log_write(true, "[%s]create failed\n\r", "fastcon_main");
    g_main_threads.reset();
    return -1;
  }
  // The start sequence goes on once the handlers' topics are subscribed.
  int subscribed = -1;
  pthread_t tid;
  if (pthread_create(&tid, nullptr, fastcon_sub_cb, &subscribed) != 0) {
    tavo_log_write(true, "[%s]create failed\n\r", "fastcon_sub");
    return -1;
  }
  pthread_join(tid, nullptr);
  return subscribed;
}

void fastcon_reset() {
  fastcon_event_serving(false);
  product_register_observer_remove(register_changed);
  g_main_threads.stop();
  g_link_threads.stop();
  int id = tavo_timer_find("fastcon_time");
  if (id >= 0) tavo_timer_delete(&id);
  if (fastcon_uart_fd >= 0) close(fastcon_uart_fd);
  fastcon_uart_fd = -1;
  fastcon_main_reset();
  fastcon_polling_reset();
  g_main_threads.reset();
  g_link_threads.reset();
}
