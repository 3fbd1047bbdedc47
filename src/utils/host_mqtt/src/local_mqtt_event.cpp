#include "utils/host_mqtt/src/local_mqtt_event.h"

#include <MQTTAsync.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_socket.h"
#include "utils/ovela_rudal/src/tavo_log.h"

char uds_send_topic[LOCAL_MQTT_TOPIC_SIZE];

// One connection to the broker: a subscriber client (with its topics and
// callbacks) or a publisher thread's client.
typedef struct local_event_handle {
  MQTTAsync mqtt_client = nullptr;
  char clientid[LOCAL_MQTT_CLIENTID_SIZE] = {};
  local_mqtt_callback_t callback = nullptr;
  std::atomic<int> flag_local_conlost{0};
  std::atomic<int> flag_connect_local_fail{0};
  std::atomic<int> flag_subscribe_fail{0};
  std::atomic<int> flag_connected{0};
  std::atomic<int> flag_subscribed{0};
  // Set when the connection was lost: the next connection must learn whether
  // the broker still holds the session (and so the subscriptions).
  std::atomic<int> session_check{0};
  bool subscriber = false;
  std::mutex topics_mutex;
  std::vector<std::pair<std::string, local_mqtt_callback_t>> topics;
  struct local_event_handle* next = nullptr;
} local_event_handle;

typedef struct {
  local_event_handle* head;
  local_event_handle* last;
  sem_t sem;
  int count;
} local_mqtt_event_handle_list_t;

namespace {

local_pub_list_t g_ctrl_list;
local_pub_list_t g_status_list;
local_sub_list_t g_sub_list;
local_mqtt_event_handle_list_t g_handle_list;
sem_t local_mqtt_sub_lock;
std::once_flag g_lists_once;
std::mutex g_service_mutex;
bool g_service_started = false;

char g_random_key[17];
char g_user[20];
char g_psw[64];
std::mutex g_login_mutex;

void lists_ready() {
  std::call_once(g_lists_once, [] {
    local_pub_list_init(&g_ctrl_list);
    local_pub_list_init(&g_status_list);
    local_sub_list_init(&g_sub_list);
    g_handle_list.head = g_handle_list.last = nullptr;
    g_handle_list.count = 0;
    sem_init(&g_handle_list.sem, 0, 1);
    sem_init(&local_mqtt_sub_lock, 0, 1);
  });
}

void msleep(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

bool is_status_topic(const char* topic) { return strstr(topic, "jsonStatus") != nullptr; }

// ---- subscriber list --------------------------------------------------

local_event_handle* handle_find(const char* clientid) {
  tavo_sem_guard lock(&g_handle_list.sem);
  for (local_event_handle* h = g_handle_list.head; h != nullptr; h = h->next)
    if (strcmp(h->clientid, clientid) == 0) return h;
  return nullptr;
}

int handle_insert(local_event_handle* h) {
  tavo_sem_guard lock(&g_handle_list.sem);
  h->next = nullptr;
  if (g_handle_list.last != nullptr) g_handle_list.last->next = h;
  else g_handle_list.head = h;
  g_handle_list.last = h;
  g_handle_list.count++;
  return 0;
}

// Every callback registered for a filter that matches `topic`.
std::vector<local_mqtt_callback_t> callbacks_for(local_event_handle* h, const char* topic) {
  std::vector<local_mqtt_callback_t> out;
  std::lock_guard<std::mutex> lock(h->topics_mutex);
  for (const auto& [filter, cb] : h->topics) {
    if (!local_mqtt_topic_match(filter.c_str(), topic)) continue;
    bool seen = false;
    for (auto c : out) seen = seen || c == cb;
    if (!seen) out.push_back(cb);
  }
  return out;
}

// ---- connection -------------------------------------------------------

void subscribe_send(local_event_handle* h);

void on_connlost(void* context, char* cause) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connected = 0;
  h->session_check = 1;
  h->flag_local_conlost = 1;
  TAVO_MLOG(LOGLEVEL_MQTT, "[%s]Local mqtt connection lost......\n", h->clientid);
  TAVO_MLOG(LOGLEVEL_MQTT, "[%s]Local cause: %s\n", h->clientid, cause != nullptr ? cause : "");
}

// A connection (first or automatic reconnect) is up. The broker may have
// lost the session (restarted without persistence): then the subscriptions
// are gone and the library does not make them again, so the client would go
// deaf for good. The session flag is known only for connects we started;
// after an automatic reconnect it is unknown and the topics are subscribed
// again to be safe (the broker only replaces an existing subscription).
void session_restore(local_event_handle* h, int session_known, int session_present) {
  if (!h->subscriber || h->session_check.exchange(0) == 0) return;
  bool has_topics;
  {
    std::lock_guard<std::mutex> lock(h->topics_mutex);
    has_topics = !h->topics.empty();
  }
  if (!has_topics || (session_known && session_present)) return;
  if (session_known) TAVO_LOGW("[%s] broker has no session for the client, subscribing again\n", h->clientid);
  else TAVO_LOGW("[%s] reconnected, subscribing again\n", h->clientid);
  h->flag_subscribed = 0;
  subscribe_send(h);
}

void on_connected(void* context, char* /*cause*/) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_local_conlost = 0;
  h->flag_connected = 1;
  session_restore(h, 0, 0);
}

void on_connect_success(void* context, MQTTAsync_successData* response) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connect_local_fail = 0;
  h->flag_connected = 1;
  session_restore(h, 1, response != nullptr ? response->alt.connect.sessionPresent : 0);
}

void on_connect_failure(void* context, MQTTAsync_failureData* /*response*/) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connect_local_fail = 1;
}

int on_message(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
  auto* h = static_cast<local_event_handle*>(context);
  std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
  std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  if (!h->subscriber) {
    // Publisher connections subscribe to nothing; whatever comes anyway goes
    // to the dispatch thread.
    local_sub_list_insert(&g_sub_list, h->clientid, topic.c_str(), payload.c_str(), !is_status_topic(topic.c_str()));
    return 1;
  }
  TAVO_LOGI("[%s] message payload: %s --> %s\n", h->clientid, topic.c_str(), payload.c_str());
  std::vector<local_mqtt_callback_t> cbs = callbacks_for(h, topic.c_str());
  if (cbs.empty() && h->callback != nullptr) cbs.push_back(h->callback);
  for (auto cb : cbs) cb(topic.c_str(), payload.c_str());
  return 1;
}

void client_destroy(local_event_handle* h) {
  if (h->mqtt_client == nullptr) return;
  if (MQTTAsync_isConnected(h->mqtt_client)) MQTTAsync_disconnect(h->mqtt_client, nullptr);
  MQTTAsync_destroy(&h->mqtt_client);
  h->mqtt_client = nullptr;
  h->flag_connected = 0;
}

// Creates the client and starts its connect, with the start policy: up to 19
// tries, 6, 9, 12, ... s apart. 0 once started, -1 (client destroyed) when
// it never started.
int client_connect(local_event_handle* h, int connect_timeout) {
  client_destroy(h);
  int rc = MQTTAsync_create(&h->mqtt_client, LOCAL_MQTT_ADDRESS, h->clientid, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    TAVO_LOGW("[LOCAL]:Failed to create client, return code %d\n", rc);
    h->mqtt_client = nullptr;
    return -1;
  }
  MQTTAsync_setCallbacks(h->mqtt_client, h, on_connlost, on_message, nullptr);
  MQTTAsync_setConnected(h->mqtt_client, h, on_connected);
  h->flag_connect_local_fail = 0;
  h->flag_connected = 0;

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 60;
  opts.cleansession = 0;
  opts.maxInflight = 65535;
  {
    std::lock_guard<std::mutex> lock(g_login_mutex);
    opts.username = g_user;
    opts.password = g_psw;
  }
  opts.automaticReconnect = 1;
  opts.minRetryInterval = 3;
  opts.maxRetryInterval = 60;
  opts.connectTimeout = connect_timeout;
  opts.onSuccess = on_connect_success;
  opts.onFailure = on_connect_failure;
  opts.context = h;
  for (int attempt = 1; attempt <= 19; ++attempt) {
    rc = MQTTAsync_connect(h->mqtt_client, &opts);
    if (rc == MQTTASYNC_SUCCESS) return 0;
    if (attempt < 19) sleep(static_cast<unsigned>(3 * attempt + 3));
  }
  TAVO_LOGW("[LOCAL]:Failed to start connect, return code %d\n", rc);
  MQTTAsync_destroy(&h->mqtt_client);
  h->mqtt_client = nullptr;
  return -1;
}

void on_subscribe_success(void* context, MQTTAsync_successData* response) {
  auto* h = static_cast<local_event_handle*>(context);
  // A refused filter comes back as granted QoS 0x80.
  if (response != nullptr && response->alt.qos == 0x80) {
    h->flag_subscribe_fail = 1;
    return;
  }
  h->flag_subscribe_fail = 0;
  h->flag_subscribed = 1;
}

void on_subscribe_failure(void* context, MQTTAsync_failureData* /*response*/) {
  static_cast<local_event_handle*>(context)->flag_subscribe_fail = 1;
}

// Sends the subscription of all the client's topics in one request. The
// result of the start of the request.
int subscribe_start(local_event_handle* h) {
  std::vector<std::string> filters;
  {
    std::lock_guard<std::mutex> lock(h->topics_mutex);
    for (const auto& t : h->topics) filters.push_back(t.first);
  }
  if (filters.empty() || h->mqtt_client == nullptr) return MQTTASYNC_FAILURE;
  std::vector<char*> names;
  for (auto& f : filters) names.push_back(f.data());
  std::vector<int> qos(filters.size(), 2);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = on_subscribe_success;
  ro.onFailure = on_subscribe_failure;
  ro.context = h;
  return MQTTAsync_subscribeMany(h->mqtt_client, static_cast<int>(names.size()), names.data(), qos.data(), &ro);
}

void subscribe_send(local_event_handle* h) {
  int rc = subscribe_start(h);
  if (rc != MQTTASYNC_SUCCESS) TAVO_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
}

// ---- publishers -------------------------------------------------------

// Step 1 of a publisher: a connected client, re-created until the broker
// accepted it.
void pub_connect(local_event_handle* h) {
  for (;;) {
    if (h->mqtt_client != nullptr && MQTTAsync_isConnected(h->mqtt_client)) return;
    if (client_connect(h, 30) != 0) {
      sleep(1);
      continue;
    }
    // The connect time-out is 30 s; a little more is allowed for the answer.
    for (int waited = 0; waited < 35; ++waited) {
      sleep(1);
      if (h->flag_connected.load()) {
        TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:MQTT's local pub connection was successful[%s]\n", h->clientid);
        return;
      }
      if (h->flag_connect_local_fail.load()) break;
    }
    TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:Local Pub Connect failed, rc %d[%s]\n", -1, h->clientid);
  }
}

// Completion of one send, told by the library's callback. Shared with the
// callback, which may come after the waiter gave up.
struct send_wait {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;  // 1 done, otherwise the failure code
  void set(int value) {
    std::lock_guard<std::mutex> lock(m);
    state = value;
    cv.notify_all();
  }
};

void on_send_success(void* context, MQTTAsync_successData* /*response*/) {
  auto* keep = static_cast<std::shared_ptr<send_wait>*>(context);
  (*keep)->set(1);
  delete keep;
}

void on_send_failure(void* context, MQTTAsync_failureData* response) {
  auto* keep = static_cast<std::shared_ptr<send_wait>*>(context);
  int code = response != nullptr && response->code != 0 ? response->code : MQTTASYNC_FAILURE;
  (*keep)->set(code == 1 ? MQTTASYNC_FAILURE : code);
  delete keep;
}

// Sends one message at QoS 2 and waits up to 3 s for its completion. The
// wait ends on the library's completion callback rather than by polling the
// token, which the library does in 100 ms steps and which would hold every
// publisher to ten messages a second.
bool pub_send(local_event_handle* h, const local_pub_msg* node) {
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = node->payload;
  msg.payloadlen = static_cast<int>(strlen(node->payload));
  msg.qos = 2;
  msg.retained = node->isretain;
  auto wait = std::make_shared<send_wait>();
  auto* keep = new std::shared_ptr<send_wait>(wait);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = on_send_success;
  ro.onFailure = on_send_failure;
  ro.context = keep;
  int rc = MQTTAsync_sendMessage(h->mqtt_client, node->topic, &msg, &ro);
  if (rc != MQTTASYNC_SUCCESS) {
    delete keep;
    TAVO_LOGW("MQTTAsync_sendMessage failed,rc : %d\n", rc);
    return false;
  }
  std::unique_lock<std::mutex> lock(wait->m);
  wait->cv.wait_for(lock, std::chrono::milliseconds(3000), [&wait] { return wait->state != 0; });
  if (wait->state != 1) {
    TAVO_LOGW("MQTTAsync_waitForCompletion failed,rc :%d\n", wait->state != 0 ? wait->state : MQTTASYNC_FAILURE);
    return false;
  }
  return true;
}

void* local_pub_thread(void* arg) {
  auto* h = new local_event_handle;
  snprintf(h->clientid, sizeof h->clientid, "%s_%d", LOCAL_MQTT_PUB_PREFIX, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  TAVO_MLOG(LOGLEVEL_MQTT, "pool clientid is %s\n", h->clientid);
  size_t prev_len = SIZE_MAX;
  for (;;) {
    pub_connect(h);
    for (;;) {
      local_pub_list_t* list;
      if (local_pub_list_count(&g_ctrl_list) > 0) list = &g_ctrl_list;
      else if (local_pub_list_count(&g_status_list) > 0) list = &g_status_list;
      else {
        sleep(1);
        continue;
      }
      bool ctrl = list == &g_ctrl_list;
      if (!MQTTAsync_isConnected(h->mqtt_client)) {
        if (ctrl) TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqttPub client is not connected -->%s\n", h->clientid);
        else TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqtt client is not connected-->%s\n", h->clientid);
        break;
      }
      local_pub_msg* node = local_pub_list_take(list);
      if (node == nullptr) continue;  // another thread was quicker
      if (ctrl)
        TAVO_LOGI("[%s]publish remaining ctrl node is %d --> [%s]%s\n", h->clientid, local_pub_list_count(list),
                  node->topic, node->payload);
      else
        TAVO_LOGI("[%s]publish remaining status node is %d --> [%s]\n", h->clientid, local_pub_list_count(list),
                  node->topic);
      size_t len = strlen(node->payload);
      // The broker side of some siblings cannot tell two back-to-back
      // messages of the same length apart; a short pause separates them.
      if (len == prev_len) msleep(50);
      prev_len = len;
      if (!pub_send(h, node)) {
        if (MQTTAsync_isConnected(h->mqtt_client)) {
          TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqtt client is connected-->%s\n", h->clientid);
        }
        client_destroy(h);
        // The connection went away under the message: it goes out first
        // once a connection is back, so a broker restart loses nothing.
        if (++node->attempts < LOCAL_MQTT_SEND_ATTEMPTS) {
          local_pub_list_requeue(list, node);
        } else {
          TAVO_LOGW("[%s] message to [%s] dropped after %d failed sends\n", h->clientid, node->topic, node->attempts);
          local_pub_msg_free(node);
        }
        break;
      }
      local_pub_msg_free(node);
      msleep(1);
    }
  }
  return nullptr;
}

// ---- receive dispatch -------------------------------------------------

void* sub_event_handle(void* /*arg*/) {
  for (;;) {
    local_sub_msg* msg = local_sub_list_take(&g_sub_list);
    if (msg == nullptr) {
      sleep(1);
      continue;
    }
    TAVO_LOGI("[waiting payload] is %s,topic is %s\n", msg->payload, msg->topic);
    std::vector<local_mqtt_callback_t> cbs;
    {
      tavo_sem_guard lock(&g_handle_list.sem);
      for (local_event_handle* h = g_handle_list.head; h != nullptr; h = h->next)
        for (auto cb : callbacks_for(h, msg->topic)) cbs.push_back(cb);
    }
    for (auto cb : cbs) cb(msg->topic, msg->payload);
    local_sub_msg_free(msg);
    msleep(10);
  }
  return nullptr;
}

int local_bus_socket_write(const char* data, int size, const dev_socket_t* /*sockinfo*/, const char* /*mac*/) {
  return mqtt_event_publish(uds_send_topic, data, static_cast<size_t>(size), 0);
}

const char* key_for(const char* cid, int i) {
  if (i == AES_KEY_TYPE_DEFAULT) return product_get_default_key();
  // The home host's events travel under the home key, everyone else's under
  // the random key: the hub and the cloud relay open them by the same rule.
  const char* home = product_get_mac_str();
  if (cid != nullptr && home != nullptr && home[0] != '\0' && strcmp(cid, home) == 0) return product_get_home_key();
  return local_mqtt_random_key();
}

}  // namespace

// ---- interfaces ---------------------------------------------------------

bool local_mqtt_topic_match(const char* filter, const char* topic) {
  if (filter == nullptr || topic == nullptr) return false;
  const char* f = filter;
  const char* t = topic;
  for (;;) {
    if (*f == '#') return true;
    if (*f == '+') {
      while (*t != '\0' && *t != '/') ++t;
      ++f;
      continue;
    }
    if (*f == '\0') return *t == '\0';
    if (*t == '\0') return strcmp(f, "/#") == 0;  // "a/#" also matches "a"
    if (*f != *t) return false;
    ++f;
    ++t;
  }
}

int local_mqtt_pending(int* control, int* status) {
  lists_ready();
  int c = local_pub_list_count(&g_ctrl_list);
  int s = local_pub_list_count(&g_status_list);
  if (control != nullptr) *control = c;
  if (status != nullptr) *status = s;
  return c + s;
}

const char* local_mqtt_random_key() { return g_random_key[0] != '\0' ? g_random_key : product_get_random_key(); }

int get_data_from_config(const char* key, void* value, int size, param_type_t kind) {
  TAVO_CHECK_ARG(key != nullptr && value != nullptr && size > 0);
  std::string path = tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME);
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    TAVO_LOGW("%s is not exist!\n", TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  char buf[TAVO_PARAMS_MAX_SIZE + 1];
  size_t n = fread(buf, 1, TAVO_PARAMS_MAX_SIZE, f);
  fclose(f);
  buf[n] = '\0';
  if (n == 0) {
    TAVO_LOGW("%s key read is fail from %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  cjson_ptr root = tavo_json_parse(buf);
  if (!root) {
    TAVO_LOGW("the tavo_config file haven't json data:%s\n", buf);
    return -1;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
  if (item == nullptr) {
    TAVO_LOGW("%s key is not exist in %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  if (cJSON_IsString(item)) {
    snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", item->valuestring);
  } else if (cJSON_IsNumber(item) && kind == TYPE_NUMBER && static_cast<size_t>(size) >= sizeof(int)) {
    *static_cast<int*>(value) = item->valueint;
  } else {
    TAVO_LOGW("%s key is not exist in %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  return 0;
}

int local_mqtt_service() {
  lists_ready();
  {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    if (g_service_started) return 0;
    g_service_started = true;
  }
  int result = 0;
  char key[sizeof g_random_key] = {};
  while (get_data_from_config("randomkey", key, sizeof key, TYPE_STRING) != 0 || key[0] == '\0') tavo_sleep(1);
  tavo_text_copy(g_random_key, static_cast<const char*>(key));
  TAVO_LOGI("randomkey is %s.......\n", g_random_key);
  {
    std::lock_guard<std::mutex> lock(g_login_mutex);
    if (get_data_from_config("mqttUser", g_user, sizeof g_user, TYPE_STRING) != 0 || g_user[0] == '\0')
      tavo_text_copy(g_user, static_cast<const char*>(LOCAL_MQTT_DEFAULT_USER));
    if (get_data_from_config("mqttPsw", g_psw, sizeof g_psw, TYPE_STRING) != 0 || g_psw[0] == '\0')
      tavo_text_copy(g_psw, static_cast<const char*>(LOCAL_MQTT_DEFAULT_PSW));
  }
  socket_connect_writer_set(SOCKET_CONNECT_TYPE_UDS, local_bus_socket_write);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, &attr, sub_event_handle, nullptr, "sub_event_handle") != 0) {
    TAVO_LOGW("local_mqtt_sub_event_thread is failed\n");
    result = -1;
  }
  pthread_attr_destroy(&attr);
  for (int n = 1; n <= LOCAL_MQTT_PUB_THREADS; ++n) {
    char name[32];
    snprintf(name, sizeof name, "%s_%d", LOCAL_MQTT_PUB_PREFIX, n);
    if (tavo_pthread_create_detach(&tid, nullptr, local_pub_thread, reinterpret_cast<void*>(static_cast<intptr_t>(n)),
                                   name) != 0) {
      TAVO_LOGW("%d localPub thread failed\n", n);
      result = -1;
    }
  }
  return result;
}

int local_sub_topic_3(const char* clientid, const char* const* topics, int count, local_mqtt_callback_t callback) {
  if (clientid == nullptr || callback == nullptr) {
    TAVO_LOGW("clientid or callback is null\n");
    return -1;
  }
  TAVO_CHECK_ARG(topics != nullptr && count > 0);
  lists_ready();
  local_event_handle* h;
  {
    tavo_sem_guard lock(&local_mqtt_sub_lock);
    h = handle_find(clientid);
    if (h == nullptr) {
      h = new local_event_handle;
      tavo_text_copy(h->clientid, clientid);
      h->subscriber = true;
      h->callback = callback;
      handle_insert(h);
      TAVO_LOGI("clientid is inserted  ---> [%s]\n", clientid);
      while (client_connect(h, 5) != 0) sleep(3);
    }
    int polls = 0;
    while (!h->flag_connected.load()) {
      msleep(500);
      if (h->flag_connected.load()) break;
      if (++polls >= 10) {
        TAVO_LOGI("local client is connecting......\n");
        polls = 0;
        while (client_connect(h, 5) != 0) sleep(3);
      }
    }
    TAVO_LOGI("clientid have been connected --> %s\n", clientid);
  }
  {
    std::lock_guard<std::mutex> lock(h->topics_mutex);
    for (int k = 0; k < count; ++k)
      if (topics[k] != nullptr) h->topics.emplace_back(topics[k], callback);
  }
  for (;;) {
    h->flag_subscribed = 0;
    h->flag_subscribe_fail = 0;
    int rc;
    while ((rc = subscribe_start(h)) != MQTTASYNC_SUCCESS) {
      TAVO_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
      msleep(500);
    }
    int polls = 0;
    while (!h->flag_subscribed.load() && polls < 10) {
      msleep(500);
      ++polls;
    }
    if (h->flag_subscribed.load()) break;
  }
  TAVO_LOGI("clientid [%s] sub %d successfully --> :\n", clientid, count);
  for (int k = 0; k < count; ++k) printf("      [%s]\r\n", topics[k] != nullptr ? topics[k] : "");
  return count;
}

int mqtt_event_publish(const char* topic, const char* text, std::size_t length, int isretain) {
  if (topic == nullptr || topic[0] == '\0') {
    TAVO_LOGW("topic is null or topic len is too small,sendmessage is %s\n", text != nullptr ? text : "");
    return -1;
  }
  if (text == nullptr) {
    TAVO_LOGW("sendmessage is null\n");
    return -1;
  }
  lists_ready();
  std::string copy(text, strnlen(text, length));
  if (is_status_topic(topic)) {
    if (local_pub_list_insert(&g_status_list, topic, copy.c_str(), isretain, false) != 0) {
      TAVO_LOGW("insert message to publish status message list fail,list node numbers is %d!!!\n",
                local_pub_list_count(&g_status_list));
      return -1;
    }
  } else if (local_pub_list_insert(&g_ctrl_list, topic, copy.c_str(), isretain, false) != 0) {
    TAVO_LOGW("insert message to publish message list fail,list node numbers is %d!!!\n",
              local_pub_list_count(&g_ctrl_list));
    return -1;
  }
  return 0;
}

int delete_mqtt_retain(const char* topic) { return mqtt_event_publish(topic, "", 0, 1); }

cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack) {
  if (i < AES_KEY_TYPE_RANDOM || i > AES_KEY_TYPE_NONE) {
    TAVO_LOGW("i value input is error %d\n", i);
    return nullptr;
  }
  if (pack == nullptr) pack = "";
  std::string body = pack;
  if (i != AES_KEY_TYPE_NONE) {
    const char* key = key_for(cid, i);
    size_t len = strlen(pack);
    std::vector<char> buf(std::max(tavo_aes_encrypt_buffer_size(len), 2 * (len + 64)));
    memcpy(buf.data(), pack, len + 1);
    int size = 0;
    if (tavo_aes_encrypt(key, buf.data(), &size) != 0) {
      TAVO_LOGW("aes encrypt fail,pack is %s,random_key is %s\n", pack, key);
      return nullptr;
    }
    TAVO_LOGI("aes encrypt successfully,pack is %s,random_key is %s\n", pack, key);
    body.assign(buf.data(), static_cast<size_t>(size));
  }
  cJSON* env = cJSON_CreateObject();
  if (env == nullptr) return nullptr;
  cJSON_AddStringToObject(env, "cid", cid != nullptr ? cid : "");
  cJSON_AddStringToObject(env, "tcid", tcid != nullptr ? tcid : "");
  cJSON_AddNumberToObject(env, "uid", uid);
  cJSON_AddStringToObject(env, "t", "pack");
  cJSON_AddNumberToObject(env, "i", i);
  cJSON_AddStringToObject(env, "pack", body.c_str());
  return env;
}

cJSON* local_mqtt_get_pack_str(const char* text, const char* key, int plaintext) {
  if (key == nullptr) {
    TAVO_LOGW("aes_key is NULL\n");
    return nullptr;
  }
  cjson_ptr env = tavo_json_parse(text);
  if (!env) {
    TAVO_LOGW("input data is cjson type\n");
    return nullptr;
  }
  const char* pack = tavo_json_str(env.get(), "pack");
  if (pack == nullptr) {
    TAVO_LOGW("pack_json is null\n");
    return nullptr;
  }
  // A plain envelope says so itself; decrypting its text could only fail.
  const cJSON* sel = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  bool plain = cJSON_IsNumber(sel) && sel->valueint == AES_KEY_TYPE_NONE;
  std::string buf(pack);
  if (!plain) {
    int size = 0;
    if (tavo_aes_decrypt(key, buf.data(), &size) != 0) buf.clear();
    else buf.resize(static_cast<size_t>(size));
  }
  cjson_ptr payload = tavo_json_parse(buf.c_str());
  if (!payload) {
    TAVO_LOGW("payload_json is null\n");
    return nullptr;
  }
  if (plaintext != 1) return payload.release();
  const cJSON* plain_json = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
  if (plain_json == nullptr) {
    TAVO_LOGW("plain_json is null\n");
    return nullptr;
  }
  return cJSON_Duplicate(plain_json, 1);
}
