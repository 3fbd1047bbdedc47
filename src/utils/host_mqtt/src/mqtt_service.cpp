#include "utils/host_mqtt/src/mqtt_service.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
#include "utils/ovela_rudal/src/tavo_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

MQTT_Info_t MQTT_Info;
int mqtt_connect_state = 0;

namespace {

struct mqtt_pub_msg_t {
  char topic[MQTT_PUB_TOPIC_SIZE];
  int qos;
  int retain_flag;
  std::string payload;
};

struct mqtt_sub_msg_t {
  char topic[MQTT_PUB_TOPIC_SIZE];
  std::string payload;
};

std::mutex g_list_mutex;  // the three lists
std::deque<mqtt_pub_msg_t> mqtt_pub_list;
std::deque<mqtt_pub_msg_t> mqtt_pub_status_list;
std::deque<mqtt_sub_msg_t> mqtt_sub_rx_list;

// Around every send, and around creating and destroying the client, so no
// send runs on a client being destroyed.
std::recursive_mutex sem_mqtt;
MQTTAsync g_client = nullptr;
std::mutex g_info_mutex;  // MQTT_Info

// Written by the library's callbacks, read by the threads.
std::atomic<int> flag_connect{0};     // 1 connected, -1 failed
std::atomic<int> flag_conlost{0};     // -1 lost
std::atomic<int> flag_disc{0};        // 1: sends keep failing, reconnect
std::atomic<int> subscribed{0};       // 1 done, -1 failed
std::atomic<int> first_connect{0};
std::atomic<int> send_loss{0};
std::atomic<int> send_timeouts{0};
std::atomic<int> delivery_fail{0};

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

// The first IPv4 address of `host` as dotted text; false when none.
bool resolve_ipv4(const char* host, char* out, std::size_t size) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  bool ok = inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
  freeaddrinfo(res);
  return ok;
}

// Announces the cloud broker's host name on the local bus.
int send_mqtt_domain(const char* mac, const char* host) {
  cjson_ptr cols(cJSON_CreateArray());
  cjson_ptr dat(cJSON_CreateArray());
  cJSON_AddItemToArray(cols.get(), cJSON_CreateString("domain-mqtt"));
  cJSON_AddItemToArray(dat.get(), cJSON_CreateString(host));
  cJSON* plain = event_msg_plaintext_aseemble(cols.release(), dat.release());
  cjson_ptr payload(event_msg_payload_aseemble(mac, "", product_get_mid_str(), plain));
  if (!payload) return -1;
  std::string text = tavo_json_print(payload.get());
  cjson_ptr env(event_msg_package_aseemble(mac, 0, "", 0, text.c_str()));
  if (!env) return -1;
  std::string out = tavo_json_print(env.get());
  if (mqtt_event_publish("/parameter", out.c_str(), out.size(), 0) != 0) {
    TAVO_LOGW("[Parameters]:mqtt domain publish failure\n");
    return -1;
  }
  return 0;
}

// Copies a text of the distribution reply into a fixed field; a text that
// does not fit is refused: a cut login is another login.
bool field_take(const cJSON* obj, const char* key, char* out, std::size_t size) {
  const char* v = tavo_json_str(obj, key);
  if (v == nullptr || strlen(v) >= size) return false;
  memcpy(out, v, strlen(v) + 1);
  return true;
}

}  // namespace

cJSON* mqtt_dis_reply_open(const char* reply, const char* key) {
  if (reply == nullptr || key == nullptr) return nullptr;
  cjson_ptr doc(cJSON_Parse(reply));
  const char* pack = tavo_json_str(doc.get(), "pack");
  if (pack == nullptr) return nullptr;
  std::vector<char> buf(pack, pack + strlen(pack) + 1);
  int size = 0;
  if (tavo_aes_decrypt(key, buf.data(), &size) != 0) return nullptr;
  cJSON* plain = cJSON_Parse(buf.data());
  if (!cJSON_IsObject(plain)) {
    cJSON_Delete(plain);
    return nullptr;
  }
  return plain;
}

int Connet_disServes(const char* address, int port, const char* mac, int needMqtt, int needNlu, char* reply) {
  reply[0] = '\0';
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TAVO_LOGW("[Parameters]:Socket create error\n");
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      up = true;
      break;
    }
    TAVO_LOGW("[Parameters]:Connect error , attempting to reconnect:%d\n", attempt + 1);
    if (attempt < 2) sleep(1);
  }
  if (!up) {
    TAVO_LOGW("[Parameters]:close socket and reinitiate the connection\n");
    close(fd);
    return -1;
  }
  cjson_ptr req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "t", "dis");
  cJSON_AddStringToObject(req.get(), "mac", mac);
  cJSON_AddNumberToObject(req.get(), "needMqtt", needMqtt);
  cJSON_AddNumberToObject(req.get(), "nlu", needNlu);
  std::string line = tavo_json_print(req.get()) + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) TAVO_LOGW("[Parameters]:send to dis server failed\n");
  ssize_t n = recv(fd, reply, MQTT_DIS_REPLY_SIZE, 0);
  reply[n > 0 ? n : 0] = '\0';
  close(fd);
  return 0;
}

int MQTT_Init() {
  while (product_get_dis_host()[0] == '\0') {
    TAVO_LOGI("[Parameters]:Getting dis region\n");
    tavo_sleep(5);
  }
  while (product_get_dis_port() == 0) {
    TAVO_LOGI("[Parameters]:Getting dis port\n");
    tavo_sleep(5);
  }
  res_init();
  char dis_addr[INET_ADDRSTRLEN] = {};
  char dis_host[sizeof tavo_dev_info.dishost];
  tavo_text_copy(dis_host, product_get_dis_host());
  if (!resolve_ipv4(dis_host, dis_addr, sizeof dis_addr)) {
    TAVO_LOGW("[Parameters]:dd_h gethostbyname is NULL\n");
    return -1;
  }
  while (product_get_mac_str()[0] == '\0') {
    TAVO_LOGI("[Parameters]:Getting host  mac\n");
    tavo_sleep(5);
  }
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  char reply[MQTT_DIS_REPLY_SIZE + 1];
  for (int empty = 0;;) {
    if (Connet_disServes(dis_addr, product_get_dis_port(), mac, 1, 1, reply) != 0) return -1;
    if (reply[0] != '\0') break;
    TAVO_LOGW("[Parameters]:Data receivied from DisServes\n");
    if (++empty >= 20) return -1;
    tavo_sleep(3 * empty);
  }
  cjson_ptr info(mqtt_dis_reply_open(reply, product_get_default_key()));
  if (!info) {
    TAVO_LOGW("[Parameters]:MQTT_Info is NULL\n");
    return -1;
  }
  const cJSON* mi = cJSON_GetObjectItemCaseSensitive(info.get(), "mqttInfo");
  MQTT_Info_t next{};
  char host[128] = {};
  long long port = 0;
  if (!field_take(mi, "host", host, sizeof host) ||
      !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(mi, "port"), 1, 65535, &port) ||
      !field_take(mi, "username", next.username, sizeof next.username) ||
      !field_take(mi, "password", next.password, sizeof next.password)) {
    TAVO_LOGW("[Parameters]:MQTT_Info is NULL\n");
    return -1;
  }
  while (send_mqtt_domain(mac, host) != 0) usleep(100);
  const cJSON* nlu = cJSON_GetObjectItemCaseSensitive(info.get(), "nluInfo");
  const char* nlu_host = tavo_json_str(nlu, "nluHost");
  long long nlu_port = 0;
  if (nlu_host != nullptr && tavo_json_whole(cJSON_GetObjectItemCaseSensitive(nlu, "nluPort"), 0, 65535, &nlu_port)) {
    product_set_nlu_server_info(nlu_host, static_cast<uint16_t>(nlu_port));
  }
  char addr[INET_ADDRSTRLEN] = {};
  if (!resolve_ipv4(host, addr, sizeof addr)) {
    TAVO_LOGW("[Parameters]:h gethostbyname is NULL\n");
    return -1;
  }
  snprintf(next.port, sizeof next.port, "%lld", port);
  snprintf(next.host, sizeof next.host, "tcp://%s:%s", addr, next.port);
  {
    std::lock_guard<std::mutex> lock(g_info_mutex);
    MQTT_Info = next;
  }
  TAVO_MLOG(LOGLEVEL_MQTT, "host:%s port:%s username:%s password:%s\n", next.host, next.port, next.username,
            next.password);
  return 0;
}

int get_paras_from_dis() {
  for (unsigned n = 1; MQTT_Init() != 0; ++n) tavo_sleep(n >= 20 ? 60 : 3 * n);
  return 0;
}

// ---- connection ------------------------------------------------------------

namespace {

void subscribe_result(void* /*ctx*/, MQTTAsync_successData* /*resp*/) {
  TAVO_LOGI("[Subscribe]:Subscribe succeeded\n");
  evn_mqtt_connect_publish(1);
  subscribed = 1;
}

void subscribe_failure(void* /*ctx*/, MQTTAsync_failureData* resp) {
  TAVO_LOGW("[Subscribe]:Subscribe failed, rc %d\n", resp != nullptr ? resp->code : 0);
  evn_mqtt_connect_publish(0);
  subscribed = -1;
}

void onConnect(void* ctx, MQTTAsync_successData* /*resp*/) {
  TAVO_LOGI("[Connect]:MQTT's connection was successful\n");
  flag_connect = 1;
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  char t0[MQTT_PUB_TOPIC_SIZE], t2[MQTT_PUB_TOPIC_SIZE], t3[MQTT_PUB_TOPIC_SIZE];
  snprintf(t0, sizeof t0, "request/%s/#", mac);
  snprintf(t2, sizeof t2, "airManageDevice/%s", mac);
  snprintf(t3, sizeof t3, "%s/%s/davad", "thirdRoomMap", mac);
  char* topics[4] = {t0, const_cast<char*>("time"), t2, t3};
  int qos[4] = {2, 0, 2, 2};
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = subscribe_result;
  opts.onFailure = subscribe_failure;
  // The client comes as the context: this runs on the library's thread,
  // which must not wait for a sender holding sem_mqtt.
  int rc = MQTTAsync_subscribeMany(static_cast<MQTTAsync>(ctx), 4, topics, qos, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    TAVO_LOGW("[Subscribe]:Failed to start subscribe, return code %d\n", rc);
    subscribed = -1;
  } else {
    TAVO_LOGI("[Subscribe]:Success to start subscribe!\n");
  }
}

void onConnectFailure(void* /*ctx*/, MQTTAsync_failureData* resp) {
  TAVO_LOGW("[Connect]:Connect failed, rc %d\n", resp != nullptr ? resp->code : 0);
  flag_connect = -1;
}

void async_connlost(void* /*ctx*/, char* cause) {
  if (flag_disc == 1) {
    TAVO_LOGW("[C_Reconnect]:flag_disc is %d\n", flag_disc.load());
    return;
  }
  flag_conlost = -1;
  evn_mqtt_connect_publish(0);
  TAVO_LOGW("[C_Reconnect]:Connection lost\n");
  TAVO_LOGW("[C_Reconnect]:cause: %s\n", cause != nullptr ? cause : "");
  TAVO_LOGW("[C_Reconnect]:Reconnecting\n");
}

void incoming(const char* topic, const char* text, std::size_t len);

int async_msgarrvd(void* /*ctx*/, char* topicName, int /*topicLen*/, MQTTAsync_message* message) {
  if (topicName == nullptr || message == nullptr || message->payload == nullptr || message->payloadlen <= 0) {
    TAVO_LOGW("[Subscribe]:message->payload or topicName or payloadlen is NULL\n");
  } else {
    incoming(topicName, static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  if (message != nullptr) MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  return 1;
}

void incoming(const char* topic, const char* data, std::size_t len) {
  std::string text(data, len);
  TAVO_LOGI("cloud recv message payload: %.*s --> %s\n", static_cast<int>(len), text.c_str(), topic);
  if (strstr(topic, "firmware") != nullptr) mqtt_event_publish(topic, text.c_str(), text.size(), 0);
  if (text.empty() || text[0] == '\0') {
    TAVO_LOGW("[Subscribe]:message palyload length is zero\n");
    return;
  }
  if (len >= MQTT_SUB_PAYLOAD_SIZE + 1) {
    TAVO_LOGW("[Subscribe]:message->payloadlen > sizeof(rx_msg.payload):%d\n", static_cast<int>(len));
    TAVO_LOGW("payload is too long --> %s\n", topic);
    return;
  }
  mqtt_sub_msg_t rx{};
  tavo_text_copy(rx.topic, topic);
  rx.payload = std::move(text);
  std::lock_guard<std::mutex> lock(g_list_mutex);
  mqtt_sub_rx_list.push_back(std::move(rx));
}

// The end of the send under way (sends are one at a time, under sem_mqtt):
// the sender waits for it here rather than in the library's wait, which
// looks only every 100 ms and so would cap the cloud at ten messages a second.
std::mutex g_done_mutex;
std::condition_variable g_done_cv;
MQTTAsync_token g_done_token = 0;

void send_done(MQTTAsync_token token) {
  std::lock_guard<std::mutex> lock(g_done_mutex);
  g_done_token = token;
  g_done_cv.notify_all();
}

bool send_wait(MQTTAsync_token token, int ms) {
  std::unique_lock<std::mutex> lock(g_done_mutex);
  return g_done_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_done_token == token; });
}

void delivered(void* /*ctx*/, MQTTAsync_successData* resp) {
  if (resp != nullptr && resp->alt.pub.message.payload != nullptr) {
    TAVO_LOGI("[Publish]:MQTT publish successfully with payload %.*s  --> %s\n", resp->alt.pub.message.payloadlen,
              static_cast<const char*>(resp->alt.pub.message.payload),
              resp->alt.pub.destinationName != nullptr ? resp->alt.pub.destinationName : "");
  }
  send_loss = 0;
  send_timeouts = 0;
  delivery_fail = 0;
  if (resp != nullptr) send_done(resp->token);
}

void delivery_failed(void* /*ctx*/, MQTTAsync_failureData* resp) {
  TAVO_LOGW("[Publish]:MQTTAsync_sendMessage API is called failed\n");
  TAVO_LOGW("[Publish]:error code:%d ,error message:%s\n", resp != nullptr ? resp->code : 0,
            resp != nullptr && resp->message != nullptr ? resp->message : "");
  if (++delivery_fail > 10) {
    TAVO_LOGW("[Publish]:MQTT send failure size is more than 10\n");
    flag_disc = 1;
  }
  if (resp != nullptr) send_done(resp->token);
}

// Creates the client when none exists and starts a connect. 0, or -1/-2/-3.
int mqttAsyn_connect(const char* host, const char* clientid) {
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  if (g_client == nullptr) {
    int rc = MQTTAsync_create(&g_client, host, clientid, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
      TAVO_LOGW("[Connect]:Failed to create async_client, return code %d\n", rc);
      g_client = nullptr;
      return -1;
    }
  }
  if (MQTTAsync_setCallbacks(g_client, nullptr, async_connlost, async_msgarrvd, nullptr) != MQTTASYNC_SUCCESS) {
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
  MQTT_Info_t info;
  {
    std::lock_guard<std::mutex> l(g_info_mutex);
    info = MQTT_Info;
  }
  opts.username = info.username;
  opts.password = info.password;
  opts.onSuccess = onConnect;
  opts.onFailure = onConnectFailure;
  opts.context = g_client;
  int rc = MQTTAsync_connect(g_client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    TAVO_LOGW("[Connect]:Failed to start connect, return code %d\n", rc);
    MQTTAsync_destroy(&g_client);
    g_client = nullptr;
    return -3;
  }
  return 0;
}

// Drops the client (disconnecting first when still connected) and clears the
// connection flags.
void client_drop(const char* why) {
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  if (g_client != nullptr) {
    if (MQTTAsync_isConnected(g_client)) {
      if (why != nullptr) TAVO_LOGW("%s\n", why);
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
      d.timeout = 3000;
      MQTTAsync_disconnect(g_client, &d);
    } else if (why != nullptr) {
      TAVO_LOGW("[Monitor]:MQTT loses connection and can't reconnect\n");
    }
    MQTTAsync_destroy(&g_client);
    g_client = nullptr;
  }
  flags_clear();
}

std::string connect_host() {
  std::lock_guard<std::mutex> l(g_info_mutex);
  return MQTT_Info.host;
}

// Connects and waits for the subscriptions; on any failure a fresh lookup
// and another try.
void mqtt_connect_procedure() {
  for (;;) {
    while (mqttAsyn_connect(connect_host().c_str(), g_client_id) != 0) {
      tavo_sleep(1);
      get_paras_from_dis();
    }
    bool ok = false;
    for (int s = 0; s < 30; ++s) {
      if (subscribed == 1) {
        ok = true;
        break;
      }
      if (subscribed == -1 || flag_connect == -1) break;
      tavo_sleep(1);
    }
    if (ok) return;
    client_drop(nullptr);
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
  mqtt_connect_procedure();
  first_connect = 1;
  TAVO_LOGI("[Inital]:MQTT firstly connect successfully!\n");
}

void async_mqtt_monitor() {
  while (first_connect == 0) tavo_sleep(1);
  for (;;) {
    tavo_sleep(1);
    if (flag_disc != 1 && flag_conlost != -1) continue;
    client_drop("[Monitor]:MQTT actively disconnects");
    get_paras_from_dis();
    TAVO_LOGI("[Monitor]:get the parameters successfully\n");
    mqtt_connect_procedure();
  }
}

void async_mqtt_publish(const char* topic, const std::string& payload, int qos, int retain) {
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  if (g_client == nullptr || flag_connect != 1 || flag_conlost == -1 || flag_disc == 1) return;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retain;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = delivered;
  opts.onFailure = delivery_failed;
  int rc = MQTTAsync_sendMessage(g_client, topic, &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    TAVO_LOGW("[Publish]:Failed to sendMessage, return code %d\n", rc);
    if (++send_loss > 10) {
      TAVO_LOGW("[Publish]:size of MQTTAsync_sendMessage function is called failed is more than 10\n");
      flag_disc = 1;
    }
    return;
  }
  if (!send_wait(opts.token, 3000)) {
    int n = ++send_timeouts;
    TAVO_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d\n", n);
    if (n > 9) {
      TAVO_LOGW("[Publish]:Number of timeout is %d\n", n);
      flag_disc = 1;
    }
  }
}

void async_mqtt_list_pub() {
  for (;;) {
    if (subscribed != 1) {
      tavo_sleep(1);
      continue;
    }
    mqtt_pub_msg_t msg{};
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(g_list_mutex);
      if (!mqtt_pub_list.empty()) {
        TAVO_LOGD("[Publish]MQTT ctrl publish node number is %d\n", static_cast<int>(mqtt_pub_list.size()));
        msg = std::move(mqtt_pub_list.front());
        mqtt_pub_list.pop_front();
        have = true;
      } else if (!mqtt_pub_status_list.empty()) {
        TAVO_LOGD("[Publish]MQTT status publish node number is %d\n", static_cast<int>(mqtt_pub_status_list.size()));
        msg = std::move(mqtt_pub_status_list.front());
        mqtt_pub_status_list.pop_front();
        have = true;
      }
    }
    if (!have) {
      msleep(500);
      continue;
    }
    async_mqtt_publish(msg.topic, msg.payload, msg.qos, msg.retain_flag);
    msleep(1);
  }
}

// The sub-device MACs named by cloud requests: the request record carries a
// pointer to one of these, so each lives for the rest of the process. Only
// MAC-sized texts are kept, and only so many different ones.
const char* mac_intern(const std::string& mac) {
  static std::mutex m;
  static std::set<std::string> macs;
  std::lock_guard<std::mutex> lock(m);
  auto it = macs.find(mac);
  if (it != macs.end()) return it->c_str();
  if (macs.size() >= 4096) return nullptr;
  return macs.insert(mac).first->c_str();
}

// Wraps `payload` in an envelope from the host (key type 0) and publishes it
// on the local bus.
void local_relay(const char* topic, const char* payload) {
  cjson_ptr env(event_msg_package_aseemble(product_get_host_mac_str(), 0, "", 0, payload));
  if (!env) return;
  std::string out = tavo_json_print(env.get());
  mqtt_event_publish(topic, out.c_str(), out.size(), 0);
}

void handle_request(const mqtt_sub_msg_t& rx) {
  cjson_ptr doc(cJSON_Parse(rx.payload.c_str()));
  if (!doc) {
    TAVO_LOGW("cjson_msg is NULL\n");
    return;
  }
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  std::string own = std::string("request/") + mac;
  if ((own == rx.topic || own + "/" + mac == rx.topic)) {
    cJSON_DeleteItemFromObjectCaseSensitive(doc.get(), "cid");
    cJSON_AddStringToObject(doc.get(), "cid", mac);
    std::string text = tavo_json_print(doc.get());
    char local[MQTT_PUB_TOPIC_SIZE];
    snprintf(local, sizeof local, "/jsonRequest/%s", mac);
    mqtt_event_publish(local, text.c_str(), text.size(), 0);
  }
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "pack") == nullptr) {
    TAVO_LOGW("pack is null\n");
    return;
  }
  const char* sub = nullptr;
  const char* first = strchr(rx.topic, '/');
  const char* second = first != nullptr ? strchr(first + 1, '/') : nullptr;
  if (second != nullptr && second[1] != '\0') {
    std::string s(second + 1);
    // Only a MAC-sized text names a device: anything longer is no target.
    if (s.size() > 16 || s.find('/') != std::string::npos || (sub = mac_intern(s)) == nullptr) {
      TAVO_LOGW("sub mac is not usable --> %s\n", rx.topic);
      return;
    }
  } else {
    TAVO_LOGI("the target isn't sub machine,sub mac is empty\n");
  }
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(rx.payload.c_str());
  req.size = static_cast<unsigned>(rx.payload.size());
  req.sockinfo.fd = -1;
  req.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
  req.ctx = const_cast<char*>(sub);
  if (tavo_request_queue_send(&req) != 0) TAVO_LOGW("mqtt request queue send failed\n");
  TAVO_LOGI("mqtt ctrl: %s --> %s,topic is %s\n", sub != nullptr ? sub : "", rx.payload.c_str(), rx.topic);
}

void handle_time(const mqtt_sub_msg_t& rx) {
  cjson_ptr doc(cJSON_Parse(rx.payload.c_str()));
  if (!doc) {
    TAVO_LOGW("cjson_time is NULL\n");
    return;
  }
  const char* t = tavo_json_str(doc.get(), "time");
  // The clock text is "%04d-%02d-%02d %02d:%02d:%02d" (19 characters); the
  // calibration rewrites it in place, so it gets room of its own.
  if (t == nullptr || strlen(t) != 19) {
    TAVO_LOGW("cloud time is not usable\n");
    return;
  }
  char buf[32];
  tavo_text_copy(buf, t);
  product_systime_calibrate(0, buf);
}

void handle_room_map(const mqtt_sub_msg_t& rx) {
  cjson_ptr doc(cJSON_Parse(rx.payload.c_str()));
  const char* pack = tavo_json_str(doc.get(), "pack");
  if (pack == nullptr) {
    TAVO_LOGW("json_pack is NULL\n");
    return;
  }
  std::vector<char> buf(pack, pack + strlen(pack) + 1);
  int size = 0;
  cJSON* plain = tavo_aes_decrypt(product_get_home_key(), buf.data(), &size) == 0 ? cJSON_Parse(buf.data()) : nullptr;
  if (plain == nullptr) {
    TAVO_LOGW("json_plain is NULL\n");
    return;
  }
  cjson_ptr payload(event_msg_payload_aseemble(product_get_mac_str(), "", product_get_mid_str(), plain));
  if (!payload) return;
  local_relay("roomMap/davad", tavo_json_print(payload.get()).c_str());
}

void mqtt_submessage_rx_handler() {
  for (;;) {
    mqtt_sub_msg_t rx{};
    {
      std::lock_guard<std::mutex> lock(g_list_mutex);
      if (!mqtt_sub_rx_list.empty()) {
        rx = std::move(mqtt_sub_rx_list.front());
        mqtt_sub_rx_list.pop_front();
      }
    }
    if (rx.topic[0] == '\0') {
      tavo_sleep(1);
      continue;
    }
    if (strstr(rx.topic, "request") != nullptr) handle_request(rx);
    else if (strstr(rx.topic, "time") != nullptr) handle_time(rx);
    else if (strstr(rx.topic, "airManageDevice") != nullptr) local_relay("/AirEvent", rx.payload.c_str());
    else if (strstr(rx.topic, "thirdRoomMap") != nullptr) handle_room_map(rx);
    else TAVO_LOGW("no subscript topic is %s\n", rx.topic);
    msleep(10);
  }
}

// The host's own status topic "jsonStatus/<home MAC>" or a prefix of it.
bool is_host_status(const char* topic) {
  char own[MQTT_PUB_TOPIC_SIZE];
  snprintf(own, sizeof own, "jsonStatus/%s", product_get_mac_str());
  return strncmp(own, topic, strlen(topic)) == 0;
}

mqtt_pub_msg_t pub_msg(const char* topic, int qos, int retain, std::string payload) {
  mqtt_pub_msg_t m{};
  tavo_text_copy(m.topic, topic);
  m.qos = qos;
  m.retain_flag = retain;
  m.payload = std::move(payload);
  return m;
}

// The status list is bounded: at the bound its newest record gives way.
void status_bound(const char* why) {
  if (mqtt_pub_status_list.size() > MQTT_STATUS_LIST_MAX - 1) {
    TAVO_LOGW("%s\n", why);
    mqtt_pub_status_list.pop_back();
  }
}

std::once_flag g_writer_once;

int mqtt_socket_write(const char* data, int size, const dev_socket_t* sockinfo, const char* /*mac*/) {
  if (data == nullptr || size <= 0 || sockinfo == nullptr) return -1;
  int retain = strstr(sockinfo->topic, "connect") != nullptr ? 1 : 0;
  return mqtt_publish_api(sockinfo->topic, 1, retain, data, static_cast<std::size_t>(size));
}

}  // namespace

int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, std::size_t length) {
  if (topic == nullptr || payload == nullptr || length == 0) return -1;
  qos = qos > 2 ? 2 : (qos < 0 ? 0 : qos);
  mqtt_pub_msg_t m = pub_msg(topic, qos, retain == 1 ? 1 : 0, std::string(payload, strnlen(payload, length)));
  std::lock_guard<std::mutex> lock(g_list_mutex);
  status_bound("status queue size more than 5000,last one is skipped");
  if (strstr(m.topic, "jsonStatus") != nullptr && !is_host_status(m.topic)) {
    std::erase_if(mqtt_pub_status_list, [&](const mqtt_pub_msg_t& q) { return strstr(q.topic, m.topic) != nullptr; });
    mqtt_pub_status_list.push_back(std::move(m));
  } else {
    mqtt_pub_list.push_back(std::move(m));
  }
  return 0;
}

int mqtt_status_publish(const char* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return -1;
  mqtt_pub_msg_t m = pub_msg(topic, 2, 1, payload);
  std::lock_guard<std::mutex> lock(g_list_mutex);
  status_bound("status Queue size more than 5000,last one is skipped");
  if (is_host_status(m.topic)) {
    mqtt_pub_list.push_back(std::move(m));
    return 0;
  }
  for (auto& q : mqtt_pub_status_list) {
    if (strcmp(q.topic, m.topic) == 0) {
      q = std::move(m);
      return 0;
    }
  }
  mqtt_pub_status_list.push_back(std::move(m));
  return 0;
}

void mqtt_pub_pending(int* control, int* status) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  if (control != nullptr) *control = static_cast<int>(mqtt_pub_list.size());
  if (status != nullptr) *status = static_cast<int>(mqtt_pub_status_list.size());
}

void evn_mqtt_connect_publish(int connected) {
  // A lost connection must not keep reading as subscribed to whoever
  // looks at the state later.
  mqtt_connect_state = connected == 1 ? 2 : 0;
  tavo_event_loop_send(TAVO_EVENT_HOST_STATUS, &mqtt_connect_state);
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

int cloud_sub_topic(const char* const* topics, int count) {
  if (topics == nullptr || count <= 0) return -1;
  std::vector<std::string> copy;
  for (int k = 0; k < count; ++k)
    if (topics[k] != nullptr) copy.emplace_back(topics[k]);
  std::thread([copy = std::move(copy)] {
    while (subscribed != 1) {
      TAVO_LOGI("API waiting for connecting\n");
      tavo_sleep(3);
    }
    std::vector<char*> names;
    std::vector<int> qos(copy.size(), 1);
    for (const auto& t : copy) names.push_back(const_cast<char*>(t.c_str()));
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = [](void*, MQTTAsync_successData*) { TAVO_LOGI("[Subscribe]:API CALL Subscribe succeeded\n"); };
    opts.onFailure = [](void*, MQTTAsync_failureData*) { TAVO_LOGW("[Subscribe]:API CALL Subscribe failed\n"); };
    std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
    int rc = g_client != nullptr ? MQTTAsync_subscribeMany(g_client, static_cast<int>(names.size()), names.data(),
                                                           qos.data(), &opts)
                                 : MQTTASYNC_FAILURE;
    if (rc != MQTTASYNC_SUCCESS) TAVO_LOGW("[Subscribe]:API Failed to start subscribe, return code %d\n", rc);
    else TAVO_LOGI("[Subscribe]:API Success to start subscribe!\n");
  }).detach();
  return 0;
}

void* MQTT_service_init(void* /*arg*/) {
  get_paras_from_dis();
  TAVO_LOGI("[Inital]:get the parameters successfully\n");
  std::thread(async_mqtt_init).detach();
  std::thread(async_mqtt_monitor).detach();
  std::thread(async_mqtt_list_pub).detach();
  std::thread(mqtt_submessage_rx_handler).detach();
  for (;;) sleep(10);
  return nullptr;
}

int service_mqtt() {
  std::call_once(g_writer_once, [] { socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, mqtt_socket_write); });
  std::thread(MQTT_service_init, nullptr).detach();
  return tavo_jsonstatus_sub_thread();
}

int cloud_mqtt_disconnect() {
  TAVO_LOGW("cloud disconnect requested\n");
  return -1;
}
