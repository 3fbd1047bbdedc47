/*
 * Implements the bus client on the Paho MQTT C asynchronous API. login_load fills a Login from the
 * board's parameter and MAC files, and open_envelope and build_envelope decrypt and encrypt the
 * envelope's "pack" with that Login's keys. The library calls back on its own thread: on_message
 * copies each delivery into a Message for Client::arrived, which queues it in inbox_ under mutex_
 * for next() and drain(). Waiter turns each asynchronous connect, subscribe or publish result into
 * a blocking wait with a time-out. Client keeps every filter it was asked for, so that up() can
 * subscribe them again after lost() has marked a loss.
 */
#include "tavo_bus_client.h"

#include <MQTTAsync.h>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"

namespace tavo_bus {

namespace {

// Reads the whole file as bytes. A missing file gives an empty string, which makes login_load's
// parse fail and report the path.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null from tavo_json_str becomes an empty string, so every Login field holds a usable
// std::string.
std::string member(const cJSON* obj, const char* key) {
  const char* v = tavo_json_str(obj, key);
  return v != nullptr ? v : "";
}

// Decrypts a Base64 pack with `key`; empty when it does not open.
std::string decrypt(const std::string& pack, const std::string& key) {
  // A Login without this key never opens a pack with it, and open_envelope goes on to the next
  // key.
  if (key.empty()) return {};
  std::string buf = pack;
  int size = 0;
  // tavo_aes_decrypt works in place on buf and reports the plaintext length in size; buf is then
  // cut to that length.
  if (tavo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return {};
  buf.resize(static_cast<size_t>(size));
  return buf;
}

// open_envelope uses this to tell the right key from a wrong one. A wrong key can still decrypt to
// bytes, but those bytes do not parse as JSON.
bool is_json(const std::string& text) { return static_cast<bool>(tavo_json_parse(text.c_str())); }

std::string trim_line_feed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void on_lost(void* ctx, char*) { static_cast<Client*>(ctx)->lost(); }
void on_connected(void* ctx, char*) { static_cast<Client*>(ctx)->up(); }
// Copies the topic and payload before freeing the library's message and topic, then returns 1 to
// tell the library the message was taken. A topic_len of 0 means the topic is NUL-terminated.
int on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* msg) {
  Message m;
  m.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
  m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  m.retained = msg->retained != 0;
  m.qos = msg->qos;
  m.at = std::chrono::steady_clock::now();
  MQTTAsync_freeMessage(&msg);
  MQTTAsync_free(topic);
  static_cast<Client*>(ctx)->arrived(std::move(m));
  return 1;
}

}  // namespace

// Waits for an asynchronous request started with `ro`.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;  // 1 success, -1 failure
  // A subscription's filter count: a refused filter comes back as granted
  // QoS 0x80, in alt.qos for one filter and in alt.qosList for several.
  int filters = 0;
  // With filters 0, as for connect and publish, no granted QoS is checked and success sets state
  // 1. With several filters, one refused filter in qosList fails the whole request.
  static void ok(void* ctx, MQTTAsync_successData* data) {
    auto* w = static_cast<Waiter*>(ctx);
    bool refused = false;
    if (w->filters == 1 && data != nullptr) refused = data->alt.qos == MQTT_BAD_SUBSCRIBE;
    for (int k = 0; w->filters > 1 && data != nullptr && data->alt.qosList != nullptr && k < w->filters; ++k)
      refused = refused || data->alt.qosList[k] == MQTT_BAD_SUBSCRIBE;
    std::lock_guard<std::mutex> lock(w->m);
    w->state = refused ? -1 : 1;
    w->cv.notify_all();
  }
  static void fail(void* ctx, MQTTAsync_failureData*) {
    auto* w = static_cast<Waiter*>(ctx);
    std::lock_guard<std::mutex> lock(w->m);
    w->state = -1;
    w->cv.notify_all();
  }
  // Returns false both on time-out, when state is still 0, and on failure, when it is -1.
  bool wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return state != 0; });
    return state == 1;
  }
};

bool login_load(Login* out, std::string* err) {
  std::string text = slurp(tavo_path("/data/domuso/data/tavo_params.json"));
  cjson_ptr doc = tavo_json_parse(text.c_str());
  if (!doc) {
    if (err != nullptr) *err = "no parameter file at " + tavo_path("/data/domuso/data/tavo_params.json");
    return false;
  }
  out->user = member(doc.get(), "mqttUser");
  out->psw = member(doc.get(), "mqttPsw");
  out->random_key = member(doc.get(), "randomkey");
  out->home_key = member(doc.get(), "homeKey");
  // The default key is built in, not read from the file, so it exists even when the file lacks the
  // other keys.
  out->default_key = TAVO_DEFAULT_KEY_VALUE;
  out->home_mac = member(doc.get(), "homeMac");
  // Trailing CR and LF are cut, so the host id compares equal to ids given without a line end.
  out->host_mac = trim_line_feed(slurp(tavo_path("/data/domuso/data/MACFile.config")));
  return true;
}

// Input that is not JSON, or has no "pack" string, returns ok false with cid empty and i at -1.
Opened open_envelope(const std::string& text, const Login& login) {
  Opened r;
  cjson_ptr env = tavo_json_parse(text.c_str());
  if (!env) return r;
  const char* pack = tavo_json_str(env.get(), "pack");
  if (pack == nullptr) return r;
  r.cid = member(env.get(), "cid");
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  // i stays -1 when the member is missing or is not a number.
  if (cJSON_IsNumber(i)) r.i = i->valueint;
  const std::pair<const char*, const std::string*> keys[] = {
      {"random", &login.random_key}, {"home", &login.home_key}, {"default", &login.default_key}};
  // The first key whose output parses as JSON wins. For example, a pack sealed with the home key
  // yields non-JSON or an error under the random key, so r.key becomes "home".
  for (const auto& [name, key] : keys) {
    std::string plain = decrypt(pack, *key);
    if (!plain.empty() && is_json(plain)) {
      r.ok = true;
      r.key = name;
      r.payload = trim_line_feed(plain);
      return r;
    }
  }
  // A pack that is JSON text itself is accepted last, as "plain"; build_envelope makes this form
  // for selector 2.
  if (is_json(pack)) {
    r.ok = true;
    r.key = "plain";
    r.payload = pack;
  }
  return r;
}

std::string build_envelope(const std::string& payload, int i, const std::string& cid, const std::string& tcid,
                           const Login& login) {
  std::string pack = payload;
  if (i == 0 || i == 1) {
    // Selector 1 takes the default key. Selector 0 takes the home key only when home_mac is set
    // and equals cid; otherwise it takes the random key.
    const std::string& key = i == 1 ? login.default_key : (!login.home_mac.empty() && cid == login.home_mac ? login.home_key : login.random_key);
    // The buffer is sized for the grown ciphertext, because encryption happens in place. memcpy
    // also copies the terminating NUL.
    std::vector<char> buf(tavo_aes_encrypt_buffer_size(payload.size()));
    memcpy(buf.data(), payload.c_str(), payload.size() + 1);
    int size = 0;
    if (tavo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return {};
    pack.assign(buf.data(), static_cast<size_t>(size));
  } else if (i != 2) {
    return {};
  }
  cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
  cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
  cJSON_AddNumberToObject(env.get(), "uid", 0);
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", i);
  cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
  return tavo_json_print(env.get());
}

// If creation fails, client_ stays null, and connect, subscribe and publish then return false.
Client::Client(const Login& login, const std::string& clientid) : login_(login), clientid_(clientid) {
  MQTTAsync c = nullptr;
  if (MQTTAsync_create(&c, "tcp://127.0.0.1:1883", clientid_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
      MQTTASYNC_SUCCESS) {
    client_ = c;
    MQTTAsync_setCallbacks(c, this, on_lost, on_message, nullptr);
    MQTTAsync_setConnected(c, this, on_connected);
  }
}

Client::~Client() {
  if (client_ == nullptr) return;
  MQTTAsync c = client_;
  if (MQTTAsync_isConnected(c)) {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 1000;
    MQTTAsync_disconnect(c, &d);
    // MQTTAsync_disconnect only starts the disconnect. This short pause lets it proceed before the
    // handle is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  MQTTAsync_destroy(&c);
}

bool Client::connect(int timeout_ms, bool clean) {
  if (client_ == nullptr) return false;
  clean_ = clean;
  // The library keeps the connect context for its later reconnects, so the
  // waiter lives as long as the client.
  connect_waiter_ = std::make_unique<Waiter>();
  Waiter& w = *connect_waiter_;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = 20;
  o.cleansession = clean ? 1 : 0;
  o.username = login_.user.c_str();
  o.password = login_.psw.c_str();
  // The library reconnects by itself every 1 to 2 s, and each reconnect runs on_connected and so
  // up().
  o.automaticReconnect = 1;
  o.minRetryInterval = 1;
  o.maxRetryInterval = 2;
  // The library takes seconds, rounded up: 1500 ms becomes 2 s. The wait below allows one second
  // more than timeout_ms.
  o.connectTimeout = (timeout_ms + 999) / 1000;
  o.onSuccess = Waiter::ok;
  o.onFailure = Waiter::fail;
  o.context = &w;
  if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS) return false;
  if (!w.wait(timeout_ms + 1000)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // up_ is set here as well, so connected() is true as soon as connect returns true, even before
  // the library's up() callback has run.
  up_ = true;
  return true;
}

bool Client::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

bool Client::send_subscribe(const std::vector<std::string>& filters, int timeout_ms) {
  if (filters.empty()) return true;
  // subscribeMany takes non-const char*, so the filters are copied into writable strings that
  // outlive the call.
  std::vector<std::string> copy = filters;
  std::vector<char*> names;
  for (auto& f : copy) names.push_back(f.data());
  std::vector<int> qos(copy.size(), 2);
  Waiter w;
  // The filter count lets Waiter::ok find refused filters in the granted QoS values.
  w.filters = static_cast<int>(names.size());
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = Waiter::ok;
  ro.onFailure = Waiter::fail;
  ro.context = &w;
  if (MQTTAsync_subscribeMany(client_, static_cast<int>(names.size()), names.data(), qos.data(), &ro) !=
      MQTTASYNC_SUCCESS)
    return false;
  if (w.wait(timeout_ms)) return true;
  // The answer may still come: let the waiter outlive it.
  std::unique_lock<std::mutex> lock(w.m);
  w.cv.wait_for(lock, std::chrono::seconds(10), [&w] { return w.state != 0; });
  return false;
}

bool Client::subscribe(const std::vector<std::string>& filters, int timeout_ms) {
  if (client_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filters are recorded before the request, so a reconnect subscribes them again even when this
    // request timed out. Each call appends, so repeated filters are kept twice.
    filters_.insert(filters_.end(), filters.begin(), filters.end());
  }
  return send_subscribe(filters, timeout_ms);
}

bool Client::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int timeout_ms) {
  if (client_ == nullptr) return false;
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  m.qos = qos;
  m.retained = retain ? 1 : 0;
  // Completion is taken from the library's callback: waiting for the token
  // would poll in 100 ms steps.
  auto w = std::make_shared<Waiter>();
  // The heap copy of the shared_ptr is the library's context. It keeps the Waiter alive until a
  // callback runs, even when wait() times out and publish returns first.
  auto* keep = new std::shared_ptr<Waiter>(w);  // released by whichever callback comes
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = [](void* ctx, MQTTAsync_successData* d) {
    auto* k = static_cast<std::shared_ptr<Waiter>*>(ctx);
    Waiter::ok(k->get(), d);
    delete k;
  };
  ro.onFailure = [](void* ctx, MQTTAsync_failureData* d) {
    auto* k = static_cast<std::shared_ptr<Waiter>*>(ctx);
    Waiter::fail(k->get(), d);
    delete k;
  };
  ro.context = keep;
  if (MQTTAsync_sendMessage(client_, topic.c_str(), &m, &ro) != MQTTASYNC_SUCCESS) {
    // A request the library refused gets no callback, so the context is released here.
    delete keep;
    return false;
  }
  return w->wait(timeout_ms);
}

bool Client::next(Message* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wake-ups. Without a message within timeout_ms, false is
  // returned and *out is left alone.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !inbox_.empty(); })) return false;
  *out = std::move(inbox_.front());
  inbox_.pop_front();
  return true;
}

std::vector<Message> Client::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Messages are copied out in arrival order, and the queue is emptied under the same lock.
  std::vector<Message> all(inbox_.begin(), inbox_.end());
  inbox_.clear();
  return all;
}

void Client::arrived(Message m) {
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.push_back(std::move(m));
  cv_.notify_all();
}

void Client::up() {
  std::vector<std::string> filters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = true;
    // The first connection's callback may come after subscribe(): only a
    // connection that follows a loss subscribes again, and only when the
    // session was clean.
    if (relink_ && clean_) filters = filters_;
    relink_ = false;
  }
  // A clean session: the broker forgot the subscriptions, make them again.
  // Started from the library's thread, so not waited for here.
  if (filters.empty()) return;
  std::vector<char*> names;
  // filters is a local copy, so data() gives writable buffers that stay valid for the call.
  for (auto& f : filters) names.push_back(f.data());
  std::vector<int> qos(filters.size(), 2);
  // No response options are given, so a refused resubscription goes unnoticed.
  MQTTAsync_subscribeMany(client_, static_cast<int>(names.size()), names.data(), qos.data(), nullptr);
}

void Client::lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  // relink_ tells the next up() that this connection follows a loss.
  up_ = false;
  relink_ = true;
}

}  // namespace tavo_bus
