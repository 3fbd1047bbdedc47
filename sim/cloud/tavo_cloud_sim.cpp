/*
 * Plays the cloud side for tests. seal and open wrap tavo_aes's in-place cipher, request_envelope
 * and dis_reply build the JSON a host receives, DisServer answers discovery requests on a loopback
 * TCP port, and CloudClient talks MQTT to the cloud broker. DisServer's single thread accepts and
 * serves one connection at a time. Each serve stores the request text under mutex_, counts it in
 * asked_ and answers according to mode_, so a test can change behaviour between requests.
 * CloudClient queues the library's deliveries in inbox_ for next and wait_topic, and after a loss
 * renews its one filter when the library reconnects.
 */
#include "tavo_cloud_sim.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"

namespace tavo_cloud {

// The buffer holds the grown ciphertext, and the text is copied with its NUL. A failure gives "",
// which callers place in the pack as it is.
std::string seal(const std::string& text, const std::string& key) {
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return "";
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

// The cipher is given a terminating NUL because decryption works in place on a C string. A failure
// gives "", which tavo_cloud watch treats as not opened.
std::string open(const std::string& cipher, const std::string& key) {
  std::vector<char> buf(cipher.begin(), cipher.end());
  buf.push_back('\0');
  int size = 0;
  if (tavo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return "";
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

std::string request_envelope(const std::string& body, const std::string& key, const std::string& cid,
                             const std::string& tcid) {
  cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", 0);
  cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
  cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
  cJSON_AddStringToObject(env.get(), "pack", seal(body, key).c_str());
  return tavo_json_print(env.get());
}

// Builds {t:"dis", pack}, where pack is the sealed {mqttInfo:{host, port, username, password},
// nluInfo:{nluHost, nluPort}}.
std::string dis_reply(const DisInfo& info, const std::string& key) {
  cjson_ptr plain(cJSON_CreateObject());
  cJSON* mqtt = cJSON_AddObjectToObject(plain.get(), "mqttInfo");
  cJSON_AddStringToObject(mqtt, "host", info.host.c_str());
  cJSON_AddNumberToObject(mqtt, "port", info.port);
  cJSON_AddStringToObject(mqtt, "username", info.user.c_str());
  cJSON_AddStringToObject(mqtt, "password", info.psw.c_str());
  cJSON* nlu = cJSON_AddObjectToObject(plain.get(), "nluInfo");
  cJSON_AddStringToObject(nlu, "nluHost", info.nlu_host.c_str());
  cJSON_AddNumberToObject(nlu, "nluPort", info.nlu_port);
  cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "dis");
  cJSON_AddStringToObject(reply.get(), "pack", seal(tavo_json_print(plain.get()), key).c_str());
  return tavo_json_print(reply.get());
}

// Unknown text sets *ok false yet returns normal, so only *ok tells a bad mode from "normal".
DisMode dis_mode_parse(const std::string& text, bool* ok) {
  *ok = true;
  if (text == "empty") return DisMode::empty;
  if (text == "garbage") return DisMode::garbage;
  if (text == "late") return DisMode::late;
  if (text == "silent") return DisMode::silent;
  *ok = text == "normal";
  return DisMode::normal;
}

bool DisServer::start(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int on = 1;
  // SO_REUSEADDR lets the server bind the same port again soon after an earlier server on it
  // closed.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 8) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // stop_ is reset, so a server that was stopped can start again.
  stop_ = false;
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 100 ms poll makes the thread check stop_ regularly. A serve in progress, up to its 6 s
      // pause, delays stopping.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  });
  return true;
}

void DisServer::stop() {
  stop_ = true;
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::string DisServer::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

// Sleeps up to `ms`, less when the server stops.
static void pause_ms(const std::atomic<bool>& stop, int ms) {
  // Sleeps in 20 ms steps and checks stop between them: 1500 ms is 75 steps, and a remainder under
  // 20 ms is dropped.
  for (int k = 0; k < ms / 20 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void DisServer::serve(int fd) {
  std::string line;
  char buf[512];
  // Reads until a newline, 4096 bytes, 2 s of silence or the peer's close. last_ keeps everything
  // read, including the newline and anything after it.
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = line;
  }
  // Counted in every mode, including those that send no reply.
  ++asked_;
  std::string reply;
  switch (mode_.load()) {
    // The connection is closed by the accept loop without any reply.
    case DisMode::empty:
      return;
    // Holds the connection for up to 6 s without a reply, then lets it close.
    case DisMode::silent:
      pause_ms(stop_, 6000);
      return;
    // A well-formed "dis" envelope whose pack decrypts to text that is not JSON.
    case DisMode::garbage: {
      cjson_ptr r(cJSON_CreateObject());
      cJSON_AddStringToObject(r.get(), "t", "dis");
      cJSON_AddStringToObject(r.get(), "pack", seal("this is no JSON", key_).c_str());
      reply = tavo_json_print(r.get());
      break;
    }
    case DisMode::late:
      pause_ms(stop_, 1500);
      [[fallthrough]];
    case DisMode::normal:
      reply = dis_reply(info_, key_);
      break;
  }
  // MSG_NOSIGNAL turns a write to a departed peer into an error rather than SIGPIPE; the result is
  // not checked.
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// ---- cloud client ------------------------------------------------------------

namespace {

int on_message(void* ctx, char* topic, int /*len*/, MQTTAsync_message* m) {
  // The topic is read as a NUL-terminated string, and both are copied before the library's buffers
  // are freed.
  Message msg{topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
              m->retained != 0};
  static_cast<CloudClient*>(ctx)->arrived(std::move(msg));
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}
void on_lost(void* ctx, char*) { static_cast<CloudClient*>(ctx)->lost(); }
void on_connected(void* ctx, char*) { static_cast<CloudClient*>(ctx)->relinked(); }
// These two answer only the connect options and set state_ for connect's wait.
void on_up(void* ctx, MQTTAsync_successData*) { static_cast<CloudClient*>(ctx)->up(true); }
void on_fail(void* ctx, MQTTAsync_failureData*) { static_cast<CloudClient*>(ctx)->up(false); }

}  // namespace

CloudClient::CloudClient(const std::string& clientid, int port, const std::string& user, const std::string& psw)
    : user_(user), psw_(psw) {
  std::string address = "tcp://127.0.0.1:" + std::to_string(port);
  MQTTAsync c = nullptr;
  if (MQTTAsync_create(&c, address.c_str(), clientid.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
      MQTTASYNC_SUCCESS) {
    client_ = c;
    MQTTAsync_setCallbacks(c, this, on_lost, on_message, nullptr);
    MQTTAsync_setConnected(c, this, on_connected);
  }
}

CloudClient::~CloudClient() {
  if (client_ == nullptr) return;
  MQTTAsync c = client_;
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 500;
  // Starts a disconnect with a 500 ms time-out and destroys the handle right after.
  MQTTAsync_disconnect(c, &d);
  MQTTAsync_destroy(&c);
}

bool CloudClient::connect(int timeout_ms) {
  if (client_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // state_ is reset so that a second connect waits for its own result.
    state_ = 0;
  }
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.cleansession = 1;
  o.keepAliveInterval = 20;
  o.username = user_.c_str();
  o.password = psw_.c_str();
  o.automaticReconnect = 1;
  o.minRetryInterval = 1;
  o.maxRetryInterval = 1;
  o.onSuccess = on_up;
  o.onFailure = on_fail;
  o.context = this;
  if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false on time-out, when state_ is still 0, and on failure, when it is -1.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_ != 0; });
  return state_ == 1;
}

bool CloudClient::subscribe(const std::string& filter, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier filter, so only the last filter subscribed is renewed after a
    // reconnect.
    filter_ = filter;
  }
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  if (MQTTAsync_subscribe(client_, filter.c_str(), 2, &o) != MQTTASYNC_SUCCESS) return false;
  // Waits on the request's token, not on callbacks.
  return MQTTAsync_waitForCompletion(client_, o.token, static_cast<unsigned long>(timeout_ms)) == MQTTASYNC_SUCCESS;
}

bool CloudClient::publish(const std::string& topic, const std::string& payload, int qos, int timeout_ms) {
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  m.qos = qos;
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  if (MQTTAsync_sendMessage(client_, topic.c_str(), &m, &o) != MQTTASYNC_SUCCESS) return false;
  return MQTTAsync_waitForCompletion(client_, o.token, static_cast<unsigned long>(timeout_ms)) == MQTTASYNC_SUCCESS;
}

bool CloudClient::next(Message* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !inbox_.empty(); })) return false;
  *out = std::move(inbox_.front());
  inbox_.pop_front();
  return true;
}

bool CloudClient::wait_topic(const std::string& topic, Message* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so the whole wait stays within timeout_ms.
    // Messages on other topics are taken from the queue and dropped.
    if (left.count() <= 0 || !next(out, static_cast<int>(left.count()))) return false;
    if (out->topic == topic) return true;
  }
}

void CloudClient::arrived(Message m) {
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.push_back(std::move(m));
  cv_.notify_all();
}

void CloudClient::up(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = ok ? 1 : -1;
  cv_.notify_all();
}

void CloudClient::lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only marks the loss; relinked() does the renewal when the library reconnects.
  relink_ = true;
}

void CloudClient::relinked() {
  // A reconnect does not keep the subscription (clean session): renew it.
  // Only what the library's callback needs is done here, without waiting.
  std::string filter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first connection's callback finds relink_ false and does nothing, because subscribe()
    // makes the first subscription.
    if (!relink_) return;
    relink_ = false;
    filter = filter_;
  }
  if (filter.empty()) return;
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  MQTTAsync_subscribe(client_, filter.c_str(), 2, &o);
}
}  // namespace tavo_cloud
