/*
 * A loopback HTTP and HTTPS server for the simulated cloud's downloads. start makes a self-signed
 * localhost certificate with the openssl command, opens the listeners and runs one accept thread
 * for each. Every accepted connection gets its own worker thread running serve, which reads one
 * request, logs it and answers with a registered package, a file from the served directory, the
 * version reply, a POST reply or 404. mutex_ guards the shared tables and logs. configure_board
 * points a board's cloud endpoint file and CA file at this server.
 */
#include "tavo_sim_download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavo_cloud {

namespace {

// The version query's path; it is answered from version_ only when a version reply has been set.
constexpr const char* kVersionPath = "/svr/wifiModule/Lastversion/480917203366";

// Port 0 takes a free port; *port receives the one bound.
int listen_on(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binds to loopback only; getsockname reads back the port the kernel chose, so a requested port
  // 0 comes back as the free port actually bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One connection, plain or TLS.
struct Stream {
  int fd;
  SSL* ssl;
  // Like recv: a positive count of bytes, 0 when the peer closed, negative on error.
  long read(char* buf, int len) { return ssl != nullptr ? SSL_read(ssl, buf, len) : recv(fd, buf, len, 0); }
  // Loops because both send and SSL_write may take fewer bytes than asked; returns false on the
  // first zero or error result.
  bool write(const char* data, std::size_t len) {
    while (len > 0) {
      const long n = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(len)) : send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

// A missing or unreadable file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Lowercase hex, two characters per digest byte, so 32 characters for MD5's 16 bytes.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Only the first 16 bytes of key are used and a shorter key is zero-padded; the extra 32 bytes of
// output room cover the block padding, e.g. 20 bytes of text encrypt to 32.
std::string announcement_seal(const std::string& text, const std::string& key) {
  unsigned char k[16] = {0};
  memcpy(k, key.data(), std::min<std::size_t>(key.size(), sizeof k));
  std::vector<unsigned char> out(text.size() + 32);
  int len = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  // Four Base64 characters per three bytes rounded up, plus the NUL EVP_EncodeBlock writes: 32
  // bytes need 4*11+1 = 45 bytes of room and yield 44 characters.
  std::vector<unsigned char> b64(4 * ((len + tail + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(b64.data(), out.data(), len + tail);
  return std::string(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n));
}

// A negative port skips that listener and 0 takes a free one; HTTPS is set up first, and the ports
// actually bound are stored for http_port, https_port and configure_board.
bool DownloadServer::start(int http_port, int https_port, const std::string& work_dir) {
  // TLS writes go through the socket without MSG_NOSIGNAL: a client that
  // hangs up must not end the process serving it.
  signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(work_dir);
  if (https_port >= 0) {
    cert_ = work_dir + "/download_cert.pem";
    key_ = work_dir + "/download_key.pem";
    // -nodes leaves the key unencrypted so SSL_CTX can load it without a passphrase; the
    // subjectAltName covers both localhost and 127.0.0.1.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                            key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return false;
    }
    ssl_ctx_ = ctx;
    https_fd_ = listen_on(&https_port);
    if (https_fd_ < 0) return false;
    https_port_ = https_port;
    // The lambda reads https_fd_ from the object, which is set just above before the thread
    // starts.
    threads_.emplace_back([this] { accept_loop(https_fd_, true); });
  }
  if (http_port >= 0) {
    http_fd_ = listen_on(&http_port);
    if (http_fd_ < 0) return false;
    http_port_ = http_port;
    threads_.emplace_back([this] { accept_loop(http_fd_, false); });
  }
  return true;
}

// Accept loops see stop_ within their 100 ms poll; joining them first means no new workers can be
// added, and the worker list is then swapped out and joined outside the lock, because workers take
// mutex_ themselves while logging.
void DownloadServer::stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // Listeners are closed only after every thread that polls them has been joined.
  for (int* fd : {&http_fd_, &https_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

// A package is keyed by its exact path with the query removed, takes precedence over directory
// files, and replaces any earlier one at that path.
void DownloadServer::put(const std::string& path, Package package) {
  std::lock_guard<std::mutex> lock(mutex_);
  packages_[path] = std::move(package);
}

void DownloadServer::serve_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ = dir;
}

void DownloadServer::version_reply(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = body;
}

void DownloadServer::post_reply(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  post_replies_[path] = body;
}

std::vector<DownloadServer::Post> DownloadServer::posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<std::string> DownloadServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Prefix match over log entries of the form "METHOD path [range]": "GET /a" also counts "GET /ab"
// and "GET /a bytes=10-".
int DownloadServer::count(const std::string& method_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const std::string& r) {
    return r.compare(0, method_path.size(), method_path) == 0;
  }));
}

// All three environments get the same base, HTTPS when it is running; the JSON names the CA path
// even when no certificate exists to copy, and false means either the copy or the write failed.
bool DownloadServer::configure_board(const std::string& root) const {
  const std::string dir = root + "/data/domuso/configs";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  if (!cert_.empty()) std::filesystem::copy_file(cert_, dir + "/cloud_ca.pem", std::filesystem::copy_options::overwrite_existing, ec);
  const std::string base = https_port_ > 0 ? "https://localhost:" + std::to_string(https_port_)
                                           : "http://127.0.0.1:" + std::to_string(http_port_);
  std::ofstream out(dir + "/cloud_http.json");
  out << R"({"versionHost":{"dev":")" << base << R"(","test":")" << base << R"(","prod":")" << base
      << R"("},"caFile":"/data/domuso/configs/cloud_ca.pem"})";
  return !ec && out.good();
}

// The 100 ms poll timeout bounds how long stop waits for this loop; new workers are added under
// mutex_ because stop swaps the list under the same lock.
void DownloadServer::accept_loop(int listen_fd, bool tls) {
  while (!stop_) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd, tls] { serve(fd, tls); });
  }
}

// The 5-second receive timeout makes a silent client end its worker instead of holding up stop.
void DownloadServer::serve(int fd, bool tls) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  Stream s{fd, ssl};
  std::string head;
  char buf[4096];
  // Reads until the blank line or 16 KiB; any body bytes that came along stay in head and are used
  // by the POST branch.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const long n = s.read(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
  std::string method, target, range;
  std::size_t content_length = 0;
  lines >> method >> target;
  for (std::string line; std::getline(lines, line);) {
    // Only these two spellings of the header name match; 15 is the length of "Content-Length:".
    if (line.rfind("Content-Length:", 0) == 0 || line.rfind("content-length:", 0) == 0) {
      content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    // 6 is the length of "Range:"; leading spaces and trailing CR or LF are trimmed.
    if (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0) {
      range = line.substr(6);
      range.erase(0, range.find_first_not_of(' '));
      while (!range.empty() && (range.back() == '\r' || range.back() == '\n')) range.pop_back();
    }
  }
  // The query is dropped, so "/a.bin?m=..." looks up "/a.bin".
  const std::string path = target.substr(0, target.find('?'));
  Package pkg;
  bool found = false;
  std::string version;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(method + " " + path + (range.empty() ? "" : " " + range));
    version = version_;
    auto it = packages_.find(path);
    if (it != packages_.end()) {
      pkg = it->second;
      found = true;
    } else if (!dir_.empty() && path.size() > 1 && path.find("..") == std::string::npos) {
      std::string name = path.substr(1);
      name = name.substr(0, name.find('/'));
      const std::string file = dir_ + "/" + name;
      if (std::filesystem::is_regular_file(file)) {
        pkg.body = read_file(file);
        pkg.filename = name;
        found = true;
      }
    }
  }
  // Every exit after the handshake goes through here to shut TLS down and close the socket.
  auto finish = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  };
  // fail_ counts upcoming connections to drop without any reply.
  if (fail_.load() > 0 && fail_-- > 0) return finish();
  std::string out;
  // Each POST is recorded; it gets 200 with the registered body for its path, or 404 with an empty
  // body.
  if (method == "POST") {
    const std::size_t at = head.find("\r\n\r\n");
    std::string body = at == std::string::npos ? "" : head.substr(at + 4);
    if (head.find("Expect: 100-continue") != std::string::npos) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      s.write(go.data(), go.size());
    }
    // Reads until Content-Length is reached; a declared length of 64 MiB or more reads nothing
    // beyond what arrived with the head.
    while (body.size() < content_length && content_length < (64u << 20)) {
      const long n = s.read(buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back({path, head.substr(0, at), body});
      auto it = post_replies_.find(path);
      known = it != post_replies_.end();
      if (known) reply = it->second;
    }
    out = known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    out += "Content-Length: " + std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    s.write(out.data(), out.size());
    return finish();
  }
  // Checked before the package lookup, so the version path answers even with no package there.
  if (path == kVersionPath && !version.empty()) {
    out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(version.size()) +
          "\r\nConnection: close\r\n\r\n" + version;
    s.write(out.data(), out.size());
    return finish();
  }
  // not_found_ forces 404 even for files that exist; HEAD gets the headers without the body.
  if (!found || not_found_) {
    const std::string body = "not found";
    out = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") out += body;
    s.write(out.data(), out.size());
    return finish();
  }
  const std::size_t size = pkg.body.size();
  std::size_t from = 0;
  // Only the start offset of "bytes=N-" is read: "bytes=100-" on a 1000-byte body gives 206,
  // Content-Length 900, Content-Range bytes 100-999/1000; with ranges off the whole body goes out
  // as 200.
  if (ranges_ && !ranges_ignored_ && range.rfind("bytes=", 0) == 0) from = std::strtoul(range.c_str() + 6, nullptr, 10);
  // An empty body with offset 0 still gets 200 and no bytes.
  if (from > size || (from == size && size > 0)) {
    out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    s.write(out.data(), out.size());
    return finish();
  }
  const bool partial = from > 0;
  out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  out += "Content-Length: " + std::to_string(size - from) + "\r\n";
  if (partial) out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  out += ranges_ ? "Accept-Ranges: bytes\r\n" : "Accept-Ranges:none\r\n";
  if (!pkg.filename.empty()) out += "Content-Disposition: attachment; filename=" + pkg.filename + "\r\n";
  // A package's own md5 is sent when set; otherwise it is computed from the body.
  out += "Md5: " + (pkg.md5.empty() ? md5_hex(pkg.body) : pkg.md5) + "\r\n";
  out += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!s.write(out.data(), out.size()) || method == "HEAD") return finish();
  std::size_t end = size;
  // cut_ makes the next transfers stop halfway: from 0 on 1000 bytes sends 500 and closes,
  // although Content-Length said 1000.
  if (cut_.load() > 0 && cut_-- > 0) end = from + (size - from) / 2;
  const long rate = rate_;
  // One chunk every 100 ms gives about rate bytes a second: rate 5000 means 500-byte chunks, a
  // rate below 10 sends 1 byte each time, and no rate means 64 KiB chunks with no pause.
  const std::size_t chunk = rate > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 10) : 65536;
  // stop_ is checked per chunk so stop can end a slow transfer.
  for (std::size_t at = from; at < end && !stop_;) {
    const std::size_t n = std::min(chunk, end - at);
    if (!s.write(pkg.body.data() + at, n)) break;
    at += n;
    if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  finish();
}

}  // namespace tavo_cloud
