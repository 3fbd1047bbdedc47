#pragma once
// Plug-in libraries: one converter library per module id ("mid"), loaded by
// the conversion layer from "/data/domuso/data/lib/". This unit keeps the
// installed versions ("so_config.json", parsed once and kept for the run),
// learns of new versions from the cloud's "firmware/..." topics (relayed to
// the local bus, where the client "so_server" receives them), downloads and
// verifies packages and unpacks them.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstddef>

#define TAVO_SO_CONFIG_PATH "/data/domuso/data/so_config.json"
#define TAVO_SO_LIB_DIR "/data/domuso/data/lib/"
#define TAVO_SO_DOWNLOAD_DIR "/data/domuso/data/so_file/temp"
#define TAVO_SO_DATA_DIR "/data/domuso/data/"
// The second field of every update topic.
#define TAVO_SO_MODEL_CODE "480917203366"
#define TAVO_SO_CLIENT "so_server"

// One module whose update topics the host follows. Modules are only added
// during a run; the head is read and written atomically because the refresh
// task, the receive thread and the subscription thread share the list.
typedef struct so_mqtt_sub_list {
  char mid[16];
  bool f_number_sub_wait;     // the module's "number" topic still to subscribe
  bool f_subNumber_sub_wait;  // some numbered topics still to subscribe
  cJSON* number_array;        // the module's announcement numbers
  cJSON* number_sub_flag_array;  // one 0/1 per number: subscribed yet
  struct so_mqtt_sub_list* next;
} so_mqtt_sub_list_t;
extern std::atomic<so_mqtt_sub_list_t*> so_mqtt_sub_list;

// At start: read and parse the version file; a missing or unreadable one is
// replaced by an empty object ("read is fail form %s"); one that is not JSON
// logs "!!!!so config parse to json failed!!!!". 0 or -1.
int tavo_so_config_load();
// Writes the version file whole, indented ("@@@so config file refreshing
// successfully"), then "sync". 0 or -1.
int tavo_so_config_save();
// `ver` / `specialVer` of a module into out (at most size - 1 characters);
// -1 when absent.
int get_soVersion_by_mid(const char* mid, char* out, std::size_t size);
int get_soSpecialVer_by_mid(const char* mid, char* out, std::size_t size);
// Sets the value (creating the module's object), saves and syncs. 0 or -1.
int update_so_version(const char* mid, const char* ver);
int update_so_special_version(const char* mid, const char* ver);
// Three dot-separated numbers, optionally after "V"/"v": -1 when the first
// is older, 0 equal, 1 newer, -2 for a null or unparsable text.
int so_version_compare(const char* ver1, const char* ver2);
// Started by tavo_init: the refresh task, the receive thread
// "envt_so_rx_data_handler" and the subscription thread "so_mqtt_sub_handler".
int tavo_so_refresh_server();
// Adds a module to the subscription list (its "number" topic follows on the
// next pass of the subscription thread); a known module is left as it is.
int so_mqtt_sub_list_add(const char* mid);
// The local-bus receiver of "so_server": copies and queues, never waits.
void local_so_env_receiver(const char* topic, const char* payload);
// Downloads, verifies (the MD5 after "?m=" in the address) and installs one
// package, then records the new version (and special version when given).
int soFile_update_task(const char* mid, const char* cur_ver, const char* new_ver, const char* url,
                       const char* special_ver);
// Installs a downloaded package: a bundle of the host's own module id, or
// one library straight into the library folder. 0 or -1.
int so_file_update_handle(const char* path, const char* special_ver);
// Unpacks a bundle's members; cover_all installs every "lib"/"cfg" member
// without comparing versions. 0 or -1.
int so_file_host_unpack(char** paths, int count, bool cover_all);
// "ver" of the host's own module id. 0 or -1.
int plugin_host_so_version(char* out, std::size_t size);

// A module id as it may appear in a file name: letters, digits and "_",
// 1 to 15 characters. Ids from messages are checked with it before use.
bool so_mid_valid(const char* mid);
// Extension rules against the home MAC text and the host's version: 0 when
// neither is on the unsupported list and one is on a supported list.
int so_exten_verify(const cJSON* rules, const char* mac, const char* ver);
// The two handlers of the receive thread, for one message each: the number
// list of a module and a numbered version announcement.
int so_number_list_handle(const char* topic, const char* payload);
int so_version_info_handle(const char* topic, const char* payload);
// Topics the next pass of the subscription thread subscribes (and marks as
// subscribed); the pass itself subscribes them on both buses.
int so_mqtt_sub_topics_take(char topics[][64], int max);
// Test resets: the parsed version file, and the module list with the queue
// of received messages.
void tavo_so_config_reset();
void tavo_so_list_reset();
