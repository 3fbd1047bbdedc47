#include "tavo_info.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_flash.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_info_internal.h"

std::mutex tavo_info_params_mutex;

void tavo_info_dir_make(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) tavo_run({"mkdir", "-p", path});
}

namespace {

std::string params_path() { return tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME); }

std::string params_bk_path(int index) {
  return tavo_path(TAVO_DATA_DIR) + TAVO_PARAMS_BK_PREFIX + "_" + std::to_string(index);
}

std::string params_etc_path() { return tavo_path(TAVO_PARAMS_ETC_DIR TAVO_PARAMS_ETC_NAME); }

// One JSON object, or null.
cjson_ptr json_object_parse(const std::string& text) {
  cjson_ptr doc = tavo_json_parse(text.c_str());
  if (doc && !cJSON_IsObject(doc.get())) doc.reset();
  return doc;
}

// Writes one of the parameter files in one step. They hold the secrets, so
// they (and the temporary file each write goes through) are readable by the
// owner only. Something else in the file's place (a folder) is no parameter
// file: it is removed so the file can be written again.
int params_write(const std::string& path, const void* data, std::size_t len) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    TAVO_LOGW("%s is not a file, removed\n", path.c_str());
    tavo_run({"rm", "-rf", path});
  }
  return tavo_file_write_atomic(path, data, len, 0600);
}

// Replaces `dst` by the content of `src` in one step; the log keeps the
// command the copy stands for.
int params_copy(const std::string& src, const std::string& dst) {
  TAVO_LOGI("cp  %s %s\n", src.c_str(), dst.c_str());
  std::string text;
  if (!tavo_file_text_read(src, text) || text.empty()) return -1;
  return params_write(dst, text.data(), text.size());
}

// Writes the parameter text to the ten copies and to the copy outside the
// data partition. Each copy is flushed by its own atomic write, so no global
// sync is needed afterwards.
int params_backup_write(const std::string& text) {
  const std::string src = params_path();
  int rc = 0;
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) {
    std::string dst = params_bk_path(i);
    TAVO_LOGI("cp %s %s\n", src.c_str(), dst.c_str());
    if (params_write(dst, text.data(), text.size()) != 0) {
      TAVO_LOGW("%s open fail!\n", dst.c_str());
      rc = -1;
    }
  }
  tavo_info_dir_make(tavo_path(TAVO_PARAMS_ETC_DIR));
  std::string etc = params_etc_path();
  TAVO_LOGI("cp %s %s\n", src.c_str(), etc.c_str());
  if (params_write(etc, text.data(), text.size()) != 0) {
    TAVO_LOGW("%s open fail!\n", etc.c_str());
    rc = -1;
  }
  return rc;
}

// The JSON item a save stores, from the caller's value.
cjson_ptr param_item_make(const char* key, const void* value, int size, param_type_t kind) {
  switch (kind) {
    case TYPE_STRING: {
      const char* text = static_cast<const char*>(value);
      std::size_t len = size > 0 ? strnlen(text, static_cast<std::size_t>(size)) : strlen(text);
      return cjson_ptr(cJSON_CreateString(std::string(text, len).c_str()));
    }
    case TYPE_NUMBER: {
      double number;
      if (size == 1) number = *static_cast<const uint8_t*>(value);
      else if (size == 2) number = *static_cast<const uint16_t*>(value);
      else if (size == 4) number = *static_cast<const int32_t*>(value);
      else {
        TAVO_LOGW("%s key save is fail! number width %d\n", key, size);
        return nullptr;
      }
      return cjson_ptr(cJSON_CreateNumber(number));
    }
    case TYPE_ARRAY: {
      cjson_ptr item = tavo_json_parse(static_cast<const char*>(value));
      if (!item || !cJSON_IsArray(item.get())) {
        TAVO_LOGW("%s key save is fail! not a JSON array\n", key);
        return nullptr;
      }
      return item;
    }
  }
  return nullptr;
}

int params_save_locked(const char* key, cjson_ptr item) {
  const std::string path = params_path();
  cjson_ptr doc;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string text;
    // An unreadable file (a folder in its place) is damaged like any other.
    if (!tavo_file_text_read(path, text)) {
      TAVO_LOGW("%s key read is fail form %s\n", key, path.c_str());
      text.clear();
    }
    if (!text.empty()) {
      TAVO_LOGI("read file text:%s\n", text.c_str());
      doc = json_object_parse(text);
      if (doc) break;
    }
    // An empty, missing or damaged file: take the newest good copy before
    // adding the key, so one save never throws the other parameters away.
    TAVO_LOGW("Non-legitimate file, possibly corrupted or first-time use\n");
    char bk[512];
    if (attempt > 0 || get_backup_right_file_name(bk, sizeof bk) != 0) break;
    if (params_copy(bk, path) != 0) break;
  }
  if (!doc) {
    TAVO_LOGW("first-time use the parameter file\n");
    doc.reset(cJSON_CreateObject());
    TAVO_CHECK_MALLOC(doc.get(), sizeof(cJSON));
    cJSON_AddStringToObject(doc.get(), "t", "params");
  }

  // Always replaced: cJSON's number comparison calls an overflowed value
  // (1e30000, read as infinity) equal to any number, and the file is written
  // either way.
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), key) == nullptr) {
    cJSON_AddItemToObject(doc.get(), key, item.release());
  } else {
    cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), key, item.release());
  }
  cJSON* ts = cJSON_CreateNumber(static_cast<double>(tavo_clock_now()));
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "ts") != nullptr) cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), "ts", ts);
  else cJSON_AddItemToObject(doc.get(), "ts", ts);

  cjson_text_ptr out(cJSON_Print(doc.get()));
  TAVO_CHECK_MALLOC(out.get(), 0);
  std::size_t len = strlen(out.get());
  // Readers take the file in one 2048-byte read: a larger file would reach
  // them cut in the middle and look damaged. Keep the previous file instead.
  if (len > TAVO_PARAMS_MAX_SIZE) {
    TAVO_LOGW("%s key save is fail! the file would take %zu bytes, more than %d\n", key, len, TAVO_PARAMS_MAX_SIZE);
    return -1;
  }
  TAVO_LOGI("%s file write content:%s\n", path.c_str(), out.get());
  if (params_write(path, out.get(), len) != 0) {
    TAVO_LOGW("%s open fail!\n", path.c_str());
    TAVO_LOGW("%s key save is fail!\n", key);
    return -1;
  }
  params_backup_write(std::string(out.get(), len));
  return 0;
}
}  // namespace

// ---- the parameter file ----------------------------------------------------

int tavo_info_save(const char* key, const void* value, int size, param_type_t kind) {
  if (key == nullptr || value == nullptr) {
    TAVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  cjson_ptr item = param_item_make(key, value, size, kind);
  if (!item) return -1;
  std::lock_guard<std::mutex> lock(tavo_info_params_mutex);
  return params_save_locked(key, std::move(item));
}

int tavo_info_load(const char* key, void* value, int size, param_type_t kind) {
  if (key == nullptr || value == nullptr) {
    TAVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  const std::string path = params_path();
  std::string text;
  if (!tavo_file_text_read(path, text) || text.empty()) {
    TAVO_LOGW("%s key read is fail from %s\n", key, path.c_str());
    return -1;
  }
  cjson_ptr doc = json_object_parse(text);
  if (!doc) {
    TAVO_LOGW("the tavo_config file haven't json data:%s\n", text.c_str());
    return -1;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
  if (item == nullptr) {
    TAVO_LOGW("%s key is not exist in %s\n", key, path.c_str());
    return -1;
  }
  switch (kind) {
    case TYPE_STRING: {
      if (!cJSON_IsString(item) || size <= 0) break;
      std::size_t n = strnlen(item->valuestring, static_cast<std::size_t>(size) - 1);
      memcpy(value, item->valuestring, n);
      static_cast<char*>(value)[n] = '\0';
      return 0;
    }
    case TYPE_NUMBER: {
      if (!cJSON_IsNumber(item)) break;
      // The file is outside text: a number beyond any integer (1e30, an
      // overflowing exponent) has no value to store, and converting it
      // would be undefined.
      const double d = item->valuedouble;
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      int64_t n = static_cast<int64_t>(d);
      if (size == 1) *static_cast<uint8_t*>(value) = static_cast<uint8_t>(n);
      else if (size == 2) *static_cast<uint16_t*>(value) = static_cast<uint16_t>(n);
      else if (size == 4) *static_cast<uint32_t*>(value) = static_cast<uint32_t>(n);
      else break;
      return 0;
    }
    case TYPE_ARRAY: {
      if (!cJSON_IsArray(item) || size <= 0) break;
      std::string arr = tavo_json_print(item);
      if (arr.size() >= static_cast<std::size_t>(size)) break;
      memcpy(value, arr.c_str(), arr.size() + 1);
      return 0;
    }
  }
  TAVO_LOGW("%s key in %s does not fit the asked kind %d, size %d\n", key, path.c_str(), kind, size);
  return -1;
}

int tavo_info_backup() {
  std::lock_guard<std::mutex> lock(tavo_info_params_mutex);
  std::string text;
  // A damaged parameter file is never spread over the good copies.
  if (!tavo_file_text_read(params_path(), text) || !json_object_parse(text)) {
    TAVO_LOGW("%s is not a valid parameter file, copies kept\n", params_path().c_str());
    return -1;
  }
  return params_backup_write(text);
}

int configure_file_json_type_verify(const char* path) {
  if (path == nullptr) return -1;
  struct stat st{};
  if (stat(path, &st) != 0 || st.st_size == 0) {
    TAVO_LOGW("the file %s size is zero\n\n", path);
    return -1;
  }
  std::string text;
  if (!tavo_file_text_read(path, text, TAVO_PARAMS_MAX_SIZE) || text.empty()) {
    TAVO_LOGW("the file %s haven't context!\n\n", path);
    return -1;
  }
  if (!json_object_parse(text)) {
    TAVO_LOGW("the file %s context is illegal:%s\n\n", path, text.c_str());
    return -1;
  }
  return 0;
}

int get_backup_right_file_name(char* out, std::size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  const std::string dir = tavo_path(TAVO_DATA_DIR);
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strncmp(e->d_name, TAVO_PARAMS_BK_PREFIX, strlen(TAVO_PARAMS_BK_PREFIX)) == 0) ++count;
    }
    closedir(d);
  }
  TAVO_LOGI("%s have %d files,pre %s\n", dir.c_str(), count, TAVO_PARAMS_BK_PREFIX);
  std::string found;
  if (count == 0) {
    TAVO_LOGW("bk_file_cnt is 0\n");
  } else {
    // Every index is tried, whatever the count: a copy lost in the middle
    // must not hide the ones after it.
    for (int i = 0; i < TAVO_PARAMS_BK_COUNT && found.empty(); ++i) {
      std::string p = params_bk_path(i);
      if (tavo_info_path_exists(p) && configure_file_json_type_verify(p.c_str()) == 0) {
        TAVO_LOGI("the file %s is right!\n", p.c_str());
        found = p;
      }
    }
    if (found.empty()) TAVO_LOGW("comfirm failed\n");
  }
  if (found.empty()) {
    std::string etc = params_etc_path();
    TAVO_LOGI("get %s\n", etc.c_str());
    if (!tavo_info_path_exists(etc)) TAVO_LOGW("%s isn't exist\n", etc.c_str());
    else if (configure_file_json_type_verify(etc.c_str()) != 0) TAVO_LOGW("%s isn't json type\n", etc.c_str());
    else found = etc;
  }
  if (found.empty() || found.size() >= out_size) return -1;
  memcpy(out, found.c_str(), found.size() + 1);
  return 0;
}

namespace {

// Removes what an interrupted save left beside the parameter file and its
// copies (temporary files that may hold the secrets).
void leftovers_remove() {
  std::vector<std::string> files = {params_path(), params_etc_path()};
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) files.push_back(params_bk_path(i));
  for (const auto& f : files) {
    const std::string tmp = f + ".tmp";
    if (unlink(tmp.c_str()) == 0) TAVO_LOGW("%s left by an interrupted save, removed\n", tmp.c_str());
  }
}

}  // namespace

int tavo_params_config_file_comfirm() {
  std::lock_guard<std::mutex> lock(tavo_info_params_mutex);
  // A save cut by a kill or a power loss leaves its temporary file, which
  // holds the secrets; nothing ever reads it.
  leftovers_remove();
  const std::string path = params_path();
  const char* reason = nullptr;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    // A parameter file that went missing while good copies exist is restored
    // rather than started again empty (which would make new secrets).
    char bk[512];
    if (get_backup_right_file_name(bk, sizeof bk) == 0) {
      TAVO_LOGW("'%s' file is error ,cover it by backup file!\n", path.c_str());
      TAVO_LOGW("the file is missing\n");
      return params_copy(bk, path);
    }
    TAVO_LOGI("touch %s%s\n", tavo_path(TAVO_DATA_DIR).c_str(), TAVO_PARAMS_FILE_NAME);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) reason = "It's not a regular file";
  else if (st.st_size == 0) reason = "fStat.st_size == 0";
  else if (access(path.c_str(), R_OK | W_OK) != 0) reason = "(access(path, R_OK |W_OK) == TAVO_FAIL)";
  else if (configure_file_json_type_verify(path.c_str()) != 0) reason = "It's not json type";
  if (reason == nullptr) return 0;
  TAVO_LOGW("'%s' file is error ,cover it by backup file!\n", path.c_str());
  TAVO_LOGW("%s\n", reason);
  char bk[512];
  if (get_backup_right_file_name(bk, sizeof bk) != 0) return -1;
  return params_copy(bk, path);
}

// ---- factory wipe ----------------------------------------------------------

int tavo_info_clear() {
  struct {
    const char* dir;      // board folder
    const char* pattern;  // our own name or glob inside it
  } const removals[] = {
      {"/data/domuso/", "sqlite*"},
      {"/data/domuso/data/", "fastcon_*"},
      {"/data/domuso/", "deviceStatus"},
      {TAVO_DATA_DIR, TAVO_PARAMS_FILE_NAME},
      {TAVO_DATA_DIR, TAVO_PARAMS_BK_PREFIX "*"},
      {TAVO_PARAMS_ETC_DIR, TAVO_PARAMS_ETC_NAME},
      {TAVO_DATA_DIR, "configStatus_*"},
      {"/home/root/restore/", "*"},
      {"/home/root/backup/", "*"},
      {TAVO_DATA_DIR "temp/", "*"},
      {nullptr, "systemctl stop mosquitto"},
      {nullptr, "systemctl stop redis"},
      {TAVO_DATA_DIR, "host.rdb"},
      {TAVO_DATA_DIR "appendonlydir/", "*"},
      {TAVO_DATA_DIR, "mosquitto.db"},
      {TAVO_CONFIGS_DIR "/", "*"},
  };
  {
    std::lock_guard<std::mutex> lock(tavo_info_params_mutex);
    for (const auto& r : removals) {
      if (r.dir == nullptr) {
        TAVO_LOGI("system(%s)\n", r.pattern);
        tavo_system(r.pattern);
        continue;
      }
      TAVO_LOGI("system(rm -r %s%s)\n", r.dir, r.pattern);
      // Only the folder is quoted: the pattern is ours and must still glob.
      tavo_system("rm -r " + tavo_shell_quote(tavo_path(r.dir)) + r.pattern + " 2>/dev/null");
    }
  }
  return reset_host_randomkey_psw();
}
