// The event hub: the 38 subscriptions of the client "master_control", the
// receive queue, the worker that opens every envelope and the prefix table
// that picks its handler.
//
// The subscription callback runs on the MQTT library's thread and only copies
// and queues. The worker sleeps on a condition variable until something is
// queued, so an event storm (a whole floor of lights reporting at once) is
// drained as fast as the handlers go, in arrival order, on one thread.
#include "tavo_uds.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>

#include "common/tavo_aes.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_request.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

namespace {

// ---- the queue -------------------------------------------------------------

local_sub_list_t local_mqtt_msg_list;
std::once_flag g_init_once;
int g_init_result = -1;
std::atomic<bool> g_list_ready{false};
// The worker waits on these for the life of the process; they are never
// destroyed, so the exit of the process does not tear them down under it.
std::mutex& g_wait_mutex = *new std::mutex;
std::condition_variable& g_wait_cv = *new std::condition_variable;
std::atomic<unsigned long> g_messages{0};
std::atomic<unsigned long> g_dispatched{0};
std::atomic<unsigned long> g_dropped{0};
std::atomic<unsigned long> g_own_status{0};
std::atomic<unsigned long> g_overflow{0};

const char* const kClientId = "master_control";

// Messages the worker may have waiting. At subscription the broker hands over
// every retained record at once (up to 1000 device records, "TimerInfo", the
// statuses): the bound sits well above that burst, and only a worker stuck
// for minutes reaches it. What comes then is dropped and counted rather than
// growing the process until the board runs out of memory.
constexpr int kQueueBound = 4096;

int queue_count() {
  tavo_sem_guard lock(&local_mqtt_msg_list.sem);
  return local_mqtt_msg_list.count;
}

// ---- envelope helpers --------------------------------------------------------

typedef enum { SENDER_HOST = 0, SENDER_HOME, SENDER_DEVICE } sender_t;

bool same_mac(const char* a, const char* b) { return a != nullptr && b != nullptr && b[0] != '\0' && strcmp(a, b) == 0; }

// The key that opens the envelope, copied out so no register entry is held
// across the decryption.
void envelope_key(const char* topic, const char* cid, const char* tcid, bool i_zero, char (&key)[17]) {
  if (strncmp(topic, "/jsonRequest", strlen("/jsonRequest")) == 0) {
    tavo_register_guard guard;
    const tavo_subdev_list_t* target = product_get_subdev_form_host(tcid);
    if (target != nullptr) tavo_text_copy(key, static_cast<const char*>(target->key));
    else tavo_text_copy(key, i_zero ? product_get_random_key() : product_get_default_key());
    return;
  }
  if (!i_zero) {
    tavo_text_copy(key, product_get_default_key());
    return;
  }
  tavo_register_guard guard;
  sender_t sender;
  const tavo_subdev_list_t* dev = nullptr;
  if (same_mac(cid, product_get_host_mac_str())) sender = SENDER_HOST;
  else if (same_mac(cid, product_get_mac_str())) sender = SENDER_HOME;
  else if ((dev = product_get_subdev_form_host(cid)) != nullptr) sender = SENDER_DEVICE;
  else if (strstr(topic, "jsonStatus") != nullptr) sender = product_get_home_key()[0] != '\0' ? SENDER_HOME : SENDER_HOST;
  else sender = SENDER_HOST;
  switch (sender) {
    case SENDER_HOST: tavo_text_copy(key, product_get_random_key()); break;
    case SENDER_HOME: tavo_text_copy(key, product_get_home_key()); break;
    case SENDER_DEVICE: tavo_text_copy(key, static_cast<const char*>(dev->key)); break;
  }
}

int envelope_drop() {
  g_dropped.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

// The last segment of a topic ("/jsonStatus/<home>/<device>": the device).
const char* topic_tail(const char* topic) {
  const char* slash = strrchr(topic, '/');
  return slash != nullptr ? slash + 1 : topic;
}

// A device status this host published itself (tavo_uds_pub_status.cpp):
// sealed under this host's MAC with i 0, addressed (tcid) to the device the
// topic names.
// The host publishes from its own register, so its copy coming back holds
// nothing new; handing it to the request thread would store and publish it
// again, for ever. Statuses of the bus services carry the device (or no) MAC
// as sender, and predicted statuses arrive on "/fakeStatus" under the home
// MAC: both still go through.
bool own_status_echo(const char* topic, const char* cid, const char* tcid, bool i_zero) {
  if (!i_zero || strncmp(topic, "/jsonStatus", strlen("/jsonStatus")) != 0) return false;
  if (tcid[0] == '\0' || strcmp(tcid, topic_tail(topic)) != 0) return false;
  return same_mac(cid, product_get_host_mac_str());
}

// Persistent device events were once published under the parent device's MAC
// but sealed with this host's random key; records retained then are still on
// the broker and are opened with that key when the parent's does not fit.
bool persist_old_seal(const char* topic, bool i_zero) {
  return i_zero && strncmp(topic, "store4massage/event/", strlen("store4massage/event/")) == 0;
}

// `pack` opened with `key` and parsed; null when the key does not fit.
cjson_ptr open_pack(const char* pack, const char* key) {
  std::string text(pack);
  int length = 0;
  if (tavo_aes_decrypt(key, text.data(), &length) != 0) return nullptr;
  text.resize(static_cast<size_t>(length));
  return tavo_json_parse(text.c_str());
}

// ---- the small handlers of the table ------------------------------------------

// `sub` of a payload as text; null when missing or not a string.
const char* payload_text(const cJSON* payload, const char* key) { return tavo_json_str(payload, key); }

int env_type_call(const char* topic, cJSON* payload, int (*handle)(cJSON*, const char*, const char*)) {
  cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  const char* sub = payload_text(payload, "sub");
  if (plaintext == nullptr || sub == nullptr) {
    TAVO_LOGW("plaintext_json or sub_json is null\n");
    return -1;
  }
  handle(plaintext, sub, topic);
  return 0;
}

int evnt_handler_cb_envType0(const char* topic, cJSON* payload) { return env_type_call(topic, payload, env_type_0_handle); }
int evnt_handler_cb_envType1(const char* topic, cJSON* payload) { return env_type_call(topic, payload, env_type_1_handle); }
int evnt_handler_cb_envType4(const char* topic, cJSON* payload) { return env_type_call(topic, payload, env_type_4_handle); }
int evnt_handler_cb_envType5(const char* topic, cJSON* payload) { return env_type_call(topic, payload, env_type_5_handle); }
int evnt_handler_cb_envType7(const char* topic, cJSON* payload) { return env_type_call(topic, payload, env_type_7_handle); }

int mac_sub_call(cJSON* payload, int (*handle)(cJSON*, const char*, const char*)) {
  cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  const char* mac = payload_text(payload, "mac");
  const char* sub = payload_text(payload, "sub");
  if (plaintext == nullptr || mac == nullptr || sub == nullptr) {
    TAVO_LOGW("plaintext_json or mac_json or sub_json is null\n");
    return -1;
  }
  return handle(plaintext, mac, sub);
}

int evnt_handler_cb_envPersist(const char*, cJSON* payload) { return mac_sub_call(payload, env_store4massage_handle); }
int evnt_handler_cb_timeInfo(const char*, cJSON* payload) { return mac_sub_call(payload, env_timeinfo_handle); }

// A schedule or switch-binding order from a sibling goes to the request
// thread as if it had been received from a device.
int evnt_handler_cb_frames(const char*, cJSON* payload) {
  const cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (plaintext == nullptr) {
    TAVO_LOGW("plaintext_json is null\n");
    return -1;
  }
  const char* sub = payload_text(payload, "sub");
  std::string text = tavo_json_print(plaintext);
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_UDS;
  if (tavo_uds_request_post(text, sock, sub) != 0) {
    TAVO_LOGW("tavo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

int evnt_handler_cb_jsonResp(const char* topic, cJSON*) {
  const char* slash = strrchr(topic, '/');
  if (slash == nullptr) {
    TAVO_LOGW("mac extra fail,%s\n", topic);
    return -1;
  }
  const char* mac = slash + 1;
  size_t len = strlen(mac);
  if (len < 12 || len > 16) {
    TAVO_LOGW("mac extra fail , length isn't between 12 and 16 , %s\n", mac);
    return -1;
  }
  bool udp;
  {
    tavo_register_guard guard;
    const tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    udp = dev != nullptr && dev->dev_type == DEV_TYPE_UDP;
  }
  if (udp) bincmd_retry_ack(mac, FLAG_RES_SUCCESS);
  return 0;
}

int evnt_handler_cb_BindRsp(const char* topic, cJSON* payload) {
  if (strcmp(topic, "scene/bind/resp") == 0) magic_bind_resp_payload_handle(payload);
  else magic_unbind_resp_payload_handle(payload);
  return 0;
}

int evnt_handler_cb_linkBroc(const char*, cJSON* payload) {
  cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (plaintext == nullptr) {
    TAVO_LOGW("plaintext_json is null\n");
    return -1;
  }
  scene_touch_status_push_handle(plaintext);
  return 0;
}

int evnt_handler_cb_sceneBroc(const char*, cJSON* payload) {
  scene_touch_status_push_handle(payload);
  return 1;
}

int evnt_handler_cb_mAppResore(const char*, cJSON* payload) {
  cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (plaintext == nullptr) {
    TAVO_LOGW("plaintext_json is null!\n");
    return -1;
  }
  return tavo_cloudbackup_handle(plaintext, nullptr);
}

int evnt_handler_cb_mAppRequest(const char*, cJSON*) {
  hostInfo_response_publish();
  return 0;
}

int evnt_handler_cb_roomSet(const char* topic, cJSON* payload) {
  env_device_room_set_handle(payload, topic);
  return 1;
}

int evnt_handler_cb_sceneSet(const char*, cJSON* payload) {
  env_scene_set_handle(payload, 0);
  return 1;
}

int evnt_handler_cb_soUpdate(const char*, cJSON*) {
  event_soUpdateRes_publish(200);
  return 1;
}

int evnt_handler_cb_hb(const char*, cJSON* payload) {
  event_hb_handle(payload);
  return 1;
}

}  // namespace

// Order matters: the first row whose topic prefixes the received topic wins.
const event_handle_map_s event_handle_map[TAVO_UDS_HANDLE_COUNT] = {
    {"/online", evnt_handler_cb_envType4},
    {"/key", evnt_handler_cb_envType1},
    {"/parameter", evnt_handler_cb_envType1},
    {"mqtt/connect", evnt_handler_cb_envType1},
    {"/jsonStatus", evnt_handler_cb_jsonStatus},
    {"/fakeStatus", evnt_handler_cb_jsonStatus},
    {"Timer/set", evnt_handler_cb_frames},
    {"/jsonRequest", evnt_handler_cb_jsonReq},
    {"/host", evnt_handler_cb_envType1},
    {"/fastcon/pair", evnt_handler_cb_envType5},
    {"/check", evnt_handler_cb_envType1},
    {"opGateway/info", evnt_handler_cb_envType7},
    {"opGateway/tokens", evnt_handler_cb_envType1},
    {"opDevices/update", evnt_handler_cb_envType7},
    {"/binStatus", evnt_handler_cb_binStatus},
    {"/jsonResponse", evnt_handler_cb_jsonResp},
    {"/linkpad2/scenebroadcast", evnt_handler_cb_linkBroc},
    {"store4massage/event/", evnt_handler_cb_envPersist},
    {"TimerInfo", evnt_handler_cb_timeInfo},
    {"devInfoHttp", evnt_handler_cb_envType7},
    {"roomInfoHttp", evnt_handler_cb_envType0},
    {"delDevInfoHttp", evnt_handler_cb_envType7},
    {"checkDevHttp", evnt_handler_cb_envType0},
    {"syncPersistentHttp", evnt_handler_cb_envType0},
    {"activationHttp", evnt_handler_cb_envType0},
    {"switchBindPush", evnt_handler_cb_frames},
    {"room/set", evnt_handler_cb_roomSet},
    {"scene/set/", evnt_handler_cb_sceneSet},
    {"soUpdate", evnt_handler_cb_soUpdate},
    {"/hb", evnt_handler_cb_hb},
    {"scene/broadcast", evnt_handler_cb_sceneBroc},
    {"/notice", evnt_handler_cb_notive},
    {"scene/bind/resp", evnt_handler_cb_BindRsp},
    {"scene/unbind/resp", evnt_handler_cb_BindRsp},
    {"/appInsInfo", evnt_handler_cb_appInfo},
    {"restore/cloud/touch", evnt_handler_cb_mAppResore},
    {"host/info/request", evnt_handler_cb_mAppRequest},
};

int event_dispatch_handle(const char* topic, cJSON* payload) {
  if (topic == nullptr) {
    TAVO_LOGW("topic  is null!\n");
    return -1;
  }
  for (int k = 0; k < TAVO_UDS_HANDLE_COUNT; ++k) {
    const event_handle_map_s& row = event_handle_map[k];
    if (strncmp(topic, row.topic, strlen(row.topic)) != 0) continue;
    TAVO_LOGD("topic %s paired with row %d [%s]\n", topic, k, row.topic);
    return row.handler(topic, payload);
  }
  TAVO_LOGW("topic can't paired\n");
  return -1;
}

int envt_subscribe_data_handle(const char* topic, const char* evt_data) {
  if (evt_data == nullptr) {
    TAVO_LOGW("evt_data  is null!\n");
    return envelope_drop();
  }
  if (topic == nullptr) topic = "";
  cjson_ptr env = tavo_json_parse(evt_data);
  if (!env) {
    TAVO_LOGW("message sub push json is null!\n");
    return envelope_drop();
  }
  // A member of the wrong kind is as good as missing: it can neither be
  // compared as a MAC nor decrypted.
  const char* cid = tavo_json_str(env.get(), "cid");
  const char* tcid = tavo_json_str(env.get(), "tcid");
  const char* pack = tavo_json_str(env.get(), "pack");
  const cJSON* i_json = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  if (cid == nullptr || tcid == nullptr || pack == nullptr || i_json == nullptr) {
    TAVO_LOGW("cid_json or tcid_json or pack_json or i_json is null!\n");
    return envelope_drop();
  }
  if (!cJSON_IsNumber(i_json)) {
    TAVO_LOGW(" i type is error!\n");
    return envelope_drop();
  }
  const bool i_zero = i_json->valuedouble == 0;
  if (own_status_echo(topic, cid, tcid, i_zero)) {
    TAVO_LOGD("status of '%s' this host published, not taken in again\n", tcid);
    g_own_status.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  char key[17] = {};
  envelope_key(topic, cid, tcid, i_zero, key);

  std::string text(pack);
  int length = 0;
  const bool opened = tavo_aes_decrypt(key, text.data(), &length) == 0;
  cjson_ptr payload;
  if (opened) {
    text.resize(static_cast<size_t>(length));
    payload = tavo_json_parse(text.c_str());
  }
  if (!payload && persist_old_seal(topic, i_zero)) {
    char random[17] = {};
    {
      tavo_register_guard guard;
      tavo_text_copy(random, product_get_random_key());
    }
    payload = open_pack(pack, random);
  }
  if (!opened && !payload) {
    TAVO_LOGW(" aes decrypt error!\n");
    return envelope_drop();
  }
  if (!payload) {
    TAVO_LOGW("payload_json is null!\n");
    return envelope_drop();
  }
  g_dispatched.fetch_add(1, std::memory_order_relaxed);
  if (event_dispatch_handle(topic, payload.get()) == -1) TAVO_LOGW("topic :%s ,handle result is failed\n", topic);
  return 0;
}

namespace {

void* envt_rx_data_handler(void*) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_wait_mutex);
      g_wait_cv.wait(lock, [] { return queue_count() > 0; });
    }
    local_sub_msg* msg = local_sub_list_take(&local_mqtt_msg_list);
    if (msg == nullptr) continue;
    tavo_uds_message_handle(msg->topic, msg->payload);
    local_sub_msg_free(msg);
    g_messages.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

void local_env_callback(const char* topic, const char* payload) { local_env_receiver(topic, payload); }

void* master_control_sub_thread(void* result) {
  *static_cast<int*>(result) = master_control_sub_service();
  return nullptr;
}

}  // namespace

void tavo_uds_message_handle(const char* topic, const char* payload) {
  if (payload == nullptr) return;
  // Text between the objects is skipped.
  const char* cursor = payload;
  char* object = nullptr;
  while (get_json_item_iter_str(&cursor, &object) != nullptr) {
    envt_subscribe_data_handle(topic, object);
    free(object);
  }
  TAVO_LOGD("json package analytic done!\n");
}

int local_env_receiver(const char* topic, const char* evt_data) {
  if (topic == nullptr || evt_data == nullptr || !g_list_ready.load()) return -1;
  if (queue_count() >= kQueueBound) {
    const unsigned long n = g_overflow.fetch_add(1, std::memory_order_relaxed) + 1;
    // One line for the first and then one per hundred: a stuck worker must
    // not also flood the log.
    if (n == 1 || n % 100 == 0) {
      TAVO_LOGW("hub queue holds %d messages, '%s' dropped (%lu dropped so far)\n", kQueueBound, topic, n);
    }
    return -1;
  }
  int rc = local_sub_list_insert(&local_mqtt_msg_list, kClientId, topic, evt_data, false);
  if (rc == 0) {
    // Taken under the worker's mutex so the wake-up cannot fall between its
    // look at the queue and its wait.
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    g_wait_cv.notify_one();
  }
  return rc;
}

int tavo_uds_init() {
  std::call_once(g_init_once, [] {
    local_sub_list_init(&local_mqtt_msg_list);
    g_list_ready = true;
    pthread_t tid;
    g_init_result = tavo_pthread_create_detach(&tid, nullptr, envt_rx_data_handler, nullptr, "envt_rx_data_handler");
  });
  return g_init_result == 0 ? 0 : -1;
}

int tavo_uds_filters(char filters[TAVO_UDS_FILTER_COUNT][64]) {
  static const char* const fixed[] = {
      "devInfoHttp/#",     "roomInfoHttp/#",     "store4massage/event/#", "/jsonStatus/#",
      "/online",           "/key",               "mqtt/connect",          "/parameter",
      "/jsonRequest/#",    "/notice/#",          "room/set/#",            "Timer/set/#",
      "scene/set/#",       "/host",              "/fastcon/pair",         "opGateway/info",
      "opGateway/tokens",  "opDevices/update/#", "/binStatus/#",          "/jsonResponse/#",
      "scene/broadcast",   "/linkpad2/scenebroadcast", "soUpdate",        "delDevInfoHttp/#",
      "checkDevHttp",      "syncPersistentHttp", "activationHttp",        "switchBindPush",
      "/notice",           "/jsonResponse/#",    "scene/bind/resp",       "scene/unbind/resp",
      "/appInsInfo",       "restore/cloud/touch", "host/info/request",
  };
  static_assert(sizeof fixed / sizeof fixed[0] == TAVO_UDS_FILTER_COUNT - 3);
  int n = 0;
  for (const char* f : fixed) snprintf(filters[n++], 64, "%s", f);
  const char* home = product_get_mac_str();
  snprintf(filters[n++], 64, "%s/%s", "TimerInfo", home);
  snprintf(filters[n++], 64, "%s/%s/#", "/hb", home);
  snprintf(filters[n++], 64, "%s/%s/#", "/fakeStatus", home);
  return n;
}

int master_control_sub_service() {
  char filters[TAVO_UDS_FILTER_COUNT][64];
  int n = tavo_uds_filters(filters);
  const char* list[TAVO_UDS_FILTER_COUNT];
  for (int k = 0; k < n; ++k) list[k] = filters[k];
  local_sub_topic_3(kClientId, list, n, local_env_callback);
  return 0;
}

int tavo_local_mqtt_sub() {
  int result = -1;
  pthread_t tid;
  if (pthread_create(&tid, nullptr, master_control_sub_thread, &result) != 0) {
    TAVO_LOGW("tavo_local_mqtt_sub thread failed\n");
    return -1;
  }
  pthread_join(tid, nullptr);
  return result;
}

int tavo_uds_queue_depth() {
  return g_list_ready.load() ? queue_count() : 0;
}

void tavo_uds_stats(tavo_uds_stats_t* out) {
  if (out == nullptr) return;
  out->messages = g_messages.load(std::memory_order_relaxed);
  out->dispatched = g_dispatched.load(std::memory_order_relaxed);
  out->dropped = g_dropped.load(std::memory_order_relaxed);
  out->own_status = g_own_status.load(std::memory_order_relaxed);
  out->overflow = g_overflow.load(std::memory_order_relaxed);
}

int tavo_uds_request_post(const std::string& text, const dev_socket_t& sock, const char* mac) {
  char* ctx = nullptr;
  if (mac != nullptr && mac[0] != '\0') {
    ctx = strdup(mac);
    TAVO_CHECK_MALLOC(ctx, strlen(mac) + 1);
  }
  int rc = tavo_request_post(DATA_TYPE_NEED_PARSE, text.c_str(), text.size(), sock, ctx);
  if (rc != 0) free(ctx);
  return rc;
}
