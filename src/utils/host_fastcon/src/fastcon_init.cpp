// The lighting subsystem's start (see fastcon_init.h): the hooks that join
// the link to the tables above it, the main thread that opens the module's
// port, and the threads that only run once it is open.
#include "utils/host_fastcon/src/fastcon_init.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/tavo_thread.h"
#include "common/tavo_timer.h"
#include "platform/tavo_uart.h"
#include "tavo_info.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"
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

// Device-table refreshes armed by the register, the status query cycle
// (joins here with the status polling), then the rings.
void* fastcon_handle_cb(void*) {
  at_type_msg_add_queue();
  while (g_link_threads.pause(kPassMs)) {
    if (utimer_take_expired(tm_1s.Sublist_Refresh_Time)) fastcon_refresh_sublist();
    if (utimer_take_expired(tm_1s.Sublist_Single_Refresh_Time)) fastcon_single_refresh_sublist();
    fastcon_msg_queue_check();
  }
  return nullptr;
}

// The 1 s timers' actions belong to the status polling, which joins here;
// the thread keeps its place and pace meanwhile.
void* fastcon_check_cb(void*) {
  while (g_link_threads.pause(kPassMs)) {
  }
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
  // The status-publish list is initialised here once the status polling exists.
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
  if (g_link_threads.claim()) {
    if (tavo_timer_create("fastcon_time", fastcon_timer_cb, 100, nullptr, 1) < 0) {
      tavo_log_write(true, "[%s]create failed\n\r", "fastcon_time");
    }
    start_link_thread(fastcon_handle_cb, "fastcon_handle");
    start_link_thread(fastcon_recv_cb, "fastcon_recv", &g_link_threads);
    start_link_thread(fastcon_check_cb, "fastcon_check");
    start_link_thread(fastcon_log_cb, "fastcon_log", &g_link_threads);
  }
  // The local-bus messages of the lighting handlers are served here once
  // they exist.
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
  fastcon_table_hooks_set({key_init, nullptr});
  fastcon_link_hooks_set(fastcon_link_hooks_t{});
  if (g_main_threads.start(fastcon_main, "fastcon_main") != 0) {
    tavo_log_write(true, "[%s]create failed\n\r", "fastcon_main");
    g_main_threads.reset();
    return -1;
  }
  return 0;
}

void fastcon_reset() {
  g_main_threads.stop();
  g_link_threads.stop();
  int id = tavo_timer_find("fastcon_time");
  if (id >= 0) tavo_timer_delete(&id);
  if (fastcon_uart_fd >= 0) close(fastcon_uart_fd);
  fastcon_uart_fd = -1;
  fastcon_main_reset();
  g_main_threads.reset();
  g_link_threads.reset();
}
