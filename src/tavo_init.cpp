#include "tavo_init.h"

#include <cstdio>
#include <unistd.h>

#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_sys.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "utils/ovela_rudal/src/tavo_log.h"

pthread_t timertid;

void tavo_banner_print() {
  printf("\n\n");
  printf("  ########    ###    ##     ##  #######  \n");
  printf("     ##      ## ##   ##     ## ##     ## \n");
  printf("     ##     ##   ##  ##     ## ##     ## \n");
  printf("     ##    ##     ## ##     ## ##     ## \n");
  printf("     ##    #########  ##   ##  ##     ## \n");
  printf("     ##    ##     ##   ## ##   ##     ## \n");
  printf("     ##    ##     ##    ###     #######  \n");
  printf("                                         \n");
  printf("        home control host  tavo_hc       \n");
  printf("----------------------%s---------------------\n\n", TAVO_IMAGE_NAME);
}

void* tavo_basictimer_create(void* /*arg*/) {
  if (tavo_timer_create("second_timer", [](void*) { tavo_time_refresh(); }, 1000, nullptr, 1) < 0) {
    // Normally already there from the timer module's start.
  }
  tavo_timer_create("wdt_timer", tavo_soft_wdt_feed, 10000, nullptr, 1);
  for (;;) sleep(100);
  return nullptr;
}

int tavo_init() { return 0; }

int tavo_main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  tavo_board_init();
  tavo_banner_print();
  tavo_log_level_set(TAVO_LOG_INFO);
  tavo_timer_init();
  tavo_queue_init();
  tavo_init();
  if (pthread_create(&timertid, nullptr, tavo_basictimer_create, nullptr) != 0) {
    TAVO_LOGW("create tavo_basictimer_create thread failed!!!\n\n");
    return 0;
  }
  TAVO_LOGI("create tavo_basictimer_create thread success!!!\n");
  pthread_join(timertid, nullptr);
  return 0;
}
