// Plug-in versions and installation: the version file, version comparison,
// extension rules, and unpacking single packages and bundles.
#include "tavo_so.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_so_archive.h"

namespace fs = std::filesystem;

namespace {

// The parsed version file. A leaf lock: nothing else is taken while held.
std::mutex g_so_config_mutex;
// The parsed version file: an object keyed by module mid, each holding a "ver" string and, for
// pinned modules, a "specialVer" string. It is null until loaded or reset; save_locked and
// update_member create an empty object when it is null.
cJSON* g_so_config = nullptr;

// Caller holds g_so_config_mutex. With create set, a missing mid gets an empty object added. An
// existing entry that is not an object yields null, so callers never write into a string or
// number.
cJSON* module_of(const char* mid, bool create) {
  cJSON* module = cJSON_GetObjectItemCaseSensitive(g_so_config, mid);
  if (module == nullptr && create) {
    module = cJSON_CreateObject();
    cJSON_AddItemToObject(g_so_config, mid, module);
  }
  return cJSON_IsObject(module) ? module : nullptr;
}

// Caller holds g_so_config_mutex. Prints the whole document and writes it in one atomic write.
// Returns -1 when printing or writing fails. It does not sync the disk; public callers run sync
// after releasing the lock.
int save_locked() {
  if (g_so_config == nullptr) g_so_config = cJSON_CreateObject();
  cjson_text_ptr text(cJSON_Print(g_so_config));
  const std::string path = tavo_path(TAVO_SO_CONFIG_PATH);
  if (!text || tavo_file_write_atomic(path, text.get(), strlen(text.get())) != 0) {
    TAVO_LOGW("%s is not exist!\n", path.c_str());
    return -1;
  }
  TAVO_LOGI("@@@so config file refreshing successfully\n");
  return 0;
}

// Copies the key's text into out, truncated to size-1 characters by snprintf. Returns -1, leaving
// out untouched, for a null mid, a missing module or value, or a null or zero-sized buffer.
int get_member(const char* mid, const char* key, char* out, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_so_config_mutex);
  const char* value = mid != nullptr ? tavo_json_str(module_of(mid, false), key) : nullptr;
  if (value == nullptr || out == nullptr || size == 0) return -1;
  snprintf(out, size, "%s", value);
  return 0;
}

// Replaces the key by deleting and re-adding it, then saves the whole file under the same lock.
// The result is save_locked's.
int update_member(const char* mid, const char* key, const char* ver) {
  if (mid == nullptr || ver == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_so_config_mutex);
  if (g_so_config == nullptr) g_so_config = cJSON_CreateObject();
  cJSON* module = module_of(mid, true);
  if (module == nullptr) return -1;
  const char* old = tavo_json_str(module, key);
  TAVO_LOGI("update %s so version to %s successfully! (was %s)\n", mid, ver, old != nullptr ? old : "V0.0");
  cJSON_DeleteItemFromObjectCaseSensitive(module, key);
  cJSON_AddStringToObject(module, key, ver);
  return save_locked();
}

// "V1.2.10", "v1.2.10" or "1.2.10": three numbers and nothing else.
bool version_parse(const char* text, unsigned long out[3]) {
  // The leading letter is optional, so "V1.2.10" and "1.2.10" both parse to {1, 2, 10}.
  if (*text == 'V' || *text == 'v') ++text;
  for (int i = 0; i < 3; ++i) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    out[i] = strtoul(text, &end, 10);
    // Each part is capped at nine digits, so a value stays below 10^9 and fits an unsigned long on
    // any platform.
    if (end - text > 9) return false;
    text = end;
    // The first two numbers must each be followed by a dot, which is stepped over. "1.2" fails
    // here, and "1.2.3x" fails the end check below.
    if (i < 2 && *text++ != '.') return false;
  }
  return *text == '\0';
}

bool list_has(const cJSON* list, const char* text, bool version) {
  const cJSON* item = nullptr;
  // A null or non-array list yields no items and so gives false. An empty or null text never
  // matches. In version mode either side may drop its first character, so entry "1.100" matches
  // text "V1.100" and entry "V1.100" matches "1.100".
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsString(item) || text == nullptr || text[0] == '\0') continue;
    const char* entry = item->valuestring;
    if (strcmp(entry, text) == 0) return true;
    // A version matches with or without its first character ("V1.100" and
    // "1.100").
    if (version && (strcmp(entry, text + 1) == 0 || (entry[0] != '\0' && strcmp(entry + 1, text) == 0))) return true;
  }
  return false;
}

bool ends_with(const std::string& text, const char* tail) {
  const std::size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

std::string without_targz(const std::string& path) {
  // Drops the seven characters of ".tar.gz": "/tmp/pkg.tar.gz" becomes "/tmp/pkg". Any other path
  // is returned unchanged.
  return ends_with(path, ".tar.gz") ? path.substr(0, path.size() - 7) : path;
}

int sync_disk() { return tavo_run({"sync"}); }

}  // namespace

// A mid must be non-empty, short enough for the mid field of so_mqtt_sub_list_t with its NUL, and
// made only of ASCII letters, digits and underscores. A mid cut from a file name therefore cannot
// carry a slash or a dot.
bool so_mid_valid(const char* mid) {
  if (mid == nullptr || mid[0] == '\0' || strlen(mid) >= sizeof(so_mqtt_sub_list_t{}.mid)) return false;
  for (const char* p = mid; *p != '\0'; ++p) {
    const bool ok = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_';
    if (!ok) return false;
  }
  return true;
}

int tavo_so_config_load() {
  const std::string path = tavo_path(TAVO_SO_CONFIG_PATH);
  char* text = nullptr;
  std::lock_guard<std::mutex> lock(g_so_config_mutex);
  cJSON_Delete(g_so_config);
  g_so_config = nullptr;
  // When the file cannot be read, an empty document is written out and the save result returned.
  // When it is read but does not parse to an object, the empty document is kept in memory only and
  // -1 is returned.
  if (tavo_file_read(path.c_str(), &text) != 1) {
    TAVO_LOGW("read is fail form %s\n", path.c_str());
    g_so_config = cJSON_CreateObject();
    return save_locked();
  }
  g_so_config = cJSON_Parse(text);
  free(text);
  if (!cJSON_IsObject(g_so_config)) {
    TAVO_LOGW("!!!!so config parse to json failed!!!!\n");
    // Kept empty rather than null, so later updates still have a document.
    cJSON_Delete(g_so_config);
    g_so_config = cJSON_CreateObject();
    return -1;
  }
  return 0;
}

int tavo_so_config_save() {
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_so_config_mutex);
    rc = save_locked();
  }
  // The sync runs after the lock is released, so no reader waits on the external command.
  sync_disk();
  return rc;
}

void tavo_so_config_reset() {
  std::lock_guard<std::mutex> lock(g_so_config_mutex);
  cJSON_Delete(g_so_config);
  g_so_config = nullptr;
}

int get_soVersion_by_mid(const char* mid, char* out, std::size_t size) {
  if (get_member(mid, "ver", out, size) == 0) return 0;
  TAVO_LOGW("%s mid version get failed\n", mid != nullptr ? mid : "");
  return -1;
}

int get_soSpecialVer_by_mid(const char* mid, char* out, std::size_t size) {
  if (get_member(mid, "specialVer", out, size) == 0) return 0;
  TAVO_LOGD("%s mid special version get failed\n", mid != nullptr ? mid : "");
  return -1;
}

int update_so_version(const char* mid, const char* ver) {
  const int rc = update_member(mid, "ver", ver);
  sync_disk();
  return rc;
}

int update_so_special_version(const char* mid, const char* ver) {
  const int rc = update_member(mid, "specialVer", ver);
  sync_disk();
  return rc;
}

int plugin_host_so_version(char* out, std::size_t size) { return get_soVersion_by_mid(product_get_mid_str(), out, size); }

// Compares part by part as numbers: "1.10.0" against "V1.9.0" gives 1, and "V1.2.10" against
// "1.3.0" gives -1 at the second part. It returns -2 for a null or malformed argument.
int so_version_compare(const char* ver1, const char* ver2) {
  if (ver1 == nullptr || ver2 == nullptr) {
    TAVO_LOGW("parameters illegal!\n");
    return -2;
  }
  unsigned long a[3], b[3];
  if (!version_parse(ver1, a)) {
    TAVO_LOGW("ver1 type illegal!\n");
    return -2;
  }
  if (!version_parse(ver2, b)) {
    TAVO_LOGW("ver2 type illegal!\n");
    return -2;
  }
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The unsupported list is checked first and wins. The result is 0 only when the MAC is in
// supportMac or the version in supportVer, and neither is in unsupportMac. Rules that are not an
// object give -1.
int so_exten_verify(const cJSON* rules, const char* mac, const char* ver) {
  if (!cJSON_IsObject(rules)) return -1;
  // No key of its own names unsupported versions: they are read from the
  // unsupported-MAC list.
  const cJSON* unsupported = cJSON_GetObjectItemCaseSensitive(rules, "unsupportMac");
  if (list_has(unsupported, mac, false) || list_has(unsupported, ver, true)) {
    TAVO_LOGI("mac or ver in the unsupport list\n");
    return -1;
  }
  if (list_has(cJSON_GetObjectItemCaseSensitive(rules, "supportMac"), mac, false) ||
      list_has(cJSON_GetObjectItemCaseSensitive(rules, "supportVer"), ver, true)) {
    TAVO_LOGI("mac or ver in the support list\n");
    return 0;
  }
  return -1;
}

int so_file_host_unpack(char** paths, int count, bool cover_all) {
  const std::string lib_dir = tavo_path(TAVO_SO_LIB_DIR);
  const std::string data_dir = tavo_path(TAVO_SO_DATA_DIR);
  // Install everything: a name containing "lib" goes to the library directory and one containing
  // "cfg" to the data directory, both if it has both. A failed extraction sets -1 but the rest are
  // still tried.
  if (cover_all) {
    int rc = 0;
    for (int i = 0; i < count; ++i) {
      const std::string name = fs::path(paths[i]).filename().string();
      if (name.find("lib") != std::string::npos && tavo_archive_extract_safe(paths[i], lib_dir) != 0) rc = -1;
      if (name.find("cfg") != std::string::npos && tavo_archive_extract_safe(paths[i], data_dir) != 0) rc = -1;
    }
    return rc;
  }
  // The configuration member decides which libraries are newer: without a
  // readable one nothing is installed.
  cjson_ptr bundle_config;
  // Only the first "cfg" member is used. It is extracted into a fresh directory named after the
  // archive, and any failure there aborts the whole install.
  for (int i = 0; i < count && !bundle_config; ++i) {
    if (fs::path(paths[i]).filename().string().find("cfg") == std::string::npos) continue;
    const std::string dir = without_targz(paths[i]);
    TAVO_LOGI("path_handle :%s\n", dir.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (tavo_archive_extract_safe(paths[i], dir) != 0) return -1;
    const std::string so_config = dir + "/so_config.json";
    char* text = nullptr;
    if (tavo_file_read(so_config.c_str(), &text) != 1) {
      TAVO_LOGW("%s  failed!\n", so_config.c_str());
      return -1;
    }
    bundle_config.reset(cJSON_Parse(text));
    free(text);
    if (!cJSON_IsObject(bundle_config.get())) {
      TAVO_LOGW("so config file isn't json type\n");
      return -1;
    }
    TAVO_LOGI("so config parse successfully ,waitting to update library\n");
    const std::string mid_config = dir + "/mid_config.json";
    struct stat st{};
    // Only a regular file, not a symlink, is moved into the data directory. tavo_mid_config_update
    // runs only after the move succeeds.
    if (lstat(mid_config.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string dest = data_dir + "mid_config.json";
      TAVO_LOGI("mv %s %s\n", mid_config.c_str(), dest.c_str());
      if (rename(mid_config.c_str(), dest.c_str()) == 0) tavo_mid_config_update();
    }
  }
  if (!bundle_config) {
    TAVO_LOGW("%s  failed!\n", "so_config.json");
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = fs::path(paths[i]).filename().string();
    const std::size_t lib = name.find("lib");
    const std::size_t tar = name.find(".tar");
    // The mid is the text between "lib" and ".tar": "libabc_1.tar.gz" gives "abc_1". The tar < lib
    // + 3 test keeps the substr length from wrapping, and an empty mid is then refused by
    // so_mid_valid.
    if (lib == std::string::npos || tar == std::string::npos || tar < lib + 3) continue;
    const std::string mid = name.substr(lib + 3, tar - lib - 3);
    TAVO_LOGI("file name :%s , extract mid %s\n", name.c_str(), mid.c_str());
    if (!so_mid_valid(mid.c_str())) continue;
    char local[32];
    // A module with a local specialVer is pinned and never replaced from a bundle.
    if (get_member(mid.c_str(), "specialVer", local, sizeof local) == 0) {
      TAVO_LOGI("%s local so library is special version,ignore!\n", mid.c_str());
      continue;
    }
    const char* bundle_ver = tavo_json_str(cJSON_GetObjectItemCaseSensitive(bundle_config.get(), mid.c_str()), "ver");
    if (bundle_ver == nullptr) continue;
    TAVO_LOGI("Getting %s mid so version is %s\n", mid.c_str(), bundle_ver);
    // Install when there is no local version or the bundle's is strictly newer. An equal, older or
    // unparsable version (compare gives 0, -1 or -2) is skipped.
    if (get_member(mid.c_str(), "ver", local, sizeof local) != 0) {
      TAVO_LOGI("local haven't this so file\n");
    } else if (so_version_compare(bundle_ver, local) == 1) {
      TAVO_LOGI("so file will update to %s\n", bundle_ver);
    } else {
      continue;
    }
    // Short-circuit: the version is recorded only after the library extracted.
    if (tavo_archive_extract_safe(paths[i], lib_dir) != 0 || update_member(mid.c_str(), "ver", bundle_ver) != 0) rc = -1;
  }
  return rc;
}

int so_file_update_handle(const char* path, const char* special_ver) {
  struct stat st{};
  if (path == nullptr || stat(path, &st) != 0) {
    TAVO_LOGW("No such file:%s\n", path != nullptr ? path : "");
    return -1;
  }
  int rc = 0;
  const char* own_mid = product_get_mid_str();
  // A file whose name contains the host's own mid is a bundle of .tar.gz members. Any other file
  // is extracted straight into the library directory.
  if (own_mid != nullptr && own_mid[0] != '\0' && fs::path(path).filename().string().find(own_mid) != std::string::npos) {
    const std::string dir = without_targz(path);
    TAVO_LOGI("so_path is %s\n", dir.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (tavo_archive_extract_safe(path, dir) != 0) return -1;
    std::vector<std::string> members;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file(ec)) continue;
      if (name.find(".tar.gz") == std::string::npos) {
        TAVO_LOGI("%s file suffix is not .tar.gz\n", name.c_str());
        continue;
      }
      members.push_back(entry.path().string());
    }
    if (members.empty()) {
      TAVO_LOGI("nothing file need to handle...\n");
    } else {
      std::vector<char*> paths;
      // The pointers come from members, which outlives the unpack call.
      for (auto& m : members) paths.push_back(m.data());
      // A non-null special_ver selects install-everything mode; its text is not otherwise used
      // here.
      rc = so_file_host_unpack(paths.data(), static_cast<int>(paths.size()), special_ver != nullptr);
      TAVO_LOGI("so file refresh successfully [%d]\n", rc);
    }
  } else {
    rc = tavo_archive_extract_safe(path, tavo_path(TAVO_SO_LIB_DIR));
  }
  // The file is saved and synced after every path except a missing file or a bundle that cannot be
  // extracted, which return early.
  tavo_so_config_save();
  return rc;
}
