#include "utils/host_mqtt/src/mqtt_service.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_event_sub.h"
#include "utils/host_mqtt/src/mqtt_request.h"
#include "utils/host_mqtt/src/mqtt_service_internal.h"
#include "utils/ovela_rudal/src/tavo_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace mqtt_cloud {

// Lock order, outermost first: sem_mqtt, the lookup's MQTT_Info lock,
// g_list_mutex, g_event_mutex, g_state_mutex. The library's callbacks take only g_event_mutex (to queue)
// and a request's own record (mqtt_request.h).
std::mutex g_list_mutex;  // the three lists
std::deque<mqtt_pub_msg_t> mqtt_pub_list;
std::deque<mqtt_pub_msg_t> mqtt_pub_status_list;
std::deque<mqtt_sub_msg_t> mqtt_sub_rx_list;

// Around every send, and around creating and destroying the client, so no
// send runs on a client being destroyed.
std::recursive_mutex sem_mqtt;
MQTTAsync g_client = nullptr;
// Counts the clients made: what the library reports about an earlier one
// (its callbacks carry the count as their context) is stale.
std::atomic<unsigned> g_generation{0};

// Written by the cloud's event thread and the senders, read by the threads.
std::atomic<int> flag_connect{0};     // 1 connected, -1 failed
std::atomic<int> flag_conlost{0};     // -1 lost
std::atomic<int> flag_disc{0};        // 1: sends keep failing, reconnect
std::atomic<int> subscribed{0};       // 1 done, -1 failed
std::atomic<int> first_connect{0};
std::atomic<int> send_loss{0};
std::atomic<int> send_timeouts{0};
std::atomic<int> delivery_fail{0};
// The host is about to reset: the connection stays down for good.
std::atomic<bool> g_cloud_down{false};
// Told whenever the connect or subscription state moves, so the connect
// procedure waits for the broker's answer rather than polling for it.
std::mutex g_state_mutex;
std::condition_variable g_state_cv;

void state_moved() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state_cv.notify_all();
}

char g_client_id[64];

void flags_clear() {
  flag_connect = 0;
  flag_conlost = 0;
  flag_disc = 0;
  subscribed = 0;
  send_loss = 0;
  send_timeouts = 0;
  delivery_fail = 0;
}

void msleep(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// ---- connection ------------------------------------------------------------

std::mutex g_event_mutex;
std::condition_variable g_event_cv;
std::deque<cloud_event> g_events;

void event_push(cloud_event::kind_t kind, unsigned generation, int code, std::string text) {
  cloud_event ev;
  ev.kind = kind;
  ev.generation = generation;
  ev.code = code;
  ev.text = std::move(text);
  std::lock_guard<std::mutex> lock(g_event_mutex);
  g_events.push_back(std::move(ev));
  g_event_cv.notify_one();
}

unsigned generation_of(void* ctx) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)); }

void onConnect(void* ctx, MQTTAsync_successData* /*resp*/) { event_push(cloud_event::connected, generation_of(ctx)); }

void onConnectFailure(void* ctx, MQTTAsync_failureData* resp) {
  event_push(cloud_event::connect_failed, generation_of(ctx), resp != nullptr ? resp->code : 0);
}

void async_connlost(void* ctx, char* cause) {
  // Queued first, so the report of this loss comes before anything of the
  // connection the monitor builds once it sees the flag.
  int forced = flag_disc.load();
  event_push(cloud_event::lost, generation_of(ctx), forced, cause != nullptr ? cause : "");
  if (forced != 1) flag_conlost = -1;
}

int async_msgarrvd(void* /*ctx*/, char* topicName, int /*topicLen*/, MQTTAsync_message* message) {
  mqtt_sub_msg_t rx{};
  if (topicName == nullptr || message == nullptr || message->payload == nullptr || message->payloadlen <= 0) {
    rx.unusable = true;
  } else {
    tavo_text_copy(rx.topic, static_cast<const char*>(topicName));
    rx.length = static_cast<std::size_t>(message->payloadlen);
    // One byte over the limit is enough to tell it was too long; firmware
    // notices are relayed to the local bus whole, whatever their length.
    std::size_t keep = strstr(topicName, "firmware") != nullptr ? rx.length : std::min<std::size_t>(rx.length, MQTT_SUB_PAYLOAD_SIZE + 1);
    rx.payload.assign(static_cast<const char*>(message->payload), keep);
  }
  if (message != nullptr) MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  std::lock_guard<std::mutex> lock(g_list_mutex);
  mqtt_sub_rx_list.push_back(std::move(rx));
  return 1;
}

// The subscription of a connection that came up, on the event thread.
void subscribe_start(unsigned generation) {
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  char t0[MQTT_PUB_TOPIC_SIZE], t2[MQTT_PUB_TOPIC_SIZE], t3[MQTT_PUB_TOPIC_SIZE];
  snprintf(t0, sizeof t0, "request/%s/#", mac);
  snprintf(t2, sizeof t2, "airManageDevice/%s", mac);
  snprintf(t3, sizeof t3, "%s/%s/davad", "thirdRoomMap", mac);
  char* topics[4] = {t0, const_cast<char*>("time"), t2, t3};
  int qos[4] = {2, 0, 2, 2};
  auto r = std::make_shared<mqtt_request>();
  MQTTAsync_responseOptions opts = mqtt_request_options(r, 4);
  int rc;
  {
    std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
    if (g_client == nullptr || generation != g_generation) {  // dropped meanwhile
      mqtt_request_release(opts.context);
      return;
    }
    rc = MQTTAsync_subscribeMany(g_client, 4, topics, qos, &opts);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    mqtt_request_release(opts.context);
    TAVO_LOGW("[Subscribe]:Failed to start subscribe, return code %d\n", rc);
    subscribed = -1;
    state_moved();
    return;
  }
  TAVO_LOGI("[Subscribe]:Success to start subscribe!\n");
  int state = r->abandon([generation](int result) { event_push(cloud_event::subscribed_result, generation, result); });
  if (state != 0) event_push(cloud_event::subscribed_result, generation, state);
}

void cloud_event_thread() {
  for (;;) {
    cloud_event ev;
    {
      std::unique_lock<std::mutex> lock(g_event_mutex);
      g_event_cv.wait(lock, [] { return !g_events.empty(); });
      ev = std::move(g_events.front());
      g_events.pop_front();
    }
    if (ev.kind == cloud_event::late_delivery) {
      // A send whose waiter had given up: its outcome still counts.
      if (ev.code == 1) delivered(ev.text.c_str(), "");
      else delivery_failed(ev.code);
      continue;
    }
    if (ev.kind == cloud_event::lost) {
      // Only a connection's own loss is reported, never a disconnect of
      // ours: so it is news even when the monitor has moved on since.
      if (ev.code == 1) {
        TAVO_LOGW("[C_Reconnect]:flag_disc is %d\n", ev.code);
        continue;
      }
      evn_mqtt_connect_publish(0);
      TAVO_LOGW("[C_Reconnect]:Connection lost\n");
      TAVO_LOGW("[C_Reconnect]:cause: %s\n", ev.text.c_str());
      TAVO_LOGW("[C_Reconnect]:Reconnecting\n");
      continue;
    }
    if (ev.generation != g_generation || g_cloud_down) continue;  // about a client since dropped
    switch (ev.kind) {
      case cloud_event::connected:
        TAVO_LOGI("[Connect]:MQTT's connection was successful\n");
        flag_connect = 1;
        subscribe_start(ev.generation);
        break;
      case cloud_event::connect_failed:
        TAVO_LOGW("[Connect]:Connect failed, rc %d\n", ev.code);
        flag_connect = -1;
        state_moved();
        break;
      case cloud_event::subscribed_result:
        if (ev.code == 1) {
          TAVO_LOGI("[Subscribe]:Subscribe succeeded\n");
          evn_mqtt_connect_publish(1);
          subscribed = 1;
        } else {
          TAVO_LOGW("[Subscribe]:Subscribe failed, rc %d\n", ev.code);
          evn_mqtt_connect_publish(0);
          subscribed = -1;
        }
        state_moved();
        break;
      case cloud_event::lost:
      case cloud_event::late_delivery:
        break;
    }
  }
}

// Creates the client when none exists and starts a connect. 0, or -1/-2/-3.
int mqttAsyn_connect(const char* host, const char* clientid) {
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  if (g_cloud_down) return -1;
  if (g_client == nullptr) {
    int rc = MQTTAsync_create(&g_client, host, clientid, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
      TAVO_LOGW("[Connect]:Failed to create async_client, return code %d\n", rc);
      g_client = nullptr;
      return -1;
    }
    ++g_generation;
  }
  void* ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(g_generation.load()));
  if (MQTTAsync_setCallbacks(g_client, ctx, async_connlost, async_msgarrvd, nullptr) != MQTTASYNC_SUCCESS) {
    MQTTAsync_destroy(&g_client);
    g_client = nullptr;
    return -2;
  }
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 60;
  if (first_connect == 0) {
    TAVO_LOGI("[Connect]:program first start, cleansession set true\n");
    opts.cleansession = 1;
  } else {
    opts.cleansession = 0;
  }
  opts.maxInflight = 65535;
  opts.connectTimeout = 30;
  opts.automaticReconnect = 0;
  MQTT_Info_t info = mqtt_info_get();
  opts.username = info.username;
  opts.password = info.password;
  opts.onSuccess = onConnect;
  opts.onFailure = onConnectFailure;
  opts.context = ctx;
  int rc = MQTTAsync_connect(g_client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    TAVO_LOGW("[Connect]:Failed to start connect, return code %d\n", rc);
    MQTTAsync_destroy(&g_client);
    g_client = nullptr;
    return -3;
  }
  return 0;
}

// Drops the client (disconnecting first when still connected, and waiting
// for the disconnect so the broker hears it) and clears the connection flags.
void client_drop(const char* why) {
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  // Whatever the library still reports about this client (its destruction
  // fails the connect under way) is stale from here on.
  ++g_generation;
  if (g_client != nullptr) {
    if (MQTTAsync_isConnected(g_client)) {
      if (why != nullptr) TAVO_LOGW("%s\n", why);
      auto r = std::make_shared<mqtt_request>();
      MQTTAsync_disconnectOptions d = mqtt_request_disconnect_options(r, 3000);
      if (MQTTAsync_disconnect(g_client, &d) == MQTTASYNC_SUCCESS) r->wait(4000);
      else mqtt_request_release(d.context);
    } else if (why != nullptr) {
      TAVO_LOGW("[Monitor]:MQTT loses connection and can't reconnect\n");
    }
    MQTTAsync_destroy(&g_client);
    g_client = nullptr;
  }
  flags_clear();
}

std::string connect_host() { return mqtt_info_get().host; }

// Connects and waits for the subscriptions; on any failure a fresh lookup
// and another try. False when the connection is to stay down.
bool mqtt_connect_procedure() {
  for (;;) {
    while (mqttAsyn_connect(connect_host().c_str(), g_client_id) != 0) {
      if (g_cloud_down) return false;
      tavo_sleep(1);
      get_paras_from_dis();
    }
    // Up to 30 s for the broker's answers, on the wall clock: this is a
    // network time-out, not one of the board's pauses.
    bool ok;
    {
      std::unique_lock<std::mutex> lock(g_state_mutex);
      g_state_cv.wait_for(lock, std::chrono::seconds(30), [] {
        return subscribed == 1 || subscribed == -1 || flag_connect == -1 || g_cloud_down;
      });
      ok = subscribed == 1 && !g_cloud_down;
    }
    if (ok) return true;
    client_drop(nullptr);
    if (g_cloud_down) return false;
    tavo_sleep(1);
    get_paras_from_dis();
  }
}

void async_mqtt_init() {
  while (strlen(product_get_mac_str()) != 16) {
    TAVO_LOGI("waiting homeMac\n");
    tavo_sleep(1);
  }
  const char* id = product_get_host_mac_str();
  snprintf(g_client_id, sizeof g_client_id, "%s-%s", product_get_mac_str(), strlen(id) > 10 ? id + 10 : "");
  TAVO_LOGI("[Inital]: MQTT Client start to connect\n");
  if (!mqtt_connect_procedure()) return;
  first_connect = 1;
  TAVO_LOGI("[Inital]:MQTT firstly connect successfully!\n");
}

void async_mqtt_monitor() {
  while (first_connect == 0) tavo_sleep(1);
  for (;;) {
    tavo_sleep(1);
    if (g_cloud_down || (flag_disc != 1 && flag_conlost != -1)) continue;
    client_drop("[Monitor]:MQTT actively disconnects");
    get_paras_from_dis();
    TAVO_LOGI("[Monitor]:get the parameters successfully\n");
    mqtt_connect_procedure();
  }
}

std::once_flag g_writer_once;

int mqtt_socket_write(const char* data, int size, const dev_socket_t* sockinfo, const char* /*mac*/) {
  if (data == nullptr || size <= 0 || sockinfo == nullptr) return -1;
  int retain = strstr(sockinfo->topic, "connect") != nullptr ? 1 : 0;
  return mqtt_publish_api(sockinfo->topic, 1, retain, data, static_cast<std::size_t>(size));
}

}  // namespace mqtt_cloud

using namespace mqtt_cloud;

void evn_mqtt_connect_publish(int connected) {
  // A lost connection must not keep reading as subscribed to whoever
  // looks at the state later.
  product_set_cloud_connect_state(connected == 1 ? TAVO_CLOUD_CONNECTED : TAVO_CLOUD_DISCONNECTED);
  // Event 4105 sends the host status to the cloud; it reads no context.
  tavo_event_loop_send(TAVO_EVENT_HOST_STATUS, nullptr);
  cjson_ptr cols(cJSON_CreateArray());
  cjson_ptr dat(cJSON_CreateArray());
  cJSON_AddItemToArray(cols.get(), cJSON_CreateString("connect"));
  cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(connected));
  cJSON* plain = event_msg_plaintext_aseemble(cols.release(), dat.release());
  cjson_ptr payload(event_msg_payload_aseemble(product_get_mac_str(), "", product_get_mid_str(), plain));
  if (!payload) return;
  std::string text = tavo_json_print(payload.get());
  cjson_ptr env(event_msg_package_aseemble(product_get_host_mac_str(), 0, product_get_mac_str(), 0, text.c_str()));
  if (!env) return;
  std::string out = tavo_json_print(env.get());
  mqtt_event_publish("mqtt/connect", out.c_str(), out.size(), 0);
}

namespace {

template <void (*Body)()>
void* thread_body(void* /*arg*/) {
  Body();
  return nullptr;
}

// Starts a service thread, trying again each second while the system cannot:
// a thread that fails to start must not end the process.
void service_thread(void* (*body)(void*), const char* name) {
  pthread_t tid;
  while (tavo_pthread_create_detach(&tid, nullptr, body, nullptr, name) != 0) sleep(1);
}

void* cloud_sub_thread(void* arg) {
  std::unique_ptr<std::vector<std::string>> copy(static_cast<std::vector<std::string>*>(arg));
  while (subscribed != 1) {
    TAVO_LOGI("API waiting for connecting\n");
    tavo_sleep(3);
  }
  std::vector<char*> names;
  std::vector<int> qos(copy->size(), 1);
  for (const auto& t : *copy) names.push_back(const_cast<char*>(t.c_str()));
  auto r = std::make_shared<mqtt_request>();
  MQTTAsync_responseOptions opts = mqtt_request_options(r, static_cast<int>(names.size()));
  int rc;
  {
    std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
    rc = g_client != nullptr ? MQTTAsync_subscribeMany(g_client, static_cast<int>(names.size()), names.data(),
                                                       qos.data(), &opts)
                             : MQTTASYNC_FAILURE;
  }
  if (rc != MQTTASYNC_SUCCESS) {
    mqtt_request_release(opts.context);
    TAVO_LOGW("[Subscribe]:API Failed to start subscribe, return code %d\n", rc);
    return nullptr;
  }
  TAVO_LOGI("[Subscribe]:API Success to start subscribe!\n");
  // A filter the broker refused counts as a failure, like no answer.
  if (r->wait(30000) == 1) TAVO_LOGI("[Subscribe]:API CALL Subscribe succeeded\n");
  else TAVO_LOGW("[Subscribe]:API CALL Subscribe failed\n");
  return nullptr;
}

}  // namespace

int cloud_sub_topic(const char* const* topics, int count) {
  if (topics == nullptr || count <= 0) return -1;
  std::vector<std::string> copy;
  for (int k = 0; k < count; ++k)
    if (topics[k] != nullptr) copy.emplace_back(topics[k]);
  // The copies go with the thread; a thread that cannot start is a failed
  // call, not the end of the process.
  auto* job = new std::vector<std::string>(std::move(copy));
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, nullptr, cloud_sub_thread, job, "cloud_sub_topic") != 0) {
    delete job;
    return -1;
  }
  return 0;
}

void* MQTT_service_init(void* /*arg*/) {
  get_paras_from_dis();
  TAVO_LOGI("[Inital]:get the parameters successfully\n");
  service_thread(thread_body<cloud_event_thread>, "cloud_event");
  service_thread(thread_body<async_mqtt_init>, "async_mqtt_init");
  service_thread(thread_body<async_mqtt_monitor>, "async_mqtt_monitor");
  service_thread(thread_body<async_mqtt_list_pub>, "async_mqtt_list_pub");
  service_thread(thread_body<mqtt_submessage_rx_handler>, "mqtt_submessage_rx");
  for (;;) sleep(10);
  return nullptr;
}

int service_mqtt() {
  std::call_once(g_writer_once, [] { socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, mqtt_socket_write); });
  pthread_t tid;
  while (tavo_pthread_create_detach(&tid, nullptr, MQTT_service_init, nullptr, "MQTT_service_init") != 0) sleep(1);
  return tavo_jsonstatus_sub_thread();
}

int cloud_mqtt_disconnect() {
  // Set first: a connect under way or the monitor's next round sees it and
  // leaves the connection down.
  g_cloud_down = true;
  state_moved();
  client_drop(nullptr);
  TAVO_LOGW("[Monitor]:cloud connection taken down until the host restarts\n");
  return 0;
}
