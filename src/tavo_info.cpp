#include "tavo_info.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"

tavo_dev_info_t tavo_dev_info = {};

namespace {

// Public NTP service asked by the automatic clock calibration.
constexpr const char* kNtpServer = "pool.ntp.org";
// Characters of the broker password salt: lower case, upper case, digits.
constexpr const char kSaltCharset[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kMacReadTries = 50;


// Every read-modify-write of the parameter file and of its copies runs under
// this lock: saves come from the request, event and timer threads, and two
// interleaved saves would each drop the other's key (and share one temporary
// file name).
std::mutex g_params_mutex;

// Guards the test-and-set of the clock state so two callers never both start
// a calibration.
std::mutex g_clock_mutex;
bool g_first_calibration_done = false;

std::string params_path() { return tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME); }

std::string params_bk_path(int index) {
  return tavo_path(TAVO_DATA_DIR) + TAVO_PARAMS_BK_PREFIX + "_" + std::to_string(index);
}

std::string params_etc_path() { return tavo_path(TAVO_PARAMS_ETC_DIR TAVO_PARAMS_ETC_NAME); }

bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool dir_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void dir_make(const std::string& path) {
  if (!dir_exists(path)) tavo_system("mkdir -p " + tavo_shell_quote(path));
}

// Reads at most `max` bytes of a file. A missing file reads as empty and
// succeeds; a file that exists but cannot be read fails.
bool text_read(const std::string& path, std::string& out, std::size_t max = static_cast<std::size_t>(-1)) {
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
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// One JSON object, or null.
cjson_ptr json_object_parse(const std::string& text) {
  cjson_ptr doc = tavo_json_parse(text.c_str());
  if (doc && !cJSON_IsObject(doc.get())) doc.reset();
  return doc;
}

// Replaces `dst` by the content of `src` in one step; the log keeps the
// command the copy stands for.
int params_copy(const std::string& src, const std::string& dst) {
  TAVO_LOGI("cp  %s %s\n", src.c_str(), dst.c_str());
  std::string text;
  if (!text_read(src, text) || text.empty()) return -1;
  return tavo_file_write_atomic(dst, text.data(), text.size());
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
    if (tavo_file_write_atomic(dst, text.data(), text.size()) != 0) {
      TAVO_LOGW("%s open fail!\n", dst.c_str());
      rc = -1;
    }
  }
  dir_make(tavo_path(TAVO_PARAMS_ETC_DIR));
  std::string etc = params_etc_path();
  TAVO_LOGI("cp %s %s\n", src.c_str(), etc.c_str());
  if (tavo_file_write_atomic(etc, text.data(), text.size()) != 0) {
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
    if (!text_read(path, text)) {
      TAVO_LOGW("%s key read is fail form %s\n", key, path.c_str());
      return -1;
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

  cJSON* old = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
  if (old == nullptr) {
    cJSON_AddItemToObject(doc.get(), key, item.release());
  } else if (!cJSON_Compare(old, item.get(), true)) {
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
  if (tavo_file_write_atomic(path, out.get(), len) != 0) {
    TAVO_LOGW("%s open fail!\n", path.c_str());
    TAVO_LOGW("%s key save is fail!\n", key);
    return -1;
  }
  params_backup_write(std::string(out.get(), len));
  return 0;
}

// ---- what the register keeps ------------------------------------------------

void register_params_load() {
  struct {
    const char* key;
    int (*set)(const char*);
  } const texts[] = {
      {"province", product_set_host_info_province},
      {"city", product_set_host_info_city},
      {"domain", product_set_host_info_domain},
      {"lng", product_set_host_info_lng},
      {"lat", product_set_host_info_lat},
  };
  for (const auto& t : texts) {
    char buf[64] = {0};
    if (tavo_info_load(t.key, buf, sizeof buf, TYPE_STRING) == 0) t.set(buf);
  }
  int32_t gnet_id = 0;
  if (tavo_info_load("GnetID", &gnet_id, sizeof gnet_id, TYPE_NUMBER) == 0) {
    product_set_host_info_GnetID(static_cast<unsigned>(gnet_id));
  }
}

// ---- the clock ---------------------------------------------------------------

// Called once, on the first successful calibration: the timer schedules were
// computed against an unset clock and must be worked out again.
// The schedule list (timer schedules) does not exist yet; when it does, its
// recompute goes here.
void schedules_recompute_after_calibration() {}

// ---- generated secrets -------------------------------------------------------

// A secret already in the parameter file is taken as it is.
template <std::size_t N>
bool stored_secret_take(const char* key, char (&field)[N]) {
  char stored[N] = {0};
  if (tavo_info_load(key, stored, N, TYPE_STRING) != 0 || stored[0] == '\0') return false;
  tavo_text_copy(field, stored);
  TAVO_LOGI("%s is already exists! -> %s\n", key, stored);
  return true;
}

// Copies a service's configuration from the board's "/etc" into the host's
// configuration folder; returns the copy's path.
std::string service_conf_copy(const char* name) {
  const std::string configs = tavo_path(TAVO_CONFIGS_DIR);
  dir_make(configs);
  const std::string src = tavo_path("/etc") + "/" + name;
  const std::string dst = configs + "/" + name;
  TAVO_LOGI("cp %s %s\n", src.c_str(), dst.c_str());
  if (tavo_system("cp " + tavo_shell_quote(src) + " " + tavo_shell_quote(dst)) != 0) {
    TAVO_LOGW("cp %s %s failed\n", src.c_str(), dst.c_str());
  }
  return dst;
}

int random_key_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("randomkey", tavo_dev_info.random_key)) return 0;
  char key[sizeof tavo_dev_info.random_key] = {0};
  random_key_create(key, 16);
  tavo_text_copy(tavo_dev_info.random_key, key);
  return tavo_info_save("randomkey", key, sizeof key, TYPE_STRING);
}

int mqttuser_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("mqttUser", tavo_dev_info.mqttUser)) return 0;
  // The broker user is the host id; without one there is nothing to make.
  if (tavo_dev_info.host_mac_str[0] == '\0') {
    TAVO_LOGW("mqttUser can't be made without the host id\n");
    return -1;
  }
  tavo_text_copy(tavo_dev_info.mqttUser, tavo_dev_info.host_mac_str);
  return tavo_info_save("mqttUser", tavo_dev_info.mqttUser, sizeof tavo_dev_info.mqttUser, TYPE_STRING);
}

int mqttpsw_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("mqttPsw", tavo_dev_info.mqttPsw)) return 0;
  char salt[7] = {0};
  srandom(static_cast<unsigned>(tavo_clock_now()));
  for (int i = 0; i < 6; ++i) salt[i] = kSaltCharset[random() % (sizeof kSaltCharset - 1)];
  std::string text = std::string(tavo_dev_info.random_key) + salt;
  char psw[33] = {0};
  if (md5_to_hex_string_small(text.c_str(), psw) != 0) return -1;
  tavo_text_copy(tavo_dev_info.mqttPsw, psw);
  TAVO_LOGI("mqttPsw is %s\n", psw);

  service_conf_copy("mosquitto.conf");
  const std::string passwd = tavo_path(TAVO_CONFIGS_DIR) + "/mqtt_passwd";
  if (!path_exists(passwd)) {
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
  tavo_system("systemctl restart mosquitto");
  return tavo_info_save("mqttPsw", psw, sizeof psw, TYPE_STRING);
}

int redispsw_setup(bool regenerate) {
  if (!regenerate && stored_secret_take("redisPsw", tavo_dev_info.redisPsw)) return 0;
  if (tavo_dev_info.mqttPsw[0] == '\0') {
    TAVO_LOGW("redisPsw can't be made without mqttPsw\n");
    return -1;
  }
  tavo_text_copy(tavo_dev_info.redisPsw, tavo_dev_info.mqttPsw);
  const std::string conf_dst = service_conf_copy("redis.conf");
  TAVO_LOGI("echo \"requirepass %s\" >> %s\n", tavo_dev_info.redisPsw, conf_dst.c_str());
  std::string line = std::string("requirepass ") + tavo_dev_info.redisPsw;
  if (tavo_system("echo " + tavo_shell_quote(line) + " >> " + tavo_shell_quote(conf_dst)) != 0) {
    TAVO_LOGW("%s append fail\n", conf_dst.c_str());
    return -1;
  }
  tavo_system("systemctl restart redis");
  return tavo_info_save("redisPsw", tavo_dev_info.redisPsw, sizeof tavo_dev_info.redisPsw, TYPE_STRING);
}

// Loads a text parameter into a record field; a missing key keeps the field.
template <std::size_t N>
void field_load(const char* key, char (&field)[N]) {
  char buf[N] = {0};
  if (tavo_info_load(key, buf, N, TYPE_STRING) == 0) tavo_text_copy(field, buf);
}

template <typename T>
void field_load(const char* key, T& field) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  T value{};
  if (tavo_info_load(key, &value, sizeof value, TYPE_NUMBER) == 0) field = value;
}

// "V" up to ".img" of the image name: "...C7V1.100.img" gives "1.100".
void hidver_derive() {
  const char* v = strchr(tavo_dev_info.hid, 'V');
  if (v == nullptr) {
    tavo_dev_info.hidver[0] = '\0';
    return;
  }
  ++v;
  const char* end = strstr(v, ".img");
  std::size_t n = end != nullptr ? static_cast<std::size_t>(end - v) : strlen(v);
  tavo_text_copy(tavo_dev_info.hidver, std::string(v, n).c_str());
}

}  // namespace


// ---- getters ---------------------------------------------------------------

char* product_get_hid() { return tavo_dev_info.hid; }
char* product_get_hidver() { return tavo_dev_info.hidver; }
char* product_get_version() { return tavo_dev_info.version; }
char* product_get_protocol_ver() { return tavo_dev_info.protocol_ver; }
char* product_get_default_key() { return tavo_dev_info.default_key; }
char* product_get_random_key() { return tavo_dev_info.random_key; }
char* product_get_Gnetkey() { return tavo_dev_info.Gnetkey; }
char* product_get_host_mac_str() { return tavo_dev_info.host_mac_str; }
uint8_t* product_get_host_mac() { return tavo_dev_info.host_mac; }
char* product_get_mac_str() { return tavo_dev_info.home_mac_str; }
char* product_get_home_key() { return tavo_dev_info.home_key; }
char* product_get_mid_str() { return tavo_dev_info.mid_str; }
char* product_get_homeHost_mid_str() { return tavo_dev_info.homeHostMid_str; }
char* product_get_dis_host() { return tavo_dev_info.dishost; }
uint16_t product_get_dis_port() { return tavo_dev_info.disport; }
char* product_get_nlu_host() { return tavo_dev_info.nluhost; }
uint16_t product_get_nlu_port() { return tavo_dev_info.nluport; }
int product_get_homeId() { return tavo_dev_info.homeId; }
int product_get_match_status() { return tavo_dev_info.is_matched; }
int product_get_active_status() { return tavo_dev_info.is_actived; }
int product_get_activation() { return tavo_dev_info.is_activation; }
char* product_get_mqttuser() { return tavo_dev_info.mqttUser; }
char* product_get_mqttpsw() { return tavo_dev_info.mqttPsw; }
char* product_get_redispsw() { return tavo_dev_info.redisPsw; }
char* product_get_LwIP_ip() { return tavo_dev_info.LwIP_ip; }
int product_get_time_calibration() { return tavo_dev_info.time_calibration; }
int product_get_net_status() { return tavo_dev_info.is_connected; }
int product_get_resotre_status() { return tavo_dev_info.hostRestoreStatus ? 1 : 0; }

char* product_get_systime() {
  // The system clock counts UTC seconds; the host shows UTC+8.
  time_t now = tavo_clock_now() + 28800;
  struct tm t{};
  gmtime_r(&now, &t);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  tavo_text_copy(tavo_dev_info.systime, text);
  return tavo_dev_info.systime;
}

// ---- setters that persist --------------------------------------------------

namespace {

// Shared rule of the text setters: refuse null or empty, write only a change.
template <std::size_t N>
int text_param_set(char (&field)[N], const char* text, const char* key) {
  if (text == nullptr || text[0] == '\0') return -1;
  char next[N];
  tavo_text_copy(next, text);
  if (strcmp(field, next) == 0) return 0;
  tavo_text_copy(field, next);
  return tavo_info_save(key, field, N, TYPE_STRING);
}

template <typename T>
int number_param_set(T& field, T value, const char* key) {
  if (field == value) return 0;
  field = value;
  return tavo_info_save(key, &field, sizeof field, TYPE_NUMBER);
}

}  // namespace

int product_set_mac_str(const char* mac) { return text_param_set(tavo_dev_info.home_mac_str, mac, "homeMac"); }

int product_set_home_key(const char* key) { return text_param_set(tavo_dev_info.home_key, key, "homeKey"); }

int product_set_Gnetkey(const char* key) { return text_param_set(tavo_dev_info.Gnetkey, key, "Gnetkey"); }

int product_set_dis_server_info(const char* host, uint16_t port) {
  if (host == nullptr || host[0] == '\0') return -1;
  int rc = text_param_set(tavo_dev_info.dishost, host, "dishost");
  if (number_param_set(tavo_dev_info.disport, port, "disport") != 0) rc = -1;
  return rc;
}

int product_set_nlu_server_info(const char* host, uint16_t port) {
  bool has_host = host != nullptr && host[0] != '\0';
  bool has_port = port != 0;
  if (tavo_dev_info.nluinfo_flag == 1 && (!has_host || !has_port)) {
    TAVO_LOGI("nluinfo has been gotten from dis server\n");
    return 0;
  }
  int rc = 0;
  if (has_host && text_param_set(tavo_dev_info.nluhost, host, "nluhost") != 0) rc = -1;
  if (has_port && number_param_set(tavo_dev_info.nluport, port, "nluport") != 0) rc = -1;
  if (has_host && has_port && number_param_set(tavo_dev_info.nluinfo_flag, 1, "nluinfo_flag") != 0) rc = -1;
  return rc;
}

int product_set_homeId(int id) { return number_param_set(tavo_dev_info.homeId, id, "homeId"); }

int product_set_active_status(int active) { return number_param_set(tavo_dev_info.is_actived, active, "active"); }

int product_set_activation(int state, int persist) {
  if (state < 0 || state > 2) return -1;
  if (!persist) {
    tavo_dev_info.is_activation = state;
    return 0;
  }
  return number_param_set(tavo_dev_info.is_activation, state, "activation");
}

// ---- setters kept in memory ------------------------------------------------

void product_set_match_status(int state) {
  tavo_dev_info.is_matched = static_cast<uint8_t>(state);
  TAVO_LOGI("host match status change to %d\n", state);
}

void product_set_net_status(int state) { tavo_dev_info.is_connected = static_cast<uint8_t>(state); }

void product_set_time_calibration(int state) { tavo_dev_info.time_calibration = static_cast<uint8_t>(state); }

void product_set_resotre_status(int state) { tavo_dev_info.hostRestoreStatus = state != 0; }

// ---- interfaces and the MAC file -------------------------------------------

int product_set_LwIP_ip(int eth) {
  const char* ifname = eth ? "eth0" : "wlan0";
  std::string cmd = std::string("ifconfig ") + ifname + " | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'";
  std::string out;
  if (tavo_popen_read(cmd, out, 64) < 0) return -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  struct in_addr addr{};
  if (out.empty() || inet_pton(AF_INET, out.c_str(), &addr) != 1) return -1;
  tavo_text_copy(tavo_dev_info.LwIP_ip, out.c_str());
  return 0;
}

int product_set_mac() {
  const std::string cmd = "ifconfig wlan0 | grep 'HWaddr' | awk '{ print $5}'";
  std::string out;
  for (int tries = 1;; ++tries) {
    tavo_popen_read(cmd, out, 18);
    if (!out.empty()) break;
    TAVO_LOGW("get mac failed!\n");
    if (tries >= kMacReadTries) {
      TAVO_LOGW("cmd get mac failed!!!\n");
      return -1;
    }
    tavo_sleep(1);
  }
  unsigned b[6];
  if (sscanf(out.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    TAVO_LOGW("get mac failed! '%s' is not a MAC\n", out.c_str());
    return -1;
  }
  for (int i = 0; i < 6; ++i) tavo_dev_info.host_mac[i] = static_cast<uint8_t>(b[i]);
  TAVO_LOGI("get host mac is :%x %x %x %x %x %x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
  return 0;
}

int product_set_host_mac() {
  std::string text;
  text_read(tavo_path(TAVO_DATA_DIR TAVO_MAC_FILE_NAME), text, 64);
  if (text.size() != TAVO_HOST_MAC_STR_LEN || strlen(text.c_str()) != TAVO_HOST_MAC_STR_LEN) {
    TAVO_LOGW("read host mac error: %s\n", text.c_str());
    return -1;
  }
  tavo_text_copy(tavo_dev_info.host_mac_str, text.c_str());
  TAVO_LOGI("read host mac success: %s\n", tavo_dev_info.host_mac_str);
  return 0;
}

// ---- generated secrets -----------------------------------------------------

int product_set_random_key() { return random_key_setup(false); }
int product_set_mqttuser() { return mqttuser_setup(false); }
int product_set_mqttpsw() { return mqttpsw_setup(false); }
int product_set_redispsw() { return redispsw_setup(false); }

int reset_host_randomkey_psw() {
  tavo_dev_info.random_key[0] = '\0';
  tavo_dev_info.mqttUser[0] = '\0';
  tavo_dev_info.mqttPsw[0] = '\0';
  tavo_dev_info.redisPsw[0] = '\0';
  int rc = 0;
  if (random_key_setup(true) != 0) rc = -1;
  if (mqttuser_setup(true) != 0) rc = -1;
  if (mqttpsw_setup(true) != 0) rc = -1;
  if (redispsw_setup(true) != 0) rc = -1;
  return rc;
}

// ---- start-up load ---------------------------------------------------------

int product_set_info(const tavo_dev_info_t* record) {
  TAVO_CHECK_ARG(record != nullptr);
  if (record != &tavo_dev_info) tavo_dev_info = *record;
  hidver_derive();

  if (product_set_LwIP_ip(1) != 0) TAVO_LOGW("host ip set fail!\n");
  product_set_mac();
  if (product_set_host_mac() != 0) {
    TAVO_LOGW("host mac set fail!\n");
    tavo_sleep(2);
    if (product_set_host_mac() != 0) {
      TAVO_LOGW("host mac set fail on second times,it will reboot now!\n");
      tavo_reboot();
      return -1;
    }
  }

  product_set_random_key();
  product_set_mqttuser();
  product_set_mqttpsw();
  product_set_redispsw();

  field_load("Gnetkey", tavo_dev_info.Gnetkey);
  field_load("dishost", tavo_dev_info.dishost);
  field_load("disport", tavo_dev_info.disport);
  field_load("homeId", tavo_dev_info.homeId);
  field_load("active", tavo_dev_info.is_actived);
  field_load("nluport", tavo_dev_info.nluport);
  field_load("nluhost", tavo_dev_info.nluhost);
  register_params_load();
  int32_t activation = 0;
  if (tavo_info_load("activation", &activation, sizeof activation, TYPE_NUMBER) == 0) {
    tavo_dev_info.is_activation = activation;
  } else {
    tavo_dev_info.is_activation = 0;
    tavo_info_save("activation", &tavo_dev_info.is_activation, sizeof tavo_dev_info.is_activation, TYPE_NUMBER);
  }
  {
    char order[64] = {0};
    if (tavo_info_load("orderID", order, sizeof order, TYPE_STRING) == 0) product_set_host_info_orderID(order);
  }
  field_load("nluinfo_flag", tavo_dev_info.nluinfo_flag);
  field_load("homeMac", tavo_dev_info.home_mac_str);
  field_load("homeKey", tavo_dev_info.home_key);
  {
    char ssid[128] = {0};
    char psw[128] = {0};
    if (tavo_info_load("ssid", ssid, sizeof ssid, TYPE_STRING) == 0) product_set_host_info_ssid(ssid);
    if (tavo_info_load("wifiPsw", psw, sizeof psw, TYPE_STRING) == 0) product_set_host_info_wifiPsw(psw);
  }

  product_set_host_info_gnetkey(tavo_dev_info.Gnetkey);
  tavo_dev_info.is_matched = tavo_dev_info.Gnetkey[0] != '\0' ? 1 : 0;
  // The register describes the host too; its MAC is what keeps the host from
  // being registered as one of its own sub-devices.
  tavo_host_info_t* host = product_get_host_list();
  tavo_text_copy(host->mac, tavo_dev_info.host_mac_str);
  tavo_text_copy(host->hid, tavo_dev_info.hid);
  tavo_text_copy(host->ip, tavo_dev_info.LwIP_ip);

  product_host_linkinglist_init();
  return 0;
}

// ---- the parameter file ----------------------------------------------------

int tavo_info_save(const char* key, const void* value, int size, param_type_t kind) {
  if (key == nullptr || value == nullptr) {
    TAVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  cjson_ptr item = param_item_make(key, value, size, kind);
  if (!item) return -1;
  std::lock_guard<std::mutex> lock(g_params_mutex);
  return params_save_locked(key, std::move(item));
}

int tavo_info_load(const char* key, void* value, int size, param_type_t kind) {
  if (key == nullptr || value == nullptr) {
    TAVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  const std::string path = params_path();
  std::string text;
  if (!text_read(path, text) || text.empty()) {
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
  std::lock_guard<std::mutex> lock(g_params_mutex);
  std::string text;
  // A damaged parameter file is never spread over the good copies.
  if (!text_read(params_path(), text) || !json_object_parse(text)) {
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
  if (!text_read(path, text, TAVO_PARAMS_MAX_SIZE) || text.empty()) {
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
      if (path_exists(p) && configure_file_json_type_verify(p.c_str()) == 0) {
        TAVO_LOGI("the file %s is right!\n", p.c_str());
        found = p;
      }
    }
    if (found.empty()) TAVO_LOGW("comfirm failed\n");
  }
  if (found.empty()) {
    std::string etc = params_etc_path();
    TAVO_LOGI("get %s\n", etc.c_str());
    if (!path_exists(etc)) TAVO_LOGW("%s isn't exist\n", etc.c_str());
    else if (configure_file_json_type_verify(etc.c_str()) != 0) TAVO_LOGW("%s isn't json type\n", etc.c_str());
    else found = etc;
  }
  if (found.empty() || found.size() >= out_size) return -1;
  memcpy(out, found.c_str(), found.size() + 1);
  return 0;
}

int tavo_params_config_file_comfirm() {
  std::lock_guard<std::mutex> lock(g_params_mutex);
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
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  }
  if (st.st_size == 0) reason = "fStat.st_size == 0";
  else if (access(path.c_str(), R_OK | W_OK) != 0) reason = "(access(path, R_OK |W_OK) == TAVO_FAIL)";
  else if (configure_file_json_type_verify(path.c_str()) != 0) reason = "It's not json type";
  if (reason == nullptr) return 0;
  TAVO_LOGW("'%s' file is error ,cover it by backup file!\n", path.c_str());
  TAVO_LOGW("%s\n", reason);
  char bk[512];
  if (get_backup_right_file_name(bk, sizeof bk) != 0) return -1;
  return params_copy(bk, path);
}

// ---- whole-file helpers ----------------------------------------------------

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
  if (path == nullptr || !text_read(path, text) || !path_exists(path)) {
    TAVO_LOGW("file open fail!\n\n");
    text.clear();
  }
  char* out = static_cast<char*>(malloc(text.size() + 1));
  TAVO_CHECK_MALLOC(out, text.size() + 1);
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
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
    std::lock_guard<std::mutex> lock(g_params_mutex);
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

// ---- the clock -------------------------------------------------------------

int product_set_systime(char* time, int zone) {
  if (time == nullptr) return -1;
  int year, mon, day, hour, min, sec;
  if (sscanf(time, "%4d-%2d-%2d %2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
    TAVO_LOGW("time text '%s' is not a time\n", time);
    return -1;
  }
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  time_t when = timegm(&t) + static_cast<time_t>(zone) * 3600;
  struct tm local{};
  if (gmtime_r(&when, &local) == nullptr) return -1;
  char text[64];
  int len = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (len != 19) {
    TAVO_LOGW("time text '%s' is out of range\n", time);
    return -1;
  }
  // The caller's text is rewritten only when it has room for the full form.
  if (strlen(time) >= 19) memcpy(time, text, 20);
  TAVO_LOGI("systime -> %s\n", text);

  tavo_run({"timedatectl", "set-ntp", "false"});
  TAVO_LOGI("timedatectl set-time \"%s\"\n", text);
  tavo_run({"timedatectl", "set-time", text});
  int rc = -1;
  std::string out;
  if (tavo_popen_read("timedatectl status | grep -w \"Local time\" | awk '{ print $4, $5}'", out, 19) < 0) {
    TAVO_LOGW("f_timestatus file popen is fail!\n");
  } else if (out.size() >= 16 && out.compare(0, 16, text, 16) == 0) {
    TAVO_LOGI("RTC time set success!\n");
    rc = 0;
  } else {
    TAVO_LOGW("RTC time set fail! time:%s\n", out.c_str());
  }
  tavo_run({"timedatectl", "set-ntp", "true"});
  return rc;
}

int product_synctime_autoSync() {
  std::string out;
  int rc = tavo_run_read({"ntpdate", kNtpServer}, out, 1024);
  if (rc < 0 && out.empty()) {
    TAVO_LOGW("popen failed!\n");
    return -1;
  }
  if (out.empty()) {
    TAVO_LOGW("read failed!\n");
    TAVO_LOGW("the ntpdate failed!\n\n");
    return -1;
  }
  TAVO_LOGI("read content is %s\n\n", out.c_str());
  if (out.find("offset") != std::string::npos) {
    TAVO_LOGI("the ntpdate success!\n\n");
    return 0;
  }
  TAVO_LOGW("the ntpdate failed!\n\n");
  return -1;
}

int product_systime_calibrate(int kind, char* time) {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (tavo_dev_info.time_calibration == TAVO_TIME_CALIBRATED) {
      TAVO_LOGI("the system time is calibrated!\n");
      return 0;
    }
    if (tavo_dev_info.time_calibration == TAVO_TIME_CALIBRATING) {
      TAVO_LOGW("the system time is calibrating!\n");
      return -1;
    }
    tavo_dev_info.time_calibration = TAVO_TIME_CALIBRATING;
  }
  int rc = -1;
  if (kind == 0) {
    TAVO_LOGI("calibrate the system time by manual,time:%s\n", time != nullptr ? time : "");
    if (time != nullptr) rc = product_set_systime(time, 0);
  } else if (kind == 1) {
    TAVO_LOGI("calibrate the system time by automatic\n");
    rc = product_synctime_autoSync();
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (rc != 0) {
      tavo_dev_info.time_calibration = TAVO_TIME_NOT_CALIBRATED;
      return -1;
    }
    tavo_dev_info.time_calibration = TAVO_TIME_CALIBRATED;
    first = !g_first_calibration_done;
    g_first_calibration_done = true;
  }
  if (first) schedules_recompute_after_calibration();
  return 0;
}
