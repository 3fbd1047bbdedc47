// Plug-in update service: the module subscription list and its pass, the
// receive thread for the "firmware/..." topics, and the download task.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_curl.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_http_service.h"
#include "tavo_info.h"
#include "tavo_so.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_list.h"
#include "utils/host_mqtt/src/mqtt_service.h"

// Head of the module list; null while no module is known.
std::atomic<so_mqtt_sub_list_t*> so_mqtt_sub_list{nullptr};

namespace {

// Guards the modules' flags and number arrays (the head itself is atomic);
// a leaf lock: the pass copies its topics out and subscribes after unlocking.
std::mutex g_list_mutex;
// Announcements a module may have: the cloud lists a handful; more would
// only grow the subscriptions without end.
constexpr int kNumbersMax = 256;
// A sealed announcement larger than this is not opened.
constexpr std::size_t kPayloadMax = 64 * 1024;
// Must equal the column count of the topics buffers passed to so_mqtt_sub_topics_take.
constexpr int kTopicSize = 64;

tavo_thread_group g_so_threads;
local_pub_list_t g_rx_list;
std::once_flag g_rx_once;

// Both the bus receiver and the receive thread call this, so the queue is initialised exactly once
// by whichever comes first.
void rx_list_ready() { std::call_once(g_rx_once, [] { local_pub_list_init(&g_rx_list); }); }

// Caller holds g_list_mutex; a linear search for an exact id match.
so_mqtt_sub_list_t* find_locked(const char* mid) {
  for (so_mqtt_sub_list_t* n = so_mqtt_sub_list.load(); n != nullptr; n = n->next) {
    if (strcmp(n->mid, mid) == 0) return n;
  }
  return nullptr;
}

// Caller holds g_list_mutex. The new node goes to the head with f_number_sub_wait set, so the next
// pass subscribes its "number" topic. next is set before the head is stored, so a reader never
// sees a half-linked node.
so_mqtt_sub_list_t* add_locked(const char* mid) {
  auto* node = static_cast<so_mqtt_sub_list_t*>(calloc(1, sizeof(so_mqtt_sub_list_t)));
  TAVO_CHECK_MALLOC(node, sizeof(so_mqtt_sub_list_t));
  snprintf(node->mid, sizeof node->mid, "%s", mid);
  node->f_number_sub_wait = true;
  node->number_array = cJSON_CreateArray();
  node->number_sub_flag_array = cJSON_CreateArray();
  node->next = so_mqtt_sub_list.load();
  so_mqtt_sub_list.store(node);
  return node;
}

// "firmware/<mid>_<code>/<number or "number">" into its three fields.
bool topic_split(const char* topic, char (&mid)[16], char (&code)[16], char (&number)[16]) {
  // The id stops at the first '_': "firmware/abc_480917203366/7" gives "abc", "480917203366" and
  // "7", while an id holding '_' splits at its own first '_'. The code field is not compared with
  // TAVO_SO_MODEL_CODE here.
  return sscanf(topic, "firmware/%15[^_]_%15[^/]/%15s", mid, code, number) == 3;
}

// The payload decrypted with the host's default key, or empty.
std::string open_payload(const char* payload) {
  // An empty payload or one above kPayloadMax yields an empty result, which callers treat as
  // failure.
  const std::size_t len = strlen(payload);
  if (len == 0 || len > kPayloadMax) return {};
  // Decryption works in place, so the payload is copied together with its terminator.
  std::vector<char> buf(payload, payload + len + 1);
  int size = 0;
  if (tavo_aes_decrypt(product_get_default_key(), buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

// Sleeps `ms` of board time, so a test that moves the board clock shortens
// it; false once the service is stopping (seen within half a second).
bool board_pause(long ms) {
  // Converts ticks to milliseconds: at 100 ticks per second and 250 ticks, now is 2500 ms, and a
  // 5000 ms pause ends at 7500. Sleeping at most 500 ms per step lets a stop request end the wait
  // early.
  const long tps = tavo_clock_ticks_per_second();
  const long end = tavo_clock_ticks() * 1000 / tps + ms;
  while (!g_so_threads.stopping()) {
    const long left = end - tavo_clock_ticks() * 1000 / tps;
    if (left <= 0) return true;
    tavo_clock_sleep_ms(std::min(left, 500L));
  }
  return false;
}

// Handles one queued message at a time and waits 100 ms when the queue is empty. Any topic
// containing "number" anywhere, including inside the id, goes to the number-list handler, and
// every other topic to the version handler.
void* rx_data_handler(void*) {
  rx_list_ready();
  while (!g_so_threads.stopping()) {
    local_pub_msg* msg = local_pub_list_take(&g_rx_list);
    if (msg == nullptr) {
      g_so_threads.pause(100);
      continue;
    }
    TAVO_LOGI("input data to get_json_item:%s\n", msg->payload);
    if (strstr(msg->topic, "number") != nullptr) so_number_list_handle(msg->topic, msg->payload);
    else so_version_info_handle(msg->topic, msg->payload);
    TAVO_LOGI("json package analytic done!\n");
    local_pub_msg_free(msg);
    usleep(1000);
  }
  return nullptr;
}

// Registers the host's own module id first, so its "number" topic is in the first subscription
// pass, then starts the receive thread and ends.
void* refresh_task(void*) {
  so_mqtt_sub_list_add(product_get_mid_str());
  g_so_threads.start(rx_data_handler, "envt_so_rx_data_handler");
  return nullptr;
}

// Every 5 s of board time, drains batches of up to 64 pending topics. Each batch is subscribed on
// the local bus, with local_so_env_receiver as callback, and then on the cloud.
void* sub_handler(void*) {
  while (board_pause(5000)) {
    char topics[64][kTopicSize];
    int count;
    // A module with many numbers fills more than one batch.
    while ((count = so_mqtt_sub_topics_take(topics, 64)) > 0) {
      TAVO_LOGI("cloud mqtt sub %d topics\n", count);
      std::vector<const char*> list;
      for (int i = 0; i < count; ++i) {
        TAVO_LOGI("%d , topic:%s\n", i, topics[i]);
        list.push_back(topics[i]);
      }
      local_sub_topic_3(TAVO_SO_CLIENT, list.data(), count, local_so_env_receiver);
      const int ret = cloud_sub_topic(list.data(), count);
      if (ret != 0) TAVO_LOGW("cloud mqtt sub failed,ret = %d\n", ret);
      TAVO_LOGI("local mqtt sub %d topics\n", count);
    }
  }
  return nullptr;
}

// The MD5 the cloud puts after "?m=" in the address: 32 hex digits.
bool md5_from_url(const char* url, char (&out)[33]) {
  // For "...?m=" followed by 32 hex digits and then the end or '&', the digits are copied. A short
  // text stops at its terminator, which is not a hex digit, so nothing past it is read, and a 33rd
  // hex digit refuses the address.
  const char* at = strstr(url, "?m=");
  if (at == nullptr) return false;
  at += 3;
  for (int i = 0; i < 32; ++i) {
    if (!isxdigit(static_cast<unsigned char>(at[i]))) return false;
    out[i] = at[i];
  }
  out[32] = '\0';
  return at[32] == '\0' || at[32] == '&';
}

// Write callback for the download: each received chunk goes to the FILE given as ptr_write.
std::size_t write_file(char* ptr, std::size_t size, std::size_t nmemb, void* data) {
  return fwrite(ptr, size, nmemb, static_cast<FILE*>(data));
}

}  // namespace

// An invalid id gives -1; a known id returns 0 without touching its flags.
int so_mqtt_sub_list_add(const char* mid) {
  if (!so_mid_valid(mid)) return -1;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  if (find_locked(mid) == nullptr) add_locked(mid);
  return 0;
}

// Fills at most max topics and marks each one subscribed as it is copied. For example, with max 64
// and a waiting "number" topic, a module with 70 unsubscribed numbers gets the number topic plus
// 63 numbers; left stays true, and the next call takes the last 7.
int so_mqtt_sub_topics_take(char topics[][64], int max) {
  int count = 0;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (so_mqtt_sub_list_t* n = so_mqtt_sub_list.load(); n != nullptr && count < max; n = n->next) {
    if (n->f_number_sub_wait) {
      snprintf(topics[count++], kTopicSize, "firmware/%s_%s/number", n->mid, TAVO_SO_MODEL_CODE);
      TAVO_LOGI("will subscribe topic %s , insert to list\n", topics[count - 1]);
      n->f_number_sub_wait = false;
    }
    // Modules with no pending numbered topics add nothing further.
    if (!n->f_subNumber_sub_wait) continue;
    const int size = cJSON_GetArraySize(n->number_array);
    bool left = false;
    for (int i = 0; i < size; ++i) {
      cJSON* flag = cJSON_GetArrayItem(n->number_sub_flag_array, i);
      // Flags already set to 1 are skipped, so a numbered topic is handed out once.
      if (flag == nullptr || flag->valueint != 0) continue;
      if (count == max) {
        left = true;
        break;
      }
      snprintf(topics[count++], kTopicSize, "firmware/%s_%s/%d", n->mid, TAVO_SO_MODEL_CODE,
               cJSON_GetArrayItem(n->number_array, i)->valueint);
      TAVO_LOGI("will subscribe topic %s , insert to list\n", topics[count - 1]);
      cJSON_SetNumberValue(flag, 1);
    }
    n->f_subNumber_sub_wait = left;
  }
  return count;
}

// Null input is dropped; the queue is made ready here because the bus may deliver before the
// service threads start.
void local_so_env_receiver(const char* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return;
  rx_list_ready();
  local_pub_list_insert(&g_rx_list, topic, payload, 0, false);
}

// The topic must split and the payload must decrypt to a JSON array. An unknown id is added to the
// list, so its "number" topic is subscribed as well. Items must be whole numbers from 0 to
// 2147483647; duplicates and numbers past kNumbersMax are skipped. With [3,5] known and a payload
// of [5,7,"x"], only 7 is added, with flag 0, and the wait flag is set.
int so_number_list_handle(const char* topic, const char* payload) {
  char mid[16], code[16], number[16];
  if (!topic_split(topic, mid, code, number)) {
    TAVO_LOGW("mid code  number extracted failed! topic : %s\n", topic);
    return -1;
  }
  const std::string plain = open_payload(payload);
  if (plain.empty()) {
    TAVO_LOGW("decrypt failed!\n");
    return -1;
  }
  cjson_ptr list = tavo_json_parse(plain.c_str());
  if (!cJSON_IsArray(list.get())) {
    TAVO_LOGW("cJSON_Parse failed or type isn't array!\n");
    return -1;
  }
  if (!so_mid_valid(mid)) return -1;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  so_mqtt_sub_list_t* node = find_locked(mid);
  if (node == nullptr) node = add_locked(mid);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list.get()) {
    long long n = 0;
    if (!tavo_json_whole(item, 0, 2147483647.0, &n)) continue;
    bool known = false;
    const cJSON* have = nullptr;
    cJSON_ArrayForEach(have, node->number_array) known = known || have->valueint == n;
    if (known || cJSON_GetArraySize(node->number_array) >= kNumbersMax) continue;
    cJSON_AddItemToArray(node->number_array, cJSON_CreateNumber(static_cast<double>(n)));
    cJSON_AddItemToArray(node->number_sub_flag_array, cJSON_CreateNumber(0));
    node->f_subNumber_sub_wait = true;
  }
  return 0;
}

// The topic only supplies the announcement number; the module id, address and version come from
// the decrypted body.
int so_version_info_handle(const char* topic, const char* payload) {
  char tmid[16], code[16], number[16];
  if (!topic_split(topic, tmid, code, number)) {
    TAVO_LOGW("mid code  number extracted failed! topic : %s\n", topic);
    return -1;
  }
  TAVO_LOGI("Exracted successfully , mid : %s , code : %s , numbers : %s\n", tmid, code, number);
  const std::string plain = open_payload(payload);
  // An empty decryption result does not parse, so it fails the object check.
  cjson_ptr info = tavo_json_parse(plain.c_str());
  if (!cJSON_IsObject(info.get())) {
    TAVO_LOGW("so info invalid!\n");
    return -1;
  }
  const char* mid = tavo_json_str(info.get(), "mid");
  const cJSON* so = cJSON_GetObjectItemCaseSensitive(info.get(), "so");
  if (mid == nullptr || tavo_json_str(info.get(), "code") == nullptr || !cJSON_IsObject(so)) {
    TAVO_LOGW("key-value uncompelete!\n");
    return -1;
  }
  const char* url = tavo_json_str(so, "fileHttps");
  const char* version = tavo_json_str(so, "version");
  if (url == nullptr || version == nullptr) {
    TAVO_LOGW("so Items type illegal\n");
    return -1;
  }
  // The id names files and folders: nothing but a plain id goes further.
  if (!so_mid_valid(mid)) {
    TAVO_LOGW("so info invalid!\n");
    return -1;
  }
  const cJSON* ext_item = cJSON_GetObjectItemCaseSensitive(so, "extention");
  // The rules come as a JSON text; an object is taken as well.
  cjson_ptr ext_parsed;
  // Rules stay null when "extention" is missing, or is neither an object nor text holding a JSON
  // object.
  const cJSON* rules = cJSON_IsObject(ext_item) ? ext_item : nullptr;
  if (cJSON_IsString(ext_item)) {
    ext_parsed = tavo_json_parse(ext_item->valuestring);
    if (cJSON_IsObject(ext_parsed.get())) rules = ext_parsed.get();
  }
  char special[32], local[32];
  const bool has_special = get_soSpecialVer_by_mid(mid, special, sizeof special) == 0;
  const bool has_local = get_soVersion_by_mid(mid, local, sizeof local) == 0;
  // Without rules, a module with a recorded special version is left alone. One with no recorded
  // version installs from "0.0"; otherwise the versions are compared, e.g. local "V1.2.3" against
  // "1.2.4" gives -1 and an update.
  if (rules == nullptr) {
    if (has_special) {
      TAVO_LOGI("this mid so config is special config,the input config is nornally ,ignore!\n");
      return 0;
    }
    if (!has_local) {
      TAVO_LOGI("Version configuration information for the %s MID SO library does not exist.\n", mid);
      return soFile_update_task(mid, "0.0", version, url, nullptr);
    }
    switch (so_version_compare(local, version)) {
      case -1:
        TAVO_LOGI("so version have newly,update\n");
        return soFile_update_task(mid, local, version, url, nullptr);
      case 0: TAVO_LOGI("config version is compare\n"); return 0;
      case 1: TAVO_LOGI("config version keeping \n"); return 0;
      default: TAVO_LOGW("version compare failed! ver1:%s ver2:%s\n", local, version); return -1;
    }
  }
  // With rules, the recorded special version (or "0") is compared with the topic number: special
  // "12" against topic "15" is older, so the rules are checked and "15" is recorded as the new
  // special version after installing.
  const int cmp = compare_numeric_strings(has_special ? special : "0", number);
  // The comparison result is used only when both texts are all digits; anything else is refused.
  const bool parsable = strspn(number, "0123456789") == strlen(number) &&
                        (!has_special || strspn(special, "0123456789") == strlen(special));
  if (!parsable) {
    TAVO_LOGW("config version compare fail,config :%s , so config ver:%s\n", has_special ? special : "", number);
    return -1;
  }
  if (cmp == 0) {
    TAVO_LOGI("config version is compare\n");
    return 0;
  }
  if (cmp > 0) {
    TAVO_LOGI("config version keeping \n");
    return 0;
  }
  TAVO_LOGI("config version have newly\n");
  if (so_exten_verify(rules, product_get_mac_str(), product_get_hidver()) != 0) {
    TAVO_LOGW("exten verify failed!\n");
    return -1;
  }
  TAVO_LOGI("exten verify pass!\n");
  return soFile_update_task(mid, has_local ? local : "0.0", version, url, number);
}

// Steps run in order: the id is checked, the MD5 is taken from the address, the package is
// downloaded, the checksum is compared, the package is installed, then the version and special
// version are recorded. Any failure returns -1 before a version is written.
int soFile_update_task(const char* mid, const char* cur_ver, const char* new_ver, const char* url,
                       const char* special_ver) {
  if (!so_mid_valid(mid) || url == nullptr || new_ver == nullptr) return -1;
  TAVO_LOGI("the mid %s SO library will be updated from %s to %s.url :%s\n", mid, cur_ver, new_ver, url);
  char md5[33];
  if (!md5_from_url(url, md5)) {
    TAVO_LOGW("get md5 value from url failed!!\n");
    return -1;
  }
  const std::string dir = tavo_path(TAVO_SO_DOWNLOAD_DIR);
  // One fixed file per module id; "w+" truncates any earlier download.
  const std::string path = dir + "/" + mid + ".tar.gz";
  create_directories(dir.c_str());
  TAVO_LOGI("Will download file :%s from %s\n", path.c_str(), url);
  FILE* file = fopen(path.c_str(), "w+");
  if (file == nullptr) return -1;
  tavo_curl_class_t request;
  memset(&request, 0, sizeof request);
  tavo_curl_object_clean(&request);
  tavo_curl_url_load(&request, url, strlen(url));
  request.timeout = 1800;
  request.default_progress = true;
  request.if_error = true;
  request.func_write = write_file;
  request.ptr_write = file;
  std::string ca = tavo_http_ca_file();
  // path_verify points into the local ca string, so it is reset to null before the request object
  // is cleaned.
  if (!ca.empty()) request.path_verify = ca.data();
  const int got = tavo_curl_get_request(&request);
  request.path_verify = nullptr;
  tavo_curl_object_clean(&request);
  // A failed close means buffered data may not have reached the file, so the download counts as
  // failed.
  const bool written = fclose(file) == 0;
  if (got != 0 || !written) {
    TAVO_LOGW("download failed\n");
    return -1;
  }
  TAVO_LOGI("%s download successful\n", path.c_str());
  char actual[33] = {0};
  // Compared without case, so upper- and lower-case hex digits in the address both match.
  if (file_md5sum_get(path.c_str(), actual) != 0 || strcasecmp(actual, md5) != 0) {
    TAVO_LOGW("so file md5 verify failed! file md5:%s ; verify md5 : %s\n", actual, md5);
    return -1;
  }
  TAVO_LOGI("so file md5 verify successfully!\n");
  if (so_file_update_handle(path.c_str(), special_ver) != 0) return -1;
  if (update_so_version(mid, new_ver) != 0) {
    TAVO_LOGW("update_so_version failed!\n");
    return -1;
  }
  if (special_ver != nullptr && update_so_special_version(mid, special_ver) != 0) {
    TAVO_LOGW("update_so_special_version  failed!\n");
    return -1;
  }
  return 0;
}

// When claim refuses, 0 is returned and nothing is started again. Otherwise both threads are
// started, and a failure of either gives -1.
int tavo_so_refresh_server() {
  rx_list_ready();
  if (!g_so_threads.claim()) return 0;
  int rc = g_so_threads.start(refresh_task, "tavo_so_refresh_task");
  if (g_so_threads.start(sub_handler, "so_mqtt_sub_handler") != 0) rc = -1;
  return rc == 0 ? 0 : -1;
}

// Threads are stopped first so none touches the list while it is freed; the head is detached
// atomically, then each node and its arrays are released and any queued messages are discarded.
void tavo_so_list_reset() {
  g_so_threads.stop();
  g_so_threads.reset();
  std::lock_guard<std::mutex> lock(g_list_mutex);
  so_mqtt_sub_list_t* n = so_mqtt_sub_list.exchange(nullptr);
  while (n != nullptr) {
    so_mqtt_sub_list_t* next = n->next;
    cJSON_Delete(n->number_array);
    cJSON_Delete(n->number_sub_flag_array);
    free(n);
    n = next;
  }
  rx_list_ready();
  while (local_pub_msg* msg = local_pub_list_take(&g_rx_list)) local_pub_msg_free(msg);
}
