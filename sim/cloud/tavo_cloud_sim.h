#pragma once
// The simulated cloud for tests and the demo: a distribution server that
// tells a host where its cloud broker is, and a client of that broker that
// plays the cloud service (sends sealed requests, watches what hosts
// publish). The cloud broker itself is a real Mosquitto the board tools
// start ("systemctl start cloud_mosquitto").
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo_cloud {

constexpr int kBrokerPort = 18830;
constexpr const char* kBrokerUser = "cloudhost";
constexpr const char* kBrokerPsw = "Cloud-Psw-2468";

// AES-128-ECB + Base64 as the hosts use it; empty on failure.
std::string seal(const std::string& text, const std::string& key);
std::string open(const std::string& cipher, const std::string& key);
// A request as the cloud sends it: {"t":"pack","i":0,"cid","tcid","pack"}
// with `body` sealed by `key` (the home key).
std::string request_envelope(const std::string& body, const std::string& key, const std::string& cid,
                             const std::string& tcid);

// What the distribution server hands out.
struct DisInfo {
  std::string host = "127.0.0.1";
  int port = kBrokerPort;
  std::string user = kBrokerUser;
  std::string psw = kBrokerPsw;
  std::string nlu_host = "127.0.0.1";
  int nlu_port = 8088;
};
// The reply line: {"t":"dis","pack":<mqttInfo and nluInfo sealed with key>}.
std::string dis_reply(const DisInfo& info, const std::string& key);

enum class DisMode {
  normal,   // the sealed reply
  empty,    // closes without a word
  garbage,  // a pack that does not open to JSON
  late,     // the reply after 1.5 s
  silent,   // no reply until the asker gives up
};
DisMode dis_mode_parse(const std::string& text, bool* ok);

// One request line per connection, answered by the mode in force.
class DisServer {
 public:
  DisServer(DisInfo info, std::string key) : info_(std::move(info)), key_(std::move(key)) {}
  ~DisServer() { stop(); }
  bool start(int port);
  void stop();
  void mode(DisMode m) { mode_ = m; }
  int asked() const { return asked_; }
  std::string last_request() const;

 private:
  void serve(int fd);
  DisInfo info_;
  std::string key_;
  std::atomic<DisMode> mode_{DisMode::normal};
  std::atomic<int> asked_{0};
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string last_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// A client of the cloud broker (clean session, reconnects by itself).
class CloudClient {
 public:
  CloudClient(const std::string& clientid, int port = kBrokerPort, const std::string& user = kBrokerUser,
              const std::string& psw = kBrokerPsw);
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;
  bool connect(int timeout_ms = 5000);
  bool subscribe(const std::string& filter, int timeout_ms = 5000);
  bool publish(const std::string& topic, const std::string& payload, int qos = 1, int timeout_ms = 5000);
  bool next(Message* out, int timeout_ms);
  // Waits for a message whose topic is `topic`; false on time-out.
  bool wait_topic(const std::string& topic, Message* out, int timeout_ms);

  void arrived(Message m);
  void up(bool ok);
  void lost();
  void relinked();

 private:
  void* client_ = nullptr;
  std::string user_, psw_, filter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  int state_ = 0;  // 1 up, -1 failed
  bool relink_ = false;  // connected again after a loss
};

}  // namespace tavo_cloud
