/*
 * Drives the host's file channel over one TCP stream. connect retries until a deadline, send
 * writes whole buffers, and reply cuts the next complete JSON object out of the bytes received so
 * far. Each operation sends a hand-built JSON request and reads the host's answer with reply.
 * Uploads send their payload in pieces only after an answer containing "ret":200. Bytes that
 * arrive past one object stay in pending_ for the next reply call, and close discards them, so
 * calls must follow the host's request and answer order on one connection.
 */
#include "tavo_app_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavo_app {

namespace {

// The end of the first complete JSON object in text, or npos. Braces inside
// strings do not count.
std::size_t object_end(const std::string& text) {
  // Tracks brace depth outside strings. A '}' at depth 0 is skipped, so stray text before the
  // first '{' never ends an object. Example: for {"a":"}"}x the quoted brace is ignored and 9 is
  // returned, the index just after the last brace.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

// Escapes only quotes, backslashes and line feeds in names, orders and configuration text put into
// the hand-built requests; other control characters pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

FileChannel::~FileChannel() { close(); }

// Only numeric IPv4 text is accepted, and close() first drops any earlier link with its buffered
// bytes. Each attempt takes a fresh socket and closes the failed one. Attempts repeat every 100
// ms, so a host that is still starting can be waited for.
bool FileChannel::connect(const std::string& host, uint16_t port, int timeout_ms) {
  close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    ::close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void FileChannel::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool FileChannel::send(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into an error return instead of SIGPIPE. A
    // partial write is continued from where it stopped.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> FileChannel::reply(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Buffered bytes are checked before waiting, so a second object that came in the same read is
  // returned without touching the socket. Text before the first '{', such as a line feed between
  // objects, is dropped along with the object.
  for (;;) {
    const std::size_t end = object_end(pending_);
    if (end != std::string::npos) {
      const std::size_t start = pending_.find('{');
      std::string obj = pending_.substr(start, end - start);
      pending_.erase(0, end);
      return obj;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // Time-out, a closed link and a read error all give nothing. Bytes of an incomplete object
    // stay in pending_.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> FileChannel::archive_start(const std::string& name, long announced) {
  if (!send(R"({"t":"SoUpdate","filename":)" + quoted(name) + R"(,"filesize":)" + std::to_string(announced) + "}")) {
    return std::nullopt;
  }
  return reply(5000);
}

bool FileChannel::archive_send(const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!send(bytes.substr(at, piece))) return false;
  }
  return true;
}

std::optional<std::string> FileChannel::upload_archive(const std::string& bytes, const std::string& name,
                                                       int timeout_ms) {
  auto ret = archive_start(name, static_cast<long>(bytes.size()));
  // A start answer without "ret":200 is handed back as it is, so the caller sees the refusal and
  // no archive bytes are sent.
  if (!ret || ret->find("\"ret\":200") == std::string::npos) return ret;
  if (!archive_send(bytes)) return std::nullopt;
  return reply(timeout_ms);
}

std::optional<std::string> FileChannel::push_scene(const std::string& package, const std::string& request_id,
                                                   int timeout_ms) {
  if (!send(R"({"t":"sceneSinglepushLen","size":)" + std::to_string(package.size()) + R"(,"requestId":)" +
            quoted(request_id) + "}")) {
    return std::nullopt;
  }
  auto ret = reply(5000);
  if (!ret || ret->find("\"ret\":200") == std::string::npos) return ret;
  if (!archive_send(package)) return std::nullopt;
  return reply(timeout_ms);
}

std::optional<std::string> FileChannel::config_write(const std::string& order, const std::string& data, int pieces,
                                                     int timeout_ms) {
  const std::string text =
      R"({"t":"configStatus","oper":"w","data":)" + quoted(data) + R"(,"orderID":)" + quoted(order) + "}\n";
  // Rounds up so that at most `pieces` parts cover the text: 95 bytes in 3 pieces gives a piece of
  // 32, sent as 32, 32 and 31 bytes.
  const std::size_t piece = (text.size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!send(text.substr(at, piece))) return std::nullopt;
    // Apart in time, so the host reads them as separate pieces.
    if (at + piece < text.size()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return reply(timeout_ms);
}

std::optional<std::string> FileChannel::config_read(const std::string& order, int timeout_ms) {
  if (!send(R"({"t":"configStatus","oper":"r","orderID":)" + quoted(order) + "}\n")) return std::nullopt;
  return reply(timeout_ms);
}

}  // namespace tavo_app
