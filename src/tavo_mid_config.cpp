#include "tavo_mid_config.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

std::mutex g_mid_config_mutex;
cJSON* g_mid_config = nullptr;
// Documents replaced by a later load. Callers keep the pointer from
// get_mid_config_json() while they walk it on their own threads, so a
// replaced document is kept rather than freed under them; loads come only at
// start and with plug-in packages, so this stays small.
std::vector<cjson_ptr> g_mid_config_retired;

// Reads and parses the file; false when it cannot be read. `doc` is null when
// the text is not JSON.
bool mid_config_read(cjson_ptr& doc) {
  std::string path = tavo_path("/data/domuso/data/mid_config.json");
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  bool ok = f != nullptr;
  if (ok) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    // A read error (a folder in the file's place, an I/O fault) is not an
    // empty document.
    ok = ferror(f) == 0;
    fclose(f);
  }
  if (!ok) {
    TAVO_LOGW("read is fail form %s\n", path.c_str());
    return false;
  }
  doc = tavo_json_parse(text.c_str());
  return true;
}

void mid_config_install(cjson_ptr doc) {
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  if (g_mid_config != nullptr) g_mid_config_retired.emplace_back(g_mid_config);
  g_mid_config = doc.release();
}

}  // namespace

int tavo_mid_config_init() {
  cjson_ptr doc;
  if (!mid_config_read(doc)) return -1;
  if (!doc) TAVO_LOGW("!!!!mid config parse to json failed!!!!\n");
  mid_config_install(std::move(doc));
  return 0;
}

int tavo_mid_config_update() {
  cjson_ptr doc;
  if (!mid_config_read(doc) || !doc) {
    TAVO_LOGW("mid configuration update failed\n");
    return -1;
  }
  mid_config_install(std::move(doc));
  TAVO_LOGI("mid configuration update successed\n");
  return 0;
}

cJSON* get_mid_config_json() {
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  return g_mid_config;
}

void tavo_mid_config_reset() {
  std::lock_guard<std::mutex> lock(g_mid_config_mutex);
  cJSON_Delete(g_mid_config);
  g_mid_config = nullptr;
  g_mid_config_retired.clear();
}
