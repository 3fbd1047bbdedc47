#include "common/tavo_flash.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"

namespace {

constexpr int kFailuresBeforeReboot = 5;
constexpr unsigned kRetrySeconds = 3;

}  // namespace

int tavo_mac_file_verify() {
  const std::string dir = tavo_path(TAVO_DATA_DIR);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TAVO_LOGW("haven't %s file,create now!\n", dir.c_str());
    tavo_system("mkdir -p " + tavo_shell_quote(dir));
  }
  const std::string path = dir + TAVO_MAC_FILE_NAME;
  if (access(path.c_str(), F_OK) == 0) {
    char* text = read_file(path.c_str());
    std::size_t len = strlen(text);
    free(text);
    if (len == TAVO_HOST_MAC_STR_LEN) return 0;
    // A file cut short (power lost between its creation and its content)
    // would fail every start; it is made again from the Wi-Fi MAC.
    TAVO_LOGW("%s holds %zu characters, not %d: create it again\n", path.c_str(), len, TAVO_HOST_MAC_STR_LEN);
  } else {
    TAVO_LOGI("touch %s%s\n", dir.c_str(), TAVO_MAC_FILE_NAME);
    tavo_system("touch " + tavo_shell_quote(path));
    if (access(path.c_str(), F_OK) != 0) {
      TAVO_LOGW("%s failed,will reboot now!!!!!\n", path.c_str());
      return -1;
    }
  }

  // Without a MAC read from the interface there is nothing to make the id
  // from; an id built from an unset MAC would never change again.
  if (product_set_mac() != 0) {
    TAVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  const uint8_t* m = product_get_host_mac();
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
  tavo_params_config_file_comfirm();
  return 0;
}
