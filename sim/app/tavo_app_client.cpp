/*
 * Sends text to the host over UDP or TCP and reads its replies, optionally wrapping each body in a
 * "pack" envelope. Client::udp and Client::tcp resolve the host and open a socket bound to the
 * given source address. send runs build_packet, which encrypts the body by key type and wraps it,
 * then send_text writes the result. receive takes one reply through receive_raw and opens it with
 * open_reply into a Reply, which to_json renders. Over TCP replies are line-delimited, and
 * pending_ keeps the bytes after a line for the next call.
 */
#include "tavo_app_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "tavo_build_config.h"

namespace tavo_app {

sockaddr_in ipv4_addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

namespace {

// Takes the first IPv4 address getaddrinfo returns and sets the port itself, since no service is
// asked for.
bool resolve(const std::string& host, uint16_t port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  out->sin_port = htons(port);
  freeaddrinfo(res);
  return true;
}

std::string addr_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}


// The buffer is sized for the longer ciphertext when encrypting and takes the text with its
// terminator; size carries the length in and out. Any failure gives an empty string, which looks
// the same as an empty result.
std::string cipher(const std::string& key, const std::string& plain, bool encrypt) {
  std::vector<char> buf(encrypt ? tavo_aes_encrypt_buffer_size(plain.size()) + 1 : plain.size() + 1);
  memcpy(buf.data(), plain.c_str(), plain.size() + 1);
  int size = static_cast<int>(plain.size());
  int rc = encrypt ? tavo_aes_encrypt(key.c_str(), buf.data(), &size) : tavo_aes_decrypt(key.c_str(), buf.data(), &size);
  if (rc != 0 || size < 0) return {};
  return std::string(buf.data(), static_cast<size_t>(size));
}

// Retries poll on EINTR with the same timeout; above zero means readable, zero a timeout, below
// zero an error.
int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// Source port 0 lets the kernel pick one, as TCP always asks; an unparsable source address or a
// failed bind closes the socket and returns -1. SO_BROADCAST lets a UDP client send to a broadcast
// address.
int bound_socket(int type, const std::string& src_addr, uint16_t src_port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // A UDP sub-device binds 5001 beside the host's own send socket.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (type == SOCK_DGRAM) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(src_port);
  if (inet_pton(AF_INET, src_addr.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string build_packet(const std::string& body, const Envelope& env) {
  if (!env.enveloped) return body;
  std::string pack;
  // Key type 0 uses the caller's private key and fails without one, 1 the default key, and 2 puts
  // the body in pack as plain text; any other type fails. An empty return makes send refuse.
  switch (env.key_type) {
    case 0:
      if (env.key.empty()) return {};
      pack = cipher(env.key, body, true);
      break;
    case 1:
      pack = cipher(TAVO_DEFAULT_KEY_VALUE, body, true);
      break;
    case 2:
      pack = body;
      break;
    default:
      return {};
  }
  // An empty pack from a non-empty body means the cipher failed.
  if (pack.empty() && !body.empty()) return {};
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", env.key_type);
  cJSON_AddStringToObject(o.get(), "cid", env.cid.c_str());
  cJSON_AddStringToObject(o.get(), "tcid", env.tcid.c_str());
  if (env.with_msg_id) cJSON_AddNumberToObject(o.get(), "msgId", static_cast<double>(env.msg_id));
  cJSON_AddStringToObject(o.get(), "pack", pack.c_str());
  return tavo_json_print(o.get());
}

Reply open_reply(const std::string& text, const std::string& private_key) {
  Reply r;
  r.raw = text;
  cjson_ptr o = tavo_json_parse(text.c_str());
  const char* t = o ? tavo_json_str(o.get(), "t") : nullptr;
  const char* pack = o ? tavo_json_str(o.get(), "pack") : nullptr;
  const cJSON* i = o ? cJSON_GetObjectItemCaseSensitive(o.get(), "i") : nullptr;
  // A reply that is not a pack envelope with a numeric i is taken whole as the body, marked
  // opened, and key_type is not set here.
  if (t == nullptr || strcmp(t, "pack") != 0 || pack == nullptr || !cJSON_IsNumber(i)) {
    r.body = text;
    r.opened = true;
    return r;
  }
  // Any number may come back: only the three key types are taken as such.
  const double number = i->valuedouble;
  // An i of 1.5 or 7 becomes 3, which no branch below handles, so body stays empty.
  r.key_type = number >= 0 && number <= 2 && number == static_cast<int>(number) ? static_cast<int>(number) : 3;
  if (r.key_type == 2) {
    r.body = pack;
    r.opened = true;
  } else if (r.key_type == 0 || r.key_type == 1) {
    std::string key = r.key_type == 1 ? std::string(TAVO_DEFAULT_KEY_VALUE) : private_key;
    if (!key.empty()) r.body = cipher(key, pack, false);
    r.opened = !r.body.empty();
    // A trailing line feed left after decryption is dropped.
    if (r.opened && r.body.back() == '\n') r.body.pop_back();
  }
  return r;
}

std::string Reply::to_json() const {
  cjson_ptr out(cJSON_CreateObject());
  cJSON_AddStringToObject(out.get(), "from", from.c_str());
  // The envelope is echoed without its pack only when key_type shows one was found; the body goes
  // in as JSON when it parses, else as a string.
  cjson_ptr envelope = key_type >= 0 ? tavo_json_parse(raw.c_str()) : nullptr;
  if (envelope) {
    cJSON_DeleteItemFromObjectCaseSensitive(envelope.get(), "pack");
    cJSON_AddItemToObject(out.get(), "envelope", envelope.release());
  }
  if (!opened) {
    cJSON_AddStringToObject(out.get(), "error", "reply could not be decrypted");
  } else if (cJSON* parsed = cJSON_Parse(body.c_str())) {
    cJSON_AddItemToObject(out.get(), "body", parsed);
  } else {
    cJSON_AddStringToObject(out.get(), "body", body.c_str());
  }
  return tavo_json_print(out.get());
}

std::unique_ptr<Client> Client::udp(const std::string& host, uint16_t port, const std::string& src_addr,
                                    uint16_t src_port) {
  sockaddr_in to{};
  if (!resolve(host, port, &to)) return nullptr;
  int fd = bound_socket(SOCK_DGRAM, src_addr, src_port);
  if (fd < 0) return nullptr;
  // The UDP socket stays unconnected; to_ keeps the destination for sendto.
  std::unique_ptr<Client> c(new Client(fd, false));
  c->peer_ = addr_text(to);
  c->to_ = to;
  return c;
}

std::unique_ptr<Client> Client::tcp(const std::string& host, uint16_t port, const std::string& src_addr) {
  sockaddr_in to{};
  if (!resolve(host, port, &to)) return nullptr;
  int fd = bound_socket(SOCK_STREAM, src_addr, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return nullptr;
  }
  // TCP sends go through the connected socket, so to_ is not set.
  std::unique_ptr<Client> c(new Client(fd, true));
  c->peer_ = addr_text(to);
  return c;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

int Client::send_text(const std::string& text) {
  if (tcp_) {
    size_t sent = 0;
    // Loops over partial writes and retries EINTR; MSG_NOSIGNAL turns a closed peer into -1
    // instead of SIGPIPE, and a zero-byte send also fails.
    while (sent < text.size()) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return 0;
  }
  // Not connect()ed: that would filter out replies sent from port 5001.
  ssize_t n = sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  // A datagram sent short counts as a failure.
  return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

int Client::send(const std::string& body, const Envelope& env) {
  std::string packet = build_packet(body, env);
  if (packet.empty()) return -1;
  return send_text(packet);
}

std::optional<std::string> Client::receive_raw(int timeout_ms, std::string* from) {
  // The deadline is fixed once, so every wait and read in the loop shares timeout_ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (tcp_) {
      // A complete line already buffered is returned before any wait; its line feed is dropped and
      // the rest stays in pending_.
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        if (from != nullptr) *from = peer_;
        return line;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An expired deadline, a timeout or a poll error gives nullopt, and a partial line stays
    // buffered.
    if (left.count() < 0 || wait_readable(fd_, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    if (tcp_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A closed connection or a receive error gives nullopt; otherwise the data is buffered and
      // the loop looks for a line again.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    sockaddr_in src{};
    socklen_t len = sizeof src;
    // Each UDP datagram is one reply, cut to the 65536-byte buffer, with its sender as from.
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from != nullptr) *from = addr_text(src);
    return std::string(buf, static_cast<size_t>(n));
  }
}

std::optional<Reply> Client::receive(int timeout_ms, const std::string& private_key) {
  std::string from;
  std::optional<std::string> raw = receive_raw(timeout_ms, &from);
  if (!raw) return std::nullopt;
  Reply r = open_reply(*raw, private_key);
  r.from = from;
  return r;
}

uint16_t Client::local_port() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // 0 when getsockname fails; otherwise the bound port, including one the kernel picked.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace tavo_app
