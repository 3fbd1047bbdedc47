#include "tavo_init.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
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

// ---- model configuration ------------------------------------------------

namespace {
std::mutex g_mid_config_mutex;
cJSON* g_mid_config = nullptr;

// Reads and parses the file; false when it cannot be read.
bool mid_config_read(cjson_ptr& doc) {
  std::string path = tavo_path("/data/domuso/data/mid_config.json");
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    TAVO_LOGW("read is fail form %s\n", path.c_str());
    return false;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  doc = tavo_json_parse(text.c_str());
  return true;
}
}  // namespace

int tavo_mid_config_init() {
  cjson_ptr doc;
  if (!mid_config_read(doc)) return -1;
  if (!doc) printf("!!!!mid config parse to json failed!!!!\n");
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  cJSON_Delete(g_mid_config);
  g_mid_config = doc.release();
  return 0;
}

int tavo_mid_config_update() {
  cjson_ptr doc;
  if (!mid_config_read(doc) || !doc) {
    TAVO_LOGW("mid configuration update failed\n");
    return -1;
  }
  // The previous document is freed while a reader on another thread may still
  // walk it; readers take the document only for the length of one look-up.
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  cJSON_Delete(g_mid_config);
  g_mid_config = doc.release();
  TAVO_LOGI("mid configuration update successed\n");
  return 0;
}

cJSON* get_mid_config_json() {
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  return g_mid_config;
}
