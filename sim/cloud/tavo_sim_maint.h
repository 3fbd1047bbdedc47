#pragma once
// The simulated install-and-maintenance service of the cloud: hosts upload
// backup archives to it and download them again by id. It checks what a real
// service checks (partner id, action, signature "vc" over the sealed body,
// the sealed body itself, the host the archive belongs to), keeps archives by
// host, and can fail attempts on purpose. Its cipher and digest are its own
// (OpenSSL directly), never the daemon's.
//
// One plain-HTTP listener serves every environment: the board's
// configuration points each at its own path prefix ("/dev", "/test",
// "/prod"), and the service records which one a request used.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo_maint {

// The cloud account's values on the simulated board (sim/board/mkroot
// writes the same into the board's configuration).
constexpr int kPort = 13160;
constexpr const char* kThirdId = "80417";
constexpr const char* kPartnerKey = "Pk7x2Q";
constexpr const char* kPlatformKey = "PlatformKey24680";

// AES-128-ECB, PKCS#7, Base64: the platform's sealing.
std::string seal(const std::string& text, const std::string& key);
std::string open(const std::string& b64, const std::string& key);
// Lower-case hex MD5.
std::string md5_hex(const std::string& data);

struct Archive {
  int id = 0;
  std::string mac;
  std::string data;
};

class Server {
 public:
  ~Server() { stop(); }
  // Port 0 takes a free port (see port()).
  bool start(int port = kPort);
  void stop();
  int port() const { return port_; }

  // The next n upload attempts get HTTP 500.
  void fail_uploads(int n) { fail_uploads_ = n; }
  // The next n upload attempts are answered with a result "code" 1.
  void refuse_uploads(int n) { refuse_uploads_ = n; }
  // Adds an archive as if a host had uploaded it; returns its id.
  int put(const std::string& mac, const std::string& data);

  int upload_attempts() const { return upload_attempts_; }
  int downloads() const { return downloads_; }
  std::vector<Archive> archives() const;
  // The environment prefix ("dev", "test", "prod") of the last request.
  std::string last_env() const;
  // Why the last refused request was refused ("" when none was).
  std::string last_error() const;

 private:
  void serve(int fd);
  std::string handle(const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& headers, const std::string& body, int* status);
  void refuse(const std::string& why);

  std::atomic<int> fail_uploads_{0}, refuse_uploads_{0}, upload_attempts_{0}, downloads_{0};
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Archive> archives_;
  int next_id_ = 1;
  std::string last_env_, last_error_;
};

}  // namespace tavo_maint
