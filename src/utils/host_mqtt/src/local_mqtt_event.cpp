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
#include <deque>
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
#include "utils/host_mqtt/src/local_mqtt_event_internal.h"
#include "utils/host_mqtt/src/mqtt_request.h"
#include "utils/ovela_rudal/src/tavo_log.h"

char uds_send_topic[LOCAL_MQTT_TOPIC_SIZE];

using namespace local_bus;

typedef struct {
  local_event_handle* head;
  local_event_handle* last;
  sem_t sem;
  int count;
} local_mqtt_event_handle_list_t;

namespace local_bus {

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

void inbox_push(local_event_handle* h, sub_event ev) {
  std::lock_guard<std::mutex> lock(h->inbox_mutex);
  if (ev.kind == sub_event::message && h->inbox.size() >= LOCAL_MQTT_SUB_QUEUE_MAX) {
    h->inbox_dropped++;
    return;
  }
  const bool connect_ended = ev.kind == sub_event::connected || ev.kind == sub_event::connect_failed;
  h->inbox.push_back(std::move(ev));
  h->inbox_cv.notify_one();
  if (connect_ended) h->connect_cv.notify_all();
}

// One poll of the set-up's wait for the connection: up to `ms`, cut short
// when a connect ends. True when connected.
bool connected_within(local_event_handle* h, long ms) {
  std::unique_lock<std::mutex> lock(h->inbox_mutex);
  return h->connect_cv.wait_for(lock, std::chrono::milliseconds(ms), [h] { return h->flag_connected.load() != 0; });
}

void on_connlost(void* context, char* cause) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connected = 0;
  h->flag_local_conlost = 1;
  sub_event ev;
  ev.kind = sub_event::lost;
  ev.topic = cause != nullptr ? cause : "";
  inbox_push(h, std::move(ev));
}

void log_lost(const local_event_handle* h, const sub_event& ev) {
  TAVO_MLOG(LOGLEVEL_MQTT, "[%s]Local mqtt connection lost......\n", h->clientid);
  TAVO_MLOG(LOGLEVEL_MQTT, "[%s]Local cause: %s\n", h->clientid, ev.topic.c_str());
}

void on_connect_success(void* context, MQTTAsync_successData* response) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connect_local_fail = 0;
  h->flag_local_conlost = 0;
  h->flag_connected = 1;
  if (!h->subscriber) return;
  sub_event ev;
  ev.kind = sub_event::connected;
  ev.session_present = response != nullptr ? response->alt.connect.sessionPresent : 0;
  inbox_push(h, std::move(ev));
}

void on_connect_failure(void* context, MQTTAsync_failureData* /*response*/) {
  auto* h = static_cast<local_event_handle*>(context);
  h->flag_connect_local_fail = 1;
  if (!h->subscriber) return;
  sub_event ev;
  ev.kind = sub_event::connect_failed;
  inbox_push(h, std::move(ev));
}

int on_message(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
  auto* h = static_cast<local_event_handle*>(context);
  sub_event ev;
  ev.topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
  ev.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  // Publisher connections subscribe to nothing; whatever comes anyway goes
  // to the dispatch thread.
  if (!h->subscriber)
    local_sub_list_insert(&g_sub_list, h->clientid, ev.topic.c_str(), ev.payload.c_str(),
                          !is_status_topic(ev.topic.c_str()));
  else inbox_push(h, std::move(ev));
  return 1;
}

// The library's own automatic reconnect is off: it does not tell whether the
// broker kept the session, and only that decides whether the topics must be
// subscribed again. The client's thread reconnects instead.
MQTTAsync_connectOptions connect_options(local_event_handle* h, int connect_timeout) {
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 60;
  opts.cleansession = 0;
  opts.maxInflight = 65535;
  {
    std::lock_guard<std::mutex> lock(g_login_mutex);
    opts.username = g_user;
    opts.password = g_psw;
  }
  opts.automaticReconnect = 0;
  // One protocol level, and the one that reports whether the session was
  // kept. Left to choose, the library falls back to the older level when an
  // established connection drops, and reconnects under it on its own,
  // telling nobody.
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.connectTimeout = connect_timeout;
  opts.onSuccess = on_connect_success;
  opts.onFailure = on_connect_failure;
  opts.context = h;
  return opts;
}

// Disconnects when connected and waits (bounded) until the library is done,
// so that a connect started next does not overtake the disconnect.
void client_disconnect(local_event_handle* h) {
  if (h->mqtt_client == nullptr || !MQTTAsync_isConnected(h->mqtt_client)) return;
  auto r = std::make_shared<mqtt_request>();
  MQTTAsync_disconnectOptions d = mqtt_request_disconnect_options(r, 1000);
  if (MQTTAsync_disconnect(h->mqtt_client, &d) != MQTTASYNC_SUCCESS) {
    mqtt_request_release(d.context);
    return;
  }
  r->wait(3000);
  h->flag_connected = 0;
}

void client_destroy(local_event_handle* h) {
  if (h->mqtt_client == nullptr) return;
  client_disconnect(h);
  MQTTAsync_destroy(&h->mqtt_client);
  h->mqtt_client = nullptr;
  h->flag_connected = 0;
}

// Starts a connect of the client (created first when there is none), with
// the start policy: up to 19 tries, 6, 9, 12, ... s apart. 0 once started,
// -1 (client destroyed) when it never started.
int client_start(local_event_handle* h, int connect_timeout) {
  int rc;
  if (h->mqtt_client == nullptr) {
    rc = MQTTAsync_create(&h->mqtt_client, LOCAL_MQTT_ADDRESS, h->clientid, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
      TAVO_LOGW("[LOCAL]:Failed to create client, return code %d\n", rc);
      h->mqtt_client = nullptr;
      return -1;
    }
    MQTTAsync_setCallbacks(h->mqtt_client, h, on_connlost, on_message, nullptr);
  }
  h->flag_connect_local_fail = 0;
  h->flag_connected = 0;
  MQTTAsync_connectOptions opts = connect_options(h, connect_timeout);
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

// A fresh client and its connect (the subscriber set-up's way).
int client_connect(local_event_handle* h, int connect_timeout) {
  std::lock_guard<std::mutex> lock(h->conn_mutex);
  client_destroy(h);
  return client_start(h, connect_timeout);
}

// Sends the subscription of `filters` in one request; the result of the
// request's start. The outcome comes to `r`.
int subscribe_start(local_event_handle* h, std::vector<std::string> filters, const mqtt_request_ptr& r) {
  if (filters.empty()) return MQTTASYNC_FAILURE;
  std::vector<char*> names;
  for (auto& f : filters) names.push_back(f.data());
  std::vector<int> qos(filters.size(), 2);
  std::lock_guard<std::mutex> lock(h->conn_mutex);
  if (h->mqtt_client == nullptr) return MQTTASYNC_FAILURE;
  MQTTAsync_responseOptions ro = mqtt_request_options(r, static_cast<int>(names.size()));
  int rc = MQTTAsync_subscribeMany(h->mqtt_client, static_cast<int>(names.size()), names.data(), qos.data(), &ro);
  if (rc != MQTTASYNC_SUCCESS) mqtt_request_release(ro.context);
  return rc;
}

// Subscribes `filters` and waits until the broker granted every one: the
// request is sent again while it cannot start (every 500 ms) and when no
// grant came within 10 polls of 500 ms. `until` ends the wait early when
// it turns false (the subscriber's thread gives up on a lost connection).
void subscribe_confirmed(local_event_handle* h, const std::vector<std::string>& filters, bool (*until)(local_event_handle*)) {
  for (;;) {
    auto r = std::make_shared<mqtt_request>();
    int rc;
    while ((rc = subscribe_start(h, filters, r)) != MQTTASYNC_SUCCESS) {
      TAVO_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
      if (until != nullptr && !until(h)) return;
      msleep(500);
    }
    int state = 0;
    for (int polls = 0; polls < 10 && (state = r->wait(500)) == 0; ++polls) {
    }
    h->flag_subscribe_fail = state == 1 ? 0 : 1;
    if (state == 1) return;
    if (state != 0) {
      TAVO_LOGW("[%s] subscription refused, rc %d\n", h->clientid, state);
      msleep(500);
    }
    if (until != nullptr && !until(h)) return;
  }
}

std::vector<std::string> topics_of(local_event_handle* h) {
  std::vector<std::string> filters;
  std::lock_guard<std::mutex> lock(h->topics_mutex);
  for (const auto& t : h->topics) filters.push_back(t.first);
  return filters;
}

bool still_connected(local_event_handle* h) { return h->flag_connected.load() != 0; }

// A subscriber client's own thread: runs the modules' receivers for what
// arrived and keeps the connection, reconnecting after a loss with pauses
// growing from 3 s to 60 s. After a reconnect the topics are subscribed
// again only when the broker lost the session: where it kept it, it kept
// the subscriptions too, and subscribing again would replay every retained
// message to the receivers.
void* local_sub_thread(void* arg) {
  auto* h = static_cast<local_event_handle*>(arg);
  bool reconnecting = false;
  int interval = 3;
  steady::time_point due = steady::time_point::max();
  for (;;) {
    sub_event ev;
    bool have = false;
    {
      std::unique_lock<std::mutex> lock(h->inbox_mutex);
      h->inbox_cv.wait_until(lock, due, [h] { return !h->inbox.empty(); });
      if (!h->inbox.empty()) {
        ev = std::move(h->inbox.front());
        h->inbox.pop_front();
        have = true;
      }
    }
    if (unsigned long dropped = h->inbox_dropped.exchange(0))
      TAVO_LOGW("[%s] receive queue full, %lu messages dropped\n", h->clientid, dropped);
    if (!have) {
      if (!reconnecting || steady::now() < due) continue;
      due = steady::time_point::max();
      std::lock_guard<std::mutex> lock(h->conn_mutex);
      if (client_start(h, 5) != 0) {
        due = steady::now() + std::chrono::seconds(interval);
        interval = std::min(interval * 2, 60);
      }
      continue;
    }
    switch (ev.kind) {
      case sub_event::message: {
        TAVO_LOGI("[%s] message payload: %s --> %s\n", h->clientid, ev.topic.c_str(), ev.payload.c_str());
        std::vector<local_mqtt_callback_t> cbs = callbacks_for(h, ev.topic.c_str());
        if (cbs.empty() && h->callback != nullptr) cbs.push_back(h->callback);
        for (auto cb : cbs) cb(ev.topic.c_str(), ev.payload.c_str());
        break;
      }
      case sub_event::lost:
        log_lost(h, ev);
        reconnecting = true;
        interval = 3;
        due = steady::now() + std::chrono::seconds(interval);
        interval *= 2;
        break;
      case sub_event::connect_failed:
        if (reconnecting) {
          due = steady::now() + std::chrono::seconds(interval);
          interval = std::min(interval * 2, 60);
        }
        break;
      case sub_event::connected:
        if (!reconnecting) break;  // the set-up's own connect
        reconnecting = false;
        due = steady::time_point::max();
        if (ev.session_present) break;
        TAVO_LOGW("[%s] broker has no session for the client, subscribing again\n", h->clientid);
        subscribe_confirmed(h, topics_of(h), still_connected);
        break;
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

}  // namespace local_bus

// ---- interfaces ---------------------------------------------------------

const char* local_mqtt_random_key() { return g_random_key[0] != '\0' ? g_random_key : product_get_random_key(); }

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
      char name[32];
      snprintf(name, sizeof name, "sub_%s", clientid);
      // Without its thread nothing received would reach the module; the
      // set-up waits for one as it waits for the broker.
      pthread_t tid;
      while (tavo_pthread_create_detach(&tid, nullptr, local_sub_thread, h, name) != 0) sleep(1);
      while (client_connect(h, 5) != 0) sleep(3);
    }
    int polls = 0;
    while (!h->flag_connected.load()) {
      if (connected_within(h, 500)) break;
      if (++polls >= 10) {
        TAVO_LOGI("local client is connecting......\n");
        polls = 0;
        while (client_connect(h, 5) != 0) sleep(3);
      }
    }
    TAVO_LOGI("clientid have been connected --> %s\n", clientid);
  }
  std::vector<std::string> filters;
  {
    std::lock_guard<std::mutex> lock(h->topics_mutex);
    for (int k = 0; k < count; ++k) {
      if (topics[k] == nullptr) continue;
      h->topics.emplace_back(topics[k], callback);
      filters.emplace_back(topics[k]);
    }
  }
  // Only this module's topics: subscribing the earlier modules' ones again
  // would replay their retained messages to them.
  subscribe_confirmed(h, filters, nullptr);
  TAVO_LOGI("clientid [%s] sub %d successfully --> :\n", clientid, count);
  for (int k = 0; k < count; ++k) printf("      [%s]\r\n", topics[k] != nullptr ? topics[k] : "");
  return count;
}
