#include "tavo_info.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_flash.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info_internal.h"

tavo_dev_info_t tavo_dev_info = {};

namespace {

constexpr int kMacReadTries = 50;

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
std::mutex tavo_info_key_mutex;

namespace {

// The hub, the request thread and the cloud relay open packets with the
// host's keys while binding or a reset rewrites them. A getter therefore
// hands out an immutable copy of the key as it stands, and a change makes a
// new copy rather than rewriting the one a reader may still hold. Keys change
// a handful of times in the life of the process (binding, a reset), so every
// copy is kept for its life.
char* key_get(const char* field, std::size_t size) {
  static auto& copies = *new std::vector<std::unique_ptr<char[]>>();
  static auto& current = *new std::map<const char*, const char*>();
  std::lock_guard<std::mutex> lock(tavo_info_key_mutex);
  const char*& now = current[field];
  if (now == nullptr || strncmp(now, field, size) != 0) {
    auto copy = std::make_unique<char[]>(size);
    memcpy(copy.get(), field, size);
    copy[size - 1] = '\0';
    now = copy.get();
    copies.push_back(std::move(copy));
  }
  return const_cast<char*>(now);
}

}  // namespace

char* product_get_default_key() { return key_get(tavo_dev_info.default_key, sizeof tavo_dev_info.default_key); }
char* product_get_random_key() { return key_get(tavo_dev_info.random_key, sizeof tavo_dev_info.random_key); }
char* product_get_Gnetkey() { return key_get(tavo_dev_info.Gnetkey, sizeof tavo_dev_info.Gnetkey); }
char* product_get_host_mac_str() { return tavo_dev_info.host_mac_str; }
uint8_t* product_get_host_mac() { return tavo_dev_info.host_mac; }
std::string product_get_host_mac_text() {
  const uint8_t* m = tavo_dev_info.host_mac;
  char text[13];
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}
char* product_get_mac_str() { return tavo_dev_info.home_mac_str; }
char* product_get_home_key() { return key_get(tavo_dev_info.home_key, sizeof tavo_dev_info.home_key); }
char* product_get_mid_str() { return tavo_dev_info.mid_str; }
char* product_get_homeHost_mid_str() { return tavo_dev_info.homeHostMid_str; }
char* product_get_dis_host() { return tavo_dev_info.dishost; }
uint16_t product_get_dis_port() { return tavo_dev_info.disport; }
char* product_get_nlu_host() { return tavo_dev_info.nluhost; }
uint16_t product_get_nlu_port() { return tavo_dev_info.nluport; }
int product_get_homeId() { return tavo_dev_info.homeId; }
int product_get_active_status() { return tavo_dev_info.is_actived; }
int product_get_activation() { return tavo_dev_info.is_activation; }
char* product_get_mqttuser() { return tavo_dev_info.mqttUser; }
char* product_get_mqttpsw() { return tavo_dev_info.mqttPsw; }
char* product_get_redispsw() { return tavo_dev_info.redisPsw; }
char* product_get_LwIP_ip() { return tavo_dev_info.LwIP_ip; }
char* product_get_systime() {
  // Each thread its own text: two threads asking at once never see each
  // other's half-written time.
  thread_local char systime[20];
  // The system clock counts UTC seconds; the host shows UTC+8.
  time_t now = tavo_clock_now() + 28800;
  struct tm t{};
  gmtime_r(&now, &t);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  tavo_text_copy(systime, text);
  return systime;
}

// ---- setters that persist --------------------------------------------------

namespace {

// Shared rule of the text setters: refuse null or empty, write only a change.
template <std::size_t N>
int text_param_set(char (&field)[N], const char* text, const char* key) {
  if (text == nullptr || text[0] == '\0') return -1;
  char next[N];
  tavo_text_copy(next, text);
  {
    // Key fields are read under this lock by their getters.
    std::lock_guard<std::mutex> lock(tavo_info_key_mutex);
    if (strcmp(field, next) == 0) return 0;
    tavo_text_copy(field, next);
  }
  return tavo_info_save(key, next, N, TYPE_STRING);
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

// ---- interfaces and the MAC file -------------------------------------------

int tavo_info_ip_parse(std::string_view text, char* ip, std::size_t ip_size) {
  std::string out(text.substr(0, text.find('\0')));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  struct in_addr addr{};
  if (out.empty() || inet_pton(AF_INET, out.c_str(), &addr) != 1 || ip == nullptr || out.size() >= ip_size) return -1;
  memcpy(ip, out.c_str(), out.size() + 1);
  return 0;
}

int tavo_info_mac_parse(std::string_view text, uint8_t mac[6]) {
  const std::string out(text);
  unsigned b[6];
  if (sscanf(out.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return -1;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return 0;
}

int product_set_LwIP_ip(int eth) {
  const char* ifname = eth ? "eth0" : "wlan0";
  std::string cmd = std::string("ifconfig ") + ifname + " | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'";
  std::string out;
  if (tavo_popen_read(cmd, out, 64) < 0) return -1;
  return tavo_info_ip_parse(out, tavo_dev_info.LwIP_ip, sizeof tavo_dev_info.LwIP_ip);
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
  uint8_t* b = tavo_dev_info.host_mac;
  if (tavo_info_mac_parse(out, b) != 0) {
    TAVO_LOGW("get mac failed! '%s' is not a MAC\n", out.c_str());
    return -1;
  }
  TAVO_LOGI("get host mac is :%x %x %x %x %x %x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
  return 0;
}

int product_set_host_mac() {
  std::string text;
  char id[sizeof tavo_dev_info.host_mac_str];
  // A MAC file that cannot be read or holds no valid id counts as missing.
  if (!tavo_file_text_read(tavo_path(TAVO_DATA_DIR TAVO_MAC_FILE_NAME), text, 64) ||
      tavo_host_id_parse(text, id, sizeof id) != 0) {
    TAVO_LOGW("read host mac error: %s\n", text.c_str());
    return -1;
  }
  tavo_text_copy(tavo_dev_info.host_mac_str, id);
  TAVO_LOGI("read host mac success: %s\n", tavo_dev_info.host_mac_str);
  return 0;
}

namespace {

// The MAC file check of the start (below this unit) makes the host id from
// the Wi-Fi MAC it reads here.
int wifi_mac_read(uint8_t mac[6]) {
  if (product_set_mac() != 0) return -1;
  memcpy(mac, tavo_dev_info.host_mac, sizeof tavo_dev_info.host_mac);
  return 0;
}

}  // namespace

void tavo_info_hooks_install() {
  tavo_flash_hooks_set({wifi_mac_read, tavo_params_config_file_comfirm});
  tavo_host_reset_wipe_set(tavo_info_clear);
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
  // The state the process starts in is put in place, not announced: nothing
  // changed, the host merely learnt what it is.
  tavo_info_state_load(TAVO_STATE_MATCH, tavo_dev_info.Gnetkey[0] != '\0' ? 1 : 0);
  tavo_info_state_load(TAVO_STATE_NET, 0);
  tavo_info_state_load(TAVO_STATE_TIME_CALIBRATION, TAVO_TIME_NOT_CALIBRATED);
  tavo_info_state_load(TAVO_STATE_RESTORE, 0);
  // The register describes the host too; its MAC is what keeps the host from
  // being registered as one of its own sub-devices.
  tavo_host_info_t* host = product_get_host_list();
  tavo_text_copy(host->mac, tavo_dev_info.host_mac_str);
  tavo_text_copy(host->hid, tavo_dev_info.hid);
  tavo_text_copy(host->ip, tavo_dev_info.LwIP_ip);

  product_host_linkinglist_init();
  return 0;
}
