#pragma once
// A client of the board's local MQTT broker for people, tests and the demo:
// logs in with the board's parameter file (under TAVO_ROOT), subscribes topic
// filters, publishes, and opens and builds event envelopes on its own (the
// cipher and JSON only), so what it reports is an outside view of the bus.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo_bus {

// What the board's files hold: the broker account and the host keys.
struct Login {
  std::string user;
  std::string psw;
  std::string random_key;
  std::string home_key;
  std::string default_key;
  std::string host_mac;  // the host id text from the MAC file
  std::string home_mac;  // the home host's MAC: its events go under the home key
};

// Reads the parameter file and the MAC file of the board root in TAVO_ROOT.
// False (with a reason in `err`) when the parameter file cannot be read.
bool login_load(Login* out, std::string* err = nullptr);

// An envelope opened: which key opened it ("random", "home", "default" or
// "plain") and the payload text; `ok` false when none did.
struct Opened {
  bool ok = false;
  std::string key;
  std::string payload;
  std::string cid;
  int i = -1;
};
// Tries the random key, the home key, the default key and plain, in that
// order; the first that yields JSON wins.
Opened open_envelope(const std::string& text, const Login& login);

// The envelope {cid, tcid, uid:0, t:"pack", i, pack} of `payload` under key
// selector `i` (0: random key, or the home key when cid is the host id;
// 1: default key; 2: plain). Empty on a bad selector.
std::string build_envelope(const std::string& payload, int i, const std::string& cid, const std::string& tcid,
                           const Login& login);

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  int qos = 0;  // as the broker delivered it: the lower of the sender's and the subscription's
  std::chrono::steady_clock::time_point at;  // when the library handed it over
};

struct Waiter;

// One broker connection (clean session unless asked otherwise; subscriptions
// are made again after every reconnect of a clean one). Methods wait at most
// the time-out given.
class Client {
 public:
  Client(const Login& login, const std::string& clientid);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // With `clean` false the broker keeps this client id's session (and so its
  // subscriptions and queued messages) across connections.
  bool connect(int timeout_ms = 5000, bool clean = true);
  bool connected() const;
  bool subscribe(const std::vector<std::string>& filters, int timeout_ms = 5000);
  bool publish(const std::string& topic, const std::string& payload, int qos = 2, bool retain = false,
               int timeout_ms = 5000);
  // The next message received (in arrival order); false on time-out.
  bool next(Message* out, int timeout_ms);
  // Every message received so far, removed from the client.
  std::vector<Message> drain();

  // Library callbacks.
  void arrived(Message m);
  void up();
  void lost();

 private:
  bool send_subscribe(const std::vector<std::string>& filters, int timeout_ms);

  Login login_;
  std::string clientid_;
  void* client_ = nullptr;
  std::vector<std::string> filters_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  bool up_ = false;
  bool relink_ = false;
  bool clean_ = true;
  std::unique_ptr<Waiter> connect_waiter_;
};

}  // namespace tavo_bus
