/*
 * Implements the simulated maintenance service. One accept thread serves loopback connections one
 * at a time. serve reads a single HTTP request and hands it to handle. handle checks partner id,
 * action, t, r and the MD5 signature over the sealed payload, and only then opens that payload
 * with the platform key. Uploads store the form's file part under the lower-cased MAC, and
 * downloads return the archive whose id and MAC both match. The fault counters, archives and
 * last_env/last_error are shared with test threads as atomics or under mutex_.
 */
#include "tavo_sim_maint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

namespace tavo_maint {

namespace {

// Header names, request MACs and archive owners all pass through this, so matching on them ignores
// case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a failed return instead of SIGPIPE. Any zero or negative return gives false, leaving the
// rest unsent.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One part of a multipart form, by its field name.
bool form_field(const std::string& body, const std::string& boundary, const std::string& name, std::string* out) {
  // A part is "--boundary" and CRLF, then its headers, a blank line, and its content up to the
  // CRLF before the next delimiter.
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    // The +2 skips the CRLF after the delimiter. On the closing "--boundary--" no blank line
    // follows, so the walk ends with false.
    const std::size_t head = pos + delim.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string::npos) return false;
    const std::string headers = body.substr(head, head_end - head);
    const std::size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return false;
    // The quotes make the match exact: name "data" does not match a part named "data2".
    if (headers.find("name=\"" + name + "\"") != std::string::npos) {
      *out = body.substr(head_end + 4, next - head_end - 4);
      return true;
    }
    // Skips the CRLF so pos sits on the next delimiter.
    pos = next + 2;
  }
  return false;
}

// Takes ownership of j: it is printed compactly and then deleted, so callers must not use it
// afterwards. A failed print gives "".
std::string json_text(cJSON* j) {
  char* t = cJSON_PrintUnformatted(j);
  std::string s = t != nullptr ? t : "";
  free(t);
  cJSON_Delete(j);
  return s;
}

}  // namespace

// A key shorter than 16 bytes is padded with zero bytes, and a longer one is cut to 16. PKCS#7
// adds 1 to 16 bytes, hence the extra 32 of room: 20 bytes of text give 16 from update and 16 from
// final. Any failed step gives "".
std::string seal(const std::string& text, const std::string& key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  unsigned char k[16] = {0};
  memcpy(k, key.data(), std::min<std::size_t>(16, key.size()));
  std::string out(text.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return std::string();
  }
  // Each 3 bytes, rounded up, become 4 characters, plus one for the terminator EVP_EncodeBlock
  // writes. For example, 32 bytes give 4*11+1 = 45, cut to the 44 it returns.
  std::string b64(4 * ((n1 + n2 + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<unsigned char*>(out.data()), n1 + n2);
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

// Only padded Base64 is taken. Empty text, a length that is not a multiple of 4, a decode failure,
// a wrong key or bad padding all give "".
std::string open(const std::string& b64, const std::string& key) {
  if (b64.empty() || b64.size() % 4 != 0) return std::string();
  std::string raw(b64.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock counts the bytes behind '=' padding as data, so each trailing '=' takes one
  // off. 44 characters ending in one '=' decode to 33 counted bytes, which becomes 32.
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --n;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --n;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  unsigned char k[16] = {0};
  memcpy(k, key.data(), std::min<std::size_t>(16, key.size()));
  std::string out(static_cast<std::size_t>(n) + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(raw.data()), n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return std::string();
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Each digest byte becomes two digits, high nibble first.
std::string md5_hex(const std::string& data) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned k = 0; k < len; ++k) {
    out += hex[d[k] >> 4];
    out += hex[d[k] & 15];
  }
  return out;
}

bool Server::start(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Polling with a 100 ms timeout lets the loop see stop_ within about that long. Each connection
  // carries one request and is closed after it.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  });
  return true;
}

// The thread is joined before the socket is closed, so the loop never polls a closed descriptor.
void Server::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// Ids start at 1 and rise by one per archive, whether it was added here or by an upload.
int Server::put(const std::string& mac, const std::string& data) {
  std::lock_guard<std::mutex> lk(mutex_);
  archives_.push_back(Archive{next_id_, lower(mac), data});
  return next_id_++;
}

std::vector<Archive> Server::archives() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return archives_;
}

std::string Server::last_env() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return last_env_;
}

std::string Server::last_error() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return last_error_;
}

void Server::refuse(const std::string& why) {
  std::lock_guard<std::mutex> lk(mutex_);
  last_error_ = why;
}

// The 10 second receive timeout keeps a silent client from holding the only serving thread
// indefinitely.
void Server::serve(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Closes without a reply when the peer closes, times out, or sends over 64 KiB without ending
    // its header block.
    if (n <= 0 || in.size() > 65536) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::map<std::string, std::string> headers;
  const std::string head = in.substr(0, head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Leading spaces of the value are dropped: "Content-Length:  12" becomes content-length →
      // "12". A repeated header keeps its last value.
      headers[lower(line.substr(0, colon))] = line.substr(v);
    }
    pos = e + 2;
  }
  const std::size_t length = headers.count("content-length") ? strtoul(headers["content-length"].c_str(), nullptr, 10) : 0;
  // A client that sent this waits for the interim reply before its body, so the reply must go out
  // before the body is read.
  if (lower(headers["expect"]) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body = in.substr(head_end + 4);
  // Bytes that arrived with the header count towards the body. Without Content-Length the body is
  // only those bytes, and an early close drops the request.
  while (body.size() < length) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // "POST /dev/api/host/file/hostUpload HTTP/1.1" gives the method "POST" and the path
  // "/dev/api/host/file/hostUpload".
  const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  int status = 200;
  const std::string reply = handle(request_line.substr(0, sp1), request_line.substr(sp1 + 1, sp2 - sp1 - 1), headers, body, &status);
  // Statuses other than 200, 404 and 403 (here only 500) get the reason "Error".
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 403 ? "Forbidden" : "Error";
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(reply.size()) +
                   "\r\nConnection: close\r\n\r\n" + reply);
}

std::string Server::handle(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& h, const std::string& body, int* status) {
  auto header = [&h](const char* k) {
    auto it = h.find(k);
    return it == h.end() ? std::string() : it->second;
  };
  // "/test/api/host/file/hostDownload" gives env "test". A path without the API part, or starting
  // with it, gives "". The env is recorded for every request, refused or not.
  const std::size_t api = path.find("/api/host/file/");
  const std::string env = api == std::string::npos || api == 0 ? "" : path.substr(1, api - 1);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    last_env_ = env;
  }
  // 15 is the length of "/api/host/file/". The rest of the path must equal hostUpload or
  // hostDownload exactly.
  const std::string op = api == std::string::npos ? "" : path.substr(api + 15);
  const bool upload = op == "hostUpload", download = op == "hostDownload";
  *status = 403;
  // Status starts at 403, so each later refusal answers Forbidden. A non-POST request or an
  // unknown operation answers 404.
  if (method != "POST" || (!upload && !download)) {
    *status = 404;
    refuse("unknown request " + method + " " + path);
    return "";
  }
  // Counted before any check, so refused and failed uploads count too.
  if (upload) ++upload_attempts_;
  const std::string action = upload ? "installMaintainHostFileUpload" : "installMaintainHostFileDownload";
  if (header("thirdid") != kThirdId || header("action") != action || header("t").empty() || header("r").size() != 6) {
    refuse("bad thirdId, action, t or r");
    return "";
  }
  std::string sealed, file;
  // An upload carries the sealed request in form field data and the archive in field file. A
  // download's whole body is the sealed request.
  if (upload) {
    const std::string type = header("content-type");
    const std::size_t b = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos ||
        !form_field(body, type.substr(b + 9), "data", &sealed) || !form_field(body, type.substr(b + 9), "file", &file)) {
      refuse("upload is not a form with data and file");
      return "";
    }
  } else {
    sealed = body;
  }
  // The signature covers partner key, action, t, r and the sealed text, joined in that order. A
  // changed payload or header is refused before anything is opened.
  if (header("vc") != md5_hex(kPartnerKey + action + header("t") + header("r") + sealed)) {
    refuse("bad signature");
    return "";
  }
  // A body that does not open gives "", which cJSON_Parse rejects. The lookups on a null tree give
  // null, and the request is refused below.
  cJSON* req = cJSON_Parse(open(sealed, kPlatformKey).c_str());
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(req, "mac");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(req, "id");
  const std::string host = cJSON_IsString(mac) ? lower(mac->valuestring) : "";
  const int want = cJSON_IsNumber(id) ? id->valueint : -1;
  cJSON_Delete(req);
  // A download also needs a numeric id, and -1 marks it absent.
  if (host.empty() || (download && want < 0)) {
    refuse("sealed body does not open");
    return "";
  }
  if (download) {
    std::lock_guard<std::mutex> lk(mutex_);
    // An archive goes only to the host it was stored for.
    for (const Archive& a : archives_) {
      if (a.id == want && a.mac == host) {
        ++downloads_;
        *status = 200;
        return a.data;
      }
    }
    *status = 404;
    last_error_ = "no archive " + std::to_string(want) + " of " + host;
    return "";
  }
  // Pending 500 answers are used first, then code-1 refusals. Each attempt uses one, and neither
  // stores the archive.
  if (fail_uploads_ > 0) {
    --fail_uploads_;
    *status = 500;
    return "";
  }
  *status = 200;
  cJSON* result = cJSON_CreateObject();
  if (refuse_uploads_ > 0) {
    --refuse_uploads_;
    cJSON_AddNumberToObject(result, "code", 1);
  } else {
    cJSON_AddNumberToObject(result, "code", 0);
    cJSON_AddNumberToObject(result, "id", put(host, file));
  }
  // errorCode stays 0 even when the sealed result carries code 1.
  cJSON* reply = cJSON_CreateObject();
  cJSON_AddNumberToObject(reply, "errorCode", 0);
  cJSON_AddStringToObject(reply, "result", seal(json_text(result), kPlatformKey).c_str());
  return json_text(reply);
}

}  // namespace tavo_maint
