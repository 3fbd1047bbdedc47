#pragma once
// A client that speaks the host's packet protocol as the phone app and the
// sub-devices do: it wraps a body in the packet envelope, encrypts it with a
// chosen key, sends it over UDP (to port 5000) or over a TCP link (to 1813),
// and opens the replies that come back.
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace tavo_app {

constexpr uint16_t kHostUdpPort = 5000;
constexpr uint16_t kDeviceUdpPort = 5001;
constexpr uint16_t kHostTcpPort = 1813;

// An IPv4 socket address from an address text (not a host name) and a port.
sockaddr_in ipv4_addr(const std::string& ip, uint16_t port);
// A socket bound as a peer binds it: SO_REUSEADDR (a UDP sub-device binds 5001
// beside the host's own send socket), and SO_BROADCAST for UDP. -1 on failure.
int bound_socket(int type, const std::string& src_addr, uint16_t src_port);

// How a body is wrapped.
struct Envelope {
  bool enveloped = true;       // false: the body is sent as it stands
  int key_type = 1;            // "i": 0 private key, 1 default key, 2 plain body
  std::string key;             // the private key (16 characters) for key type 0
  std::string cid = "miniApp"; // sender MAC
  std::string tcid;            // target MAC; empty: whichever host receives it
  bool with_msg_id = true;
  long msg_id = 1;
};

// The packet text for a body, or "" when the body cannot be encrypted (an
// unknown key type, a missing private key).
std::string build_packet(const std::string& body, const Envelope& env);

// A reply as received and opened.
struct Reply {
  std::string raw;       // the text as it arrived (a TCP reply without its line feed)
  std::string from;      // "address:port" of the sender
  int key_type = -1;     // "i" of the reply envelope; -1 when not enveloped, 3 for any other number
  bool opened = false;   // body decrypted (or plain)
  std::string body;      // the body text, without the cipher's trailing line feed
  // {"from":..,"envelope":{..without "pack"..},"body":<JSON or text>}, one line.
  std::string to_json() const;
};

// Opens a reply text: an envelope's "pack" is decrypted with the default key
// ("i" 1) or `private_key` ("i" 0); anything else is its own body.
Reply open_reply(const std::string& text, const std::string& private_key);

class Client {
 public:
  // A UDP client bound to src_addr:src_port (port 0: any free port; 5001 to be
  // a UDP sub-device, which is where the host sends it replies).
  static std::unique_ptr<Client> udp(const std::string& host, uint16_t port = kHostUdpPort,
                                     const std::string& src_addr = "0.0.0.0", uint16_t src_port = 0);
  // A TCP link to the host's sub-device server.
  static std::unique_ptr<Client> tcp(const std::string& host, uint16_t port = kHostTcpPort,
                                     const std::string& src_addr = "0.0.0.0");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a text as it stands: one datagram, or bytes on the link. 0 or -1.
  int send_text(const std::string& text);
  // Wraps, encrypts and sends a body. 0 or -1.
  int send(const std::string& body, const Envelope& env);
  // The next datagram or TCP line within timeout_ms, opened with private_key.
  std::optional<Reply> receive(int timeout_ms, const std::string& private_key = "");
  // The raw next datagram or line within timeout_ms.
  std::optional<std::string> receive_raw(int timeout_ms, std::string* from = nullptr);
  uint16_t local_port() const;
  int fd() const { return fd_; }
  bool is_tcp() const { return tcp_; }

 private:
  Client(int fd, bool tcp) : fd_(fd), tcp_(tcp) {}
  int fd_;
  bool tcp_;
  sockaddr_in to_{};       // the host (UDP sends)
  std::string peer_;       // "address:port" of the host
  std::string pending_;    // TCP bytes after the last line feed
};

}  // namespace tavo_app
