#pragma once
// The host's identity and parameter store: one process-wide record filled at
// start from the built-in defaults, the network interfaces, the MAC file and
// the parameter file, read everywhere through the product_get_* getters.
// Changes that must survive a restart go back to the parameter file, which is
// guarded by ten rolling copies in the data folder and one outside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The data folder, the MAC file and the whole-file helpers.
#include "common/tavo_flash.h"
// The run-time half: match, net and cloud state, clock, restore, settings.
#include "tavo_info_state.h"

// Board folders and files of the store (board paths, rooted by tavo_path()).
#define TAVO_CONFIGS_DIR "/data/domuso/configs"
#define TAVO_PARAMS_FILE_NAME "tavo_params.json"
#define TAVO_PARAMS_BK_PREFIX "params_file_bk"
#define TAVO_PARAMS_BK_COUNT 10
#define TAVO_PARAMS_ETC_DIR "/usr/local/etc/"
#define TAVO_PARAMS_ETC_NAME "tavo_params_bk.json"
// The reader of the parameter file takes it in one read of this size; a save
// that would make the file larger is refused.
#define TAVO_PARAMS_MAX_SIZE 2048

typedef enum {
  TYPE_STRING = 0,
  TYPE_NUMBER = 1,
  TYPE_ARRAY = 2,
} param_type_t;

// Texts hold at most one character less than their array. What the host is
// doing now (match, net and cloud state, the clock, a restore) is not here:
// it changes from many threads for the life of the process and lives in
// tavo_info_state.h.
typedef struct {
  char hid[40];
  char tcphost[32];
  char dathost[32];
  char dishost[33];
  char nluhost[33];
  char reportclientID[32];
  char host_mac_str[17];
  char home_mac_str[17];
  char ble_mac_str[17];
  char bssid_str[17];
  char default_key[17];
  char random_key[17];
  char home_key[17];
  char Gnetkey[9];
  char protocol_ver[16];
  char product_name[16];
  char LwIP_ip[16];
  char mid_str[8];
  char homeHostMid_str[16];
  char hidver[8];
  char version[8];
  uint8_t host_mac[6];
  unsigned int mid;
  unsigned int MidType;
  int lock;
  int homeId;
  uint16_t tcpport;
  uint16_t datport;
  uint16_t disport;
  uint16_t nluport;
  uint8_t ReportFreq;
  uint8_t server_time_enable;
  uint8_t fastconCnt;
  int is_actived;
  int is_activation;
  int nluinfo_flag;
  char mqttUser[20];
  char mqttPsw[33];
  char redisPsw[33];
} tavo_dev_info_t;

// The one record. Shared without a lock: texts are replaced in place and
// always stay terminated inside their arrays.
extern tavo_dev_info_t tavo_dev_info;

// Fills the hooks through which the units below reach this one: the MAC
// file check (Wi-Fi MAC, parameter-file check) and the host reset's wipe.
// Called at start before the MAC file check.
void tavo_info_hooks_install();

// Installs the defaults in `record` and merges the interfaces, the MAC file
// and the parameter file into the record. -2 for a null record.
int product_set_info(const tavo_dev_info_t* record);

// Getters: pointers into the record, or values.
char* product_get_hid();
char* product_get_hidver();
char* product_get_version();
char* product_get_protocol_ver();
char* product_get_default_key();
char* product_get_random_key();
char* product_get_Gnetkey();
char* product_get_host_mac_str();
uint8_t* product_get_host_mac();
// The Wi-Fi MAC as 12 lower-case hex digits.
std::string product_get_host_mac_text();
char* product_get_mac_str();  // MAC text of the home the host is bound to
char* product_get_home_key();
char* product_get_mid_str();
char* product_get_homeHost_mid_str();
char* product_get_dis_host();
uint16_t product_get_dis_port();
char* product_get_nlu_host();
uint16_t product_get_nlu_port();
int product_get_homeId();
int product_get_active_status();
int product_get_activation();
char* product_get_mqttuser();
char* product_get_mqttpsw();
char* product_get_redispsw();
char* product_get_LwIP_ip();
// The current local time (UTC+8) as "%04d-%02d-%02d %02d:%02d:%02d", in a
// buffer of the calling thread's own (good until its next call).
char* product_get_systime();

// Setters that write the parameter file only when the value changes.
int product_set_mac_str(const char* mac);
int product_set_home_key(const char* key);
int product_set_dis_server_info(const char* host, uint16_t port);
int product_set_nlu_server_info(const char* host, uint16_t port);
int product_set_homeId(int id);
int product_set_active_status(int active);
int product_set_activation(int state, int persist);
int product_set_Gnetkey(const char* key);

// Interfaces and the MAC file.
int product_set_LwIP_ip(int eth);  // 1: eth0, 0: wlan0
int product_set_mac();             // Wi-Fi MAC into host_mac
int product_set_host_mac();        // MAC file into host_mac_str
// The board-tool answers behind them, as text: the address printed for an
// interface (into ip, 0 or -1) and the "HWaddr" field (into mac, 0 or -1).
int tavo_info_ip_parse(std::string_view text, char* ip, std::size_t ip_size);
int tavo_info_mac_parse(std::string_view text, uint8_t mac[6]);

// Generated secrets: each is made only when the parameter file has none.
int product_set_random_key();
int product_set_mqttuser();
int product_set_mqttpsw();
int product_set_redispsw();
// Forgets the random key, the broker user and both passwords and makes new
// ones (which also rewrites the broker and Redis configuration).
int reset_host_randomkey_psw();

// The parameter file. `value` points to a text (TYPE_STRING), to a number
// of `size` bytes (TYPE_NUMBER: 1, 2 or 4) or to the JSON text of an array
// (TYPE_ARRAY). Both return 0 or -1.
int tavo_info_save(const char* key, const void* value, int size, param_type_t kind);
int tavo_info_load(const char* key, void* value, int size, param_type_t kind);

// File safety.
int tavo_info_backup();
int tavo_params_config_file_comfirm();
// Rooted path of the first valid copy of the parameter file into `out`;
// 0 when one was found, -1 otherwise.
int get_backup_right_file_name(char* out, std::size_t out_size);
// 0 when the file is not empty and its first 2048 bytes are one JSON object.
int configure_file_json_type_verify(const char* path);

// Factory wipe of the stored state.
int tavo_info_clear();

// The clock. `time` is a "%04d-%02d-%02d %02d:%02d:%02d" text that is
// rewritten in place with the zone applied (when it has room for it).
int product_systime_calibrate(int kind, char* time);
int product_set_systime(char* time, int zone);
int product_synctime_autoSync();
// The board-tool answers behind them, as text: 0 when the local time read
// back from "timedatectl status" is `want` to the minute, and 0 when the
// ntpdate output reports an offset; -1 otherwise.
int tavo_info_rtc_matches(std::string_view status, const char* want);
int tavo_info_ntpdate_ok(std::string_view out);
