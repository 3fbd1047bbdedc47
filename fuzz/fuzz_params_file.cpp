// The parameter file and its copies as a start and a save find them on the
// board: the input is cut at 0xff bytes into the parameter file, the ten
// numbered copies and the copy outside the data partition (a missing piece is
// a missing file). The start check must leave a valid parameter file whenever
// one of them was valid; loads of every kind must stay inside the caller's
// buffer; a save that succeeds must leave a valid file of at most 2048 bytes
// holding the saved value, and the copies equal to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"

namespace {

std::string g_root;

std::string rooted(const std::string& board_path) { return g_root + board_path; }

void put(const std::string& path, const std::string* text) {
  unlink(path.c_str());
  if (text == nullptr) return;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  fwrite(text->data(), 1, text->size(), f);
  fclose(f);
}

std::string get(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

bool valid(const std::string& path) { return configure_file_json_type_verify(path.c_str()) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  // Every save flushes eleven files: a memory file system keeps that cheap.
  char shm[] = "/dev/shm/fuzz_params_XXXXXX";
  char tmp[] = "/tmp/fuzz_params_XXXXXX";
  char* tmpl = mkdtemp(shm) != nullptr ? shm : tmp;
  if (tmpl == tmp && mkdtemp(tmp) == nullptr) abort();
  g_root = tmpl;
  atexit([] { tavo_run({"rm", "-rf", g_root}); });
  setenv("TAVO_ROOT", g_root.c_str(), 1);
  tavo_board_init();
  for (const char* d : {"/data", "/data/domuso", "/data/domuso/data", "/usr", "/usr/local", "/usr/local/etc"}) {
    mkdir((g_root + d).c_str(), 0755);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff) pieces.emplace_back();
    else pieces.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<std::string> files = {rooted(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME)};
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) {
    files.push_back(rooted(TAVO_DATA_DIR TAVO_PARAMS_BK_PREFIX "_") + std::to_string(i));
  }
  files.push_back(rooted(TAVO_PARAMS_ETC_DIR TAVO_PARAMS_ETC_NAME));
  bool any_valid = false;
  for (size_t i = 0; i < files.size(); ++i) {
    put(files[i], i < pieces.size() ? &pieces[i] : nullptr);
    any_valid = any_valid || (i < pieces.size() && valid(files[i]));
  }

  tavo_params_config_file_comfirm();
  if (any_valid && !valid(files[0])) __builtin_trap();

  const char* keys[] = {"randomkey", "homeId", "disport", "list", "t", "ts", ""};
  for (const char* key : keys) {
    for (int width : {1, 2, 4, 3}) {
      unsigned char number[8];
      memset(number, 0xa5, sizeof number);
      tavo_info_load(key, number, width, TYPE_NUMBER);
      for (int b = width; b < 8; ++b) {
        if (number[b] != 0xa5) __builtin_trap();
      }
    }
    char text[18];
    memset(text, 0xa5, sizeof text);
    if (tavo_info_load(key, text, 17, TYPE_STRING) == 0 && strnlen(text, 17) == 17) __builtin_trap();
    if (static_cast<unsigned char>(text[17]) != 0xa5) __builtin_trap();
    char array[65];
    memset(array, 0xa5, sizeof array);
    if (tavo_info_load(key, array, 64, TYPE_ARRAY) == 0 && (strnlen(array, 64) == 64 || array[0] != '[')) {
      __builtin_trap();
    }
    if (static_cast<unsigned char>(array[64]) != 0xa5) __builtin_trap();
  }

  const int32_t id = static_cast<int32_t>(size);
  if (tavo_info_save("homeId", &id, sizeof id, TYPE_NUMBER) == 0) {
    const std::string saved = get(files[0]);
    if (saved.size() > TAVO_PARAMS_MAX_SIZE || !valid(files[0])) __builtin_trap();
    cjson_ptr doc = tavo_json_parse(saved.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), "homeId");
    if (!cJSON_IsNumber(item) || item->valuedouble != id) __builtin_trap();
    for (size_t i = 1; i < files.size(); ++i) {
      if (get(files[i]) != saved) __builtin_trap();
    }
  }
  return 0;
}
