/*
 * Sets up the host's generated secrets: the random key, the broker user, the broker password and
 * the key-value store password. Each one is taken from the parameter file if it is stored there,
 * or made and saved otherwise. The setups depend on each other, so their order matters: the broker
 * password hashes the random key, the broker user is the host id, and the store password copies
 * the broker password. Making the broker password also writes it to the broker's password file and
 * restarts the broker. The store password is appended to a copied redis configuration, and redis
 * is restarted. The reset empties all four in memory and makes them again, ignoring what is
 * stored.
 */
#include "tavo_info.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_info_internal.h"

namespace {

// Characters of the broker password salt: lower case, upper case, digits.
constexpr const char kSaltCharset[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A secret already in the parameter file is taken as it is.
template <std::size_t N>
bool stored_secret_take(const char* key, char (&field)[N]) {
  // Zeroed and sized like the field, so whatever the load puts in N bytes also fits the field.
  char stored[N] = {0};
  // A stored value that is empty counts as absent, so the caller goes on to make a new one.
  if (tavo_info_load(key, stored, N, TYPE_STRING) != 0 || stored[0] == '\0') return false;
  tavo_text_copy(field, stored);
  TAVO_LOGI("%s is already exists! -> %s\n", key, stored);
  return true;
}

// Copies a service's configuration from the board's "/etc" into the host's
// configuration folder; returns the copy's path.
std::string service_conf_copy(const char* name) {
  const std::string configs = tavo_path(TAVO_CONFIGS_DIR);
  // The host folder is made first because cp does not create the folder it copies into.
  tavo_info_dir_make(configs);
  const std::string src = tavo_path("/etc") + "/" + name;
  const std::string dst = configs + "/" + name;
  TAVO_LOGI("cp %s %s\n", src.c_str(), dst.c_str());
  // A failed copy is only logged; the destination path is returned either way.
  if (tavo_run({"cp", src, dst}) != 0) {
    TAVO_LOGW("cp %s %s failed\n", src.c_str(), dst.c_str());
  }
  return dst;
}

int random_key_setup(bool regenerate) {
  char key[sizeof tavo_dev_info.random_key] = {0};
  // A stored key is copied into the record under the key lock, because getters copy it from other
  // threads. Nothing is saved on this path.
  if (!regenerate && stored_secret_take("randomkey", key)) {
    std::lock_guard<std::mutex> lock(tavo_info_key_mutex);
    tavo_text_copy(tavo_dev_info.random_key, key);
    return 0;
  }
  // The record gets the new key before the save, so after a failed save the new key is still in
  // memory and the save's result is returned.
  random_key_create(key, 16);
  {
    std::lock_guard<std::mutex> lock(tavo_info_key_mutex);
    tavo_text_copy(tavo_dev_info.random_key, key);
  }
  return tavo_info_save("randomkey", key, sizeof key, TYPE_STRING);
}

int mqttuser_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("mqttUser", tavo_dev_info.mqttUser)) return 0;
  // The broker user is the host id; without one there is nothing to make.
  if (tavo_dev_info.host_mac_str[0] == '\0') {
    TAVO_LOGW("mqttUser can't be made without the host id\n");
    return -1;
  }
  // The broker user is the host id text itself.
  tavo_text_copy(tavo_dev_info.mqttUser, tavo_dev_info.host_mac_str);
  return tavo_info_save("mqttUser", tavo_dev_info.mqttUser, sizeof tavo_dev_info.mqttUser, TYPE_STRING);
}

int mqttpsw_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("mqttPsw", tavo_dev_info.mqttPsw)) return 0;
  // Six salt characters plus the terminator.
  char salt[7] = {0};
  tavo_random_text(salt, 6, kSaltCharset);
  // The hash input is the random key text followed by the salt. For example, key "k1" and salt
  // "aB3dE9" give "k1aB3dE9".
  std::string text = std::string(tavo_dev_info.random_key) + salt;
  // 32 hex digits of the MD5 plus the terminator.
  char psw[33] = {0};
  if (md5_to_hex_string_small(text.c_str(), psw) != 0) return -1;
  // The record holds the new password from this point on. If the broker step below fails, it stays
  // in memory but is not saved.
  tavo_text_copy(tavo_dev_info.mqttPsw, psw);
  TAVO_LOGI("mqttPsw is %s\n", psw);

  service_conf_copy("mosquitto.conf");
  const std::string passwd = tavo_path(TAVO_CONFIGS_DIR) + "/mqtt_passwd";
  // An empty password file is created only when none exists, so mosquitto_passwd -b has a file to
  // update.
  if (!tavo_info_path_exists(passwd)) {
    int fd = open(passwd.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      TAVO_LOGW("%s create fail\n", passwd.c_str());
      return -1;
    }
    close(fd);
  }
  TAVO_LOGI("mosquitto_passwd -b %s %s %s\n", passwd.c_str(), tavo_dev_info.mqttUser, psw);
  // The password is kept only once the broker has it: otherwise the next
  // start makes a new one instead of keeping one the broker refuses.
  if (tavo_run({"mosquitto_passwd", "-b", passwd, tavo_dev_info.mqttUser, psw}) != 0) {
    TAVO_LOGW("mosquitto_passwd failed, mqttPsw not saved\n");
    return -1;
  }
  // The result of the restart is not checked; the save follows regardless.
  tavo_system("systemctl restart mosquitto");
  return tavo_info_save("mqttPsw", psw, sizeof psw, TYPE_STRING);
}

int redispsw_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("redisPsw", tavo_dev_info.redisPsw)) return 0;
  // The store password copies the broker password, so the broker setup has to run first. The reset
  // keeps that order.
  if (tavo_dev_info.mqttPsw[0] == '\0') {
    TAVO_LOGW("redisPsw can't be made without mqttPsw\n");
    return -1;
  }
  tavo_text_copy(tavo_dev_info.redisPsw, tavo_dev_info.mqttPsw);
  const std::string conf_dst = service_conf_copy("redis.conf");
  TAVO_LOGI("echo \"requirepass %s\" >> %s\n", tavo_dev_info.redisPsw, conf_dst.c_str());
  std::string line = std::string("requirepass ") + tavo_dev_info.redisPsw;
  // The line and the path each go through tavo_shell_quote before they are joined into the shell
  // command.
  if (tavo_system("echo " + tavo_shell_quote(line) + " >> " + tavo_shell_quote(conf_dst)) != 0) {
    TAVO_LOGW("%s append fail\n", conf_dst.c_str());
    return -1;
  }
  tavo_system("systemctl restart redis");
  return tavo_info_save("redisPsw", tavo_dev_info.redisPsw, sizeof tavo_dev_info.redisPsw, TYPE_STRING);
}

}  // namespace

// ---- generated secrets -----------------------------------------------------

int product_set_random_key() { return random_key_setup(false); }
int product_set_mqttuser() { return mqttuser_setup(false); }
int product_set_mqttpsw() { return mqttpsw_setup(false); }
int product_set_redispsw() { return redispsw_setup(false); }

int reset_host_randomkey_psw() {
  {
    std::lock_guard<std::mutex> lock(tavo_info_key_mutex);
    // Only the random key is cleared under the key lock, because that lock covers the record's
    // keys. The broker and store fields are cleared without it.
    tavo_dev_info.random_key[0] = '\0';
  }
  tavo_dev_info.mqttUser[0] = '\0';
  tavo_dev_info.mqttPsw[0] = '\0';
  tavo_dev_info.redisPsw[0] = '\0';
  int rc = 0;
  // Every step runs even after an earlier one fails, and the result is -1 if any step failed.
  if (random_key_setup(true) != 0) rc = -1;
  if (mqttuser_setup(true) != 0) rc = -1;
  if (mqttpsw_setup(true) != 0) rc = -1;
  if (redispsw_setup(true) != 0) rc = -1;
  return rc;
}
