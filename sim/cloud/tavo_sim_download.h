#pragma once
// The simulated cloud's download server: firmware and plug-in packages over
// HTTP and HTTPS (a self-signed certificate made at start with the openssl
// tool), with the headers a host reads ("Accept-Ranges", the file name in
// "Content-Disposition", "Md5"), byte ranges, and the faults a real network
// shows: ranges refused, transfers cut half way, slow transfers, 404, a
// package whose Md5 header is wrong. It also answers the module-version
// service ("/svr/wifiModule/Lastversion/<product code>").
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo_cloud {

struct Package {
  std::string body;
  std::string filename;  // sent as Content-Disposition: attachment; filename=...
  std::string md5;       // the "Md5" header; empty: the body's own MD5
};

class DownloadServer {
 public:
  DownloadServer() = default;
  ~DownloadServer() { stop(); }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // Listens on 127.0.0.1: plain HTTP on http_port and TLS on https_port
  // (0: a free port, see http_port(); -1: not served). The key and
  // certificate are made in work_dir.
  bool start(int http_port, int https_port, const std::string& work_dir);
  void stop();

  // Serves `body` at `path` (the query part of a request is ignored).
  void put(const std::string& path, Package package);
  // Serves every regular file of `dir` at "/<name>" (and "/<name>/<size>").
  void serve_dir(const std::string& dir);
  // The version service's body; empty: 404.
  void version_reply(const std::string& body);
  // The answer (status 200) to a POST at `path`; unset: 404. Every POST's
  // header block and body are kept (posts()).
  void post_reply(const std::string& path, const std::string& body);
  struct Post {
    std::string path, head, body;
  };
  std::vector<Post> posts() const;

  // Faults, for the requests that follow.
  void ranges(bool honoured) { ranges_ = honoured; }        // false: "Accept-Ranges:none", whole body
  void ranges_ignored(bool on) { ranges_ignored_ = on; }    // says "bytes", answers 200 with the whole body
  void cut_next(int count) { cut_ = count; }                // the next bodies stop half way
  void fail_next(int count) { fail_ = count; }              // the next requests close without a word
  void rate(long bytes_per_second) { rate_ = bytes_per_second; }  // 0: full speed
  void not_found(bool on) { not_found_ = on; }

  // What was asked: "GET /path", "HEAD /path" and the Range header if any
  // ("GET /path bytes=100-").
  std::vector<std::string> requests() const;
  int count(const std::string& method_path) const;
  // The certificate a client must trust for the HTTPS port.
  const std::string& cert_file() const { return cert_; }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }

  // Points a simulated board at this server: its cloud endpoint
  // configuration ("/data/domuso/configs/cloud_http.json") and the CA file
  // it trusts ("/data/domuso/configs/cloud_ca.pem").
  bool configure_board(const std::string& root) const;

 private:
  void accept_loop(int listen_fd, bool tls);
  void serve(int fd, bool tls);

  std::atomic<bool> stop_{false};
  std::atomic<bool> ranges_{true};
  std::atomic<bool> ranges_ignored_{false};
  std::atomic<int> cut_{0};
  std::atomic<int> fail_{0};
  std::atomic<long> rate_{0};
  std::atomic<bool> not_found_{false};
  int http_fd_ = -1, https_fd_ = -1;
  int http_port_ = 0, https_port_ = 0;
  std::string cert_, key_;
  void* ssl_ctx_ = nullptr;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::map<std::string, Package> packages_;
  std::string dir_;
  std::string version_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> post_replies_;
  std::vector<Post> posts_;
  std::vector<std::thread> workers_;
};

// MD5 of a text as 32 lower-case hex digits.
std::string md5_hex(const std::string& data);
// An update announcement as the cloud seals it: AES-128-ECB with PKCS#7
// padding under a 16-character key, in Base64 (made with OpenSSL here, not
// with the host's own cipher code).
std::string announcement_seal(const std::string& text, const std::string& key);

}  // namespace tavo_cloud
