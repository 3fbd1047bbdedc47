#include "common/tavo_flash.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

constexpr int kFailuresBeforeReboot = 5;
constexpr unsigned kRetrySeconds = 3;

std::atomic<int (*)(uint8_t*)> g_wifi_mac_read{nullptr};
std::atomic<int (*)()> g_params_confirm{nullptr};

}  // namespace

void tavo_flash_hooks_set(const tavo_flash_hooks_t& hooks) {
  g_wifi_mac_read = hooks.wifi_mac_read;
  g_params_confirm = hooks.params_confirm;
}

int tavo_host_id_parse(std::string_view text, char* out, std::size_t out_size) {
  if (text.size() != TAVO_HOST_MAC_STR_LEN || out == nullptr || out_size <= TAVO_HOST_MAC_STR_LEN) return -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = static_cast<unsigned char>(text[i]);
    if (i < 12 ? !isxdigit(c) : !isdigit(c)) return -1;
  }
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

bool tavo_file_text_read(const std::string& path, std::string& out, std::size_t max) {
  out.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT;
  char buf[1024];
  while (out.size() < max) {
    std::size_t want = std::min(sizeof buf, max - out.size());
    std::size_t n = fread(buf, 1, want, f);
    if (n == 0) break;
    out.append(buf, n);
  }
  // A folder opens for reading but every read fails (EISDIR).
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

int save_file(const char* path, const char* text) {
  if (path == nullptr) {
    TAVO_LOGW("path is null\n");
    return -1;
  }
  if (text == nullptr) {
    TAVO_LOGW("data is null\n");
    return -1;
  }
  std::size_t len = strlen(text);
  int rc;
  struct stat st{};
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    // Device and sysfs files cannot be replaced; they are written in place.
    FILE* f = fopen(path, "w");
    rc = f != nullptr && fwrite(text, 1, len, f) == len ? 0 : -1;
    if (f != nullptr && fclose(f) != 0) rc = -1;
  } else {
    rc = tavo_file_write_atomic(path, text, len);
  }
  if (rc != 0) {
    TAVO_LOGW("%s file open fail\n", path);
    return -1;
  }
  TAVO_LOGI("%s write %d bytes\n", path, static_cast<int>(len));
  return 0;
}

char* read_file(const char* path) {
  std::string text;
  if (path == nullptr || !tavo_file_text_read(path, text) || access(path, F_OK) != 0) {
    TAVO_LOGW("file open fail!\n\n");
    text.clear();
  }
  char* out = static_cast<char*>(malloc(text.size() + 1));
  TAVO_CHECK_MALLOC(out, text.size() + 1);
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

int tavo_mac_file_verify() {
  const std::string dir = tavo_path(TAVO_DATA_DIR);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TAVO_LOGW("haven't %s file,create now!\n", dir.c_str());
    tavo_run({"mkdir", "-p", dir});
  }
  const std::string path = dir + TAVO_MAC_FILE_NAME;
  if (access(path.c_str(), F_OK) == 0) {
    std::string text;
    char id[TAVO_HOST_MAC_STR_LEN + 1];
    if (tavo_file_text_read(path, text, 64) && tavo_host_id_parse(text, id, sizeof id) == 0) return 0;
    // A file cut short (power lost between its creation and its content) or
    // holding something that is not a host id would fail every start, or name
    // the host with characters the broker refuses; it is made again from the
    // Wi-Fi MAC.
    TAVO_LOGW("%s holds no valid host id: create it again\n", path.c_str());
    struct stat mst{};
    if (stat(path.c_str(), &mst) == 0 && S_ISDIR(mst.st_mode)) tavo_run({"rm", "-rf", path});
  } else {
    TAVO_LOGI("touch %s%s\n", dir.c_str(), TAVO_MAC_FILE_NAME);
    tavo_run({"touch", path});
    if (access(path.c_str(), F_OK) != 0) {
      TAVO_LOGW("%s failed,will reboot now!!!!!\n", path.c_str());
      return -1;
    }
  }

  // Without a MAC read from the interface there is nothing to make the id
  // from; an id built from an unset MAC would never change again.
  uint8_t m[6] = {0};
  auto read_mac = g_wifi_mac_read.load();
  if (read_mac == nullptr || read_mac(m) != 0) {
    TAVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  char mac12[32];
  snprintf(mac12, sizeof mac12, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  if (strlen(mac12) != 12) {
    TAVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  int suffix = static_cast<int>(tavo_random_32() % 10000);
  TAVO_LOGI("random_key %d\n", suffix);
  char host_id[40];
  snprintf(host_id, sizeof host_id, "%s%04d", mac12, suffix);
  if (strlen(host_id) != TAVO_HOST_MAC_STR_LEN) {
    TAVO_LOGW("create host mac failed!!!the length is %d\n", static_cast<int>(strlen(host_id)));
    return -1;
  }
  if (save_file(path.c_str(), host_id) != 0) {
    TAVO_LOGW("save mac file failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  TAVO_LOGI("create mac file successfully,the  host mac is %s\n", host_id);
  return 0;
}

int tavo_flash_init() {
  int failures = 0;
  while (tavo_mac_file_verify() != 0) {
    TAVO_LOGW("tavo_mac_file_verify() failed,reboot\n");
    // Each failure is followed by its pause, so the reboot comes a full five
    // pauses (15 s) after the first failure. The board normally goes down on
    // that request; asking again every fifth failure covers a lost request.
    tavo_sleep(kRetrySeconds);
    if (++failures % kFailuresBeforeReboot == 0) tavo_system("reboot");
  }
  if (auto confirm = g_params_confirm.load()) confirm();
  return 0;
}
