// tavo_ble: a simulated LE controller on a pseudo-terminal linked at the
// board's "/dev/ttyS7", speaking H4, with a scripted phone (central) behind
// it. It answers the host's start-up commands, prints every command it gets
// (advertising data among them), and on control lines plays the phone:
// connect, exchange the MTU, send raw ATT requests, write JSON (whole or in
// "CP" fragments), ask to pair, disconnect. It prints every ATT response and
// notification, and the messages the notifications' fragments rebuild,
// opened with the keys the phone knows. "provision" plays a whole phone
// pairing the host: bind, then the sub-device list, the home and the Wi-Fi
// under the key the host gave.
//
// It shares no code with the daemon's Bluetooth layer: every byte here is
// written from the packet layouts of the Bluetooth Core standard. Packets of
// the app protocol are sealed and opened by the phone-app client (sim/app).
//
// Output lines (README.md): "ready ...", "cmd OOOO HEX", "connected",
// "disconnected", "att rsp HEX", "notify HHHH TEXT", "message TEXT",
// "decrypted TEXT", "provision STEP", "smp rsp HEX", "ctl LINE[: not
// understood]".
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavo_app_client.h"
#include "tavo_sim_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void say(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
}

std::string hex(const uint8_t* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool unhex(const std::string& s, Bytes* out) {
  if (s.size() % 2 != 0 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) out->push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return true;
}

constexpr uint16_t kHandle = 0x0040;  // the phone's connection
constexpr std::size_t kAclLen = 27;   // the controller's LE buffers, as small as they come
constexpr uint8_t kAclBuffers = 3;

class Controller {
 public:
  explicit Controller(int fd) : fd_(fd) {}

  void feed(const uint8_t* p, std::size_t n) {
    rx_.insert(rx_.end(), p, p + n);
    for (;;) {
      if (rx_.empty()) return;
      if (rx_[0] == 0x01) {
        if (rx_.size() < 4 || rx_.size() < 4u + rx_[3]) return;
        command(static_cast<uint16_t>(rx_[1] | rx_[2] << 8), Bytes(rx_.begin() + 4, rx_.begin() + 4 + rx_[3]));
        rx_.erase(rx_.begin(), rx_.begin() + 4 + rx_[3]);
      } else if (rx_[0] == 0x02) {
        if (rx_.size() < 5) return;
        const std::size_t len = rx_[3] | rx_[4] << 8;
        if (rx_.size() < 5 + len) return;
        acl(static_cast<uint16_t>(rx_[1] | rx_[2] << 8), Bytes(rx_.begin() + 5, rx_.begin() + 5 + static_cast<long>(len)));
        rx_.erase(rx_.begin(), rx_.begin() + 5 + static_cast<long>(len));
      } else {
        say("noise " + hex(rx_.data(), 1));
        rx_.erase(rx_.begin());
      }
    }
  }

  // ---- the phone ----
  bool control(const std::string& line) {
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "connect") {
      // "connect any": a phone that found the host earlier connects whether
      // it advertises now or not (load runs reconnect at will).
      if (connected_ || (!advertising_ && rest != "any")) return false;
      advertising_ = false;  // a connection ends advertising
      connected_ = true;
      Bytes ev = {0x3E, 0x13, 0x01, 0x00, kHandle & 0xFF, kHandle >> 8, 0x01, 0x00,
                  0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00};
      event(ev);
      say("connected");
    } else if (cmd == "disconnect" && connected_) {
      connected_ = false;
      pending_.clear();
      waiting_ = false;
      provision_.reset();  // a provisioning cut short starts again from "bind"
      event({0x05, 0x04, 0x00, kHandle & 0xFF, kHandle >> 8, 0x13});
      say("disconnected");
    } else if (cmd == "att" && connected_) {
      Bytes pdu;
      if (!unhex(rest, &pdu) || pdu.empty()) return false;
      request(pdu);
    } else if (cmd == "write" && connected_ && !rest.empty()) {
      write_text(rest);
    } else if (cmd == "writecp" && connected_) {
      // writecp N SHUFFLE TEXT: TEXT in N fragments, shuffled when SHUFFLE is 1.
      const std::size_t a = rest.find(' ');
      const std::size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
      if (b == std::string::npos) return false;
      const int n = std::atoi(rest.substr(0, a).c_str());
      const bool shuffle = rest.substr(a + 1, b - a - 1) == "1";
      const std::string text = rest.substr(b + 1);
      if (n < 1 || static_cast<std::size_t>(n) > text.size()) return false;
      write_fragments(text, n, shuffle, "ph0ne1");
    } else if (cmd == "provision" && !provision_) {
      if (!provision_start(rest)) return false;
    } else if (cmd == "pair" && connected_) {
      // Pairing Request: IO NoInputNoOutput, no OOB, bonding + MITM off + SC, 16, keys.
      l2cap(0x0006, {0x01, 0x03, 0x00, 0x09, 0x10, 0x07, 0x07});
    } else {
      return false;
    }
    return true;
  }

 private:
  void send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      else poll(nullptr, 0, 5);
    }
  }

  void event(const Bytes& code_and_params) {
    Bytes b{0x04};
    b.insert(b.end(), code_and_params.begin(), code_and_params.end());
    send(b);
  }

  void complete(uint16_t opcode, const Bytes& ret) {
    Bytes ev{0x0E, static_cast<uint8_t>(3 + ret.size()), 0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    ev.insert(ev.end(), ret.begin(), ret.end());
    event(ev);
  }

  void command(uint16_t op, const Bytes& params) {
    char head[16];
    std::snprintf(head, sizeof head, "cmd %04x ", op);
    say(head + hex(params.data(), params.size()));
    Bytes ret{0x00};
    switch (op) {
      case 0xFC09:  // vendor: read static addresses (one, with a zero IR)
        ret = {0x00, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0xC1};
        ret.resize(ret.size() + 16, 0);
        break;
      case 0x0C14: {
        const char name[] = "tavo sim controller";
        ret.assign(249, 0);
        std::memcpy(ret.data() + 1, name, sizeof name);
        break;
      }
      case 0x1001:  // HCI 5.0 rev 0x1234, LMP 5.0, manufacturer 0x05F1, subversion 0x5678
        ret = {0x00, 0x09, 0x34, 0x12, 0x09, 0xF1, 0x05, 0x78, 0x56};
        break;
      case 0x1009: ret.resize(7, 0); break;  // no public address
      case 0x2002: ret = {0x00, kAclLen, 0x00, kAclBuffers}; break;
      case 0x200A:
        if (params.size() == 1) advertising_ = params[0] == 1;
        break;
      case 0x0C03:
      case 0x0C01:
      case 0x2001:
      case 0x2005:
      case 0x2006:
      case 0x2008:
      case 0x2009:
      case 0x0406:
        break;
      default:
        ret = {0x01};  // unknown command
    }
    complete(op, ret);
    // A phone waiting to provision connects as soon as the host advertises.
    if (op == 0x200A && advertising_ && provision_ && !connected_) provision_connect();
  }

  // ---- ACL and L2CAP ----
  void acl(uint16_t hf, const Bytes& data) {
    // Each packet the host sent is done at once.
    event({0x13, 0x05, 0x01, static_cast<uint8_t>(hf & 0xFF), static_cast<uint8_t>((hf >> 8) & 0x0F), 0x01, 0x00});
    const int pb = (hf >> 12) & 3;
    if (pb == 0x00 || pb == 0x02) l2_ = data;
    else l2_.insert(l2_.end(), data.begin(), data.end());
    if (l2_.size() < 4) return;
    const std::size_t want = 4u + (l2_[0] | l2_[1] << 8);
    if (l2_.size() < want) return;
    const uint16_t cid = static_cast<uint16_t>(l2_[2] | l2_[3] << 8);
    Bytes payload(l2_.begin() + 4, l2_.begin() + static_cast<long>(want));
    l2_.clear();
    if (cid == 0x0004) att(payload);
    else if (cid == 0x0006) say("smp rsp " + hex(payload.data(), payload.size()));
    else say("l2cap " + std::to_string(cid) + " " + hex(payload.data(), payload.size()));
  }

  void l2cap(uint16_t cid, const Bytes& payload) {
    Bytes frame{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8),
                static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (std::size_t off = 0; off < frame.size(); off += kAclLen) {
      const std::size_t n = std::min(kAclLen, frame.size() - off);
      const uint16_t hf = kHandle | (off == 0 ? 0x2000 : 0x1000);
      Bytes pkt{0x02, static_cast<uint8_t>(hf), static_cast<uint8_t>(hf >> 8), static_cast<uint8_t>(n), 0x00};
      pkt.insert(pkt.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n));
      send(pkt);
    }
  }

  // ---- ATT client: one request outstanding at a time ----
  void request(const Bytes& pdu) {
    pending_.push_back(pdu);
    next();
  }

  void next() {
    while (!waiting_ && !pending_.empty()) {
      Bytes pdu = pending_.front();
      pending_.pop_front();
      l2cap(0x0004, pdu);
      // Commands (bit 6) get no response.
      waiting_ = (pdu[0] & 0x40) == 0;
    }
  }

  void write_text(const std::string& text) {
    // Write Request on handle 9, then the text (built by size, not by
    // growing a three-byte vector, which GCC's bounds check misreads).
    Bytes pdu(3 + text.size());
    pdu[0] = 0x12;
    pdu[1] = 0x09;
    pdu[2] = 0x00;
    std::copy(text.begin(), text.end(), pdu.begin() + 3);
    request(pdu);
  }

  void att(const Bytes& pdu) {
    if (pdu.empty()) return;
    if (pdu[0] == 0x1B && pdu.size() >= 3) {
      const std::string text(pdu.begin() + 3, pdu.end());
      char head[24];
      std::snprintf(head, sizeof head, "notify %04x ", pdu[1] | pdu[2] << 8);
      say(head + text);
      fragment(text);
      return;
    }
    say("att rsp " + hex(pdu.data(), pdu.size()));
    waiting_ = false;
    next();
  }

  // The host's long replies come in "CP" fragments: rebuilt by tag and pin.
  void fragment(const std::string& text) {
    cJSON* o = cJSON_Parse(text.c_str());
    const cJSON* cp = cJSON_GetObjectItemCaseSensitive(o, "CP");
    const cJSON* tag = cJSON_GetObjectItemCaseSensitive(o, "tag");
    const cJSON* pins = cJSON_GetObjectItemCaseSensitive(o, "pins");
    const cJSON* pin = cJSON_GetObjectItemCaseSensitive(o, "pin");
    if (cJSON_IsString(cp) && cJSON_IsString(tag) && cJSON_IsNumber(pins) && cJSON_IsNumber(pin)) {
      auto& parts = parts_[tag->valuestring];
      parts[pin->valueint] = cp->valuestring;
      if (static_cast<int>(parts.size()) == pins->valueint) {
        std::string whole;
        for (const auto& kv : parts) whole += kv.second;
        say("message " + whole);
        parts_.erase(tag->valuestring);
        message(whole);
      }
    } else if (o != nullptr) {
      say("message " + text);
      message(text);
    }
    cJSON_Delete(o);
  }

  // TEXT in N "CP" fragments under one tag, shuffled when asked.
  void write_fragments(const std::string& text, int n, bool shuffle, const std::string& tag) {
    std::vector<std::string> parts;
    const std::size_t each = (text.size() + n - 1) / n;
    for (int k = 0; k < n; ++k) {
      const std::size_t off = k * each;
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "t", "CP");
      cJSON_AddNumberToObject(o, "pins", n);
      cJSON_AddNumberToObject(o, "pin", k + 1);
      cJSON_AddStringToObject(o, "tag", tag.c_str());
      cJSON_AddStringToObject(o, "CP", off < text.size() ? text.substr(off, each).c_str() : "");
      char* s = cJSON_PrintUnformatted(o);
      parts.emplace_back(s);
      cJSON_free(s);
      cJSON_Delete(o);
    }
    if (shuffle) std::shuffle(parts.begin(), parts.end(), std::mt19937(7));
    for (const std::string& p : parts) write_text(p);
  }

  // ---- the phone's app: opening messages and provisioning ----

  // Every whole message, opened with the default key or the key the host
  // gave; while provisioning, each answer moves the dialogue on.
  void message(const std::string& text) {
    tavo_app::Reply r = tavo_app::open_reply(text, key_);
    if (!r.opened) return;
    say("decrypted " + r.body);
    if (!provision_) return;
    cJSON* body = cJSON_Parse(r.body.c_str());
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(body, "t");
    const std::string type = cJSON_IsString(t) ? t->valuestring : "";
    if (type == "blekey") {
      const cJSON* key = cJSON_GetObjectItemCaseSensitive(body, "key");
      if (cJSON_IsString(key)) {
        key_ = key->valuestring;
        provision_step("subBDev", R"({"t":"subBDev","i":0})");
      }
    } else if (type == "subBList") {
      provision_step("homeBind", member_text("homeBind"));
    } else if (type == "homeBindOk") {
      provision_step("GnetDev", member_text("GnetDev"));
    } else if (type == "bleinfo") {
      const cJSON* con = cJSON_GetObjectItemCaseSensitive(body, "wificon");
      say(std::string("provision done wificon ") + (cJSON_IsNumber(con) ? std::to_string(con->valueint) : "?"));
      provision_.reset();
    }
    cJSON_Delete(body);
  }

  // "provision SSID PSW" (the password is the last word) or "provision
  // {JSON}" with any of the members below; the phone connects now, or as
  // soon as the host advertises.
  bool provision_start(const std::string& rest) {
    cJSON* p = cJSON_CreateObject();
    cJSON_AddNumberToObject(p, "homeId", 1);
    cJSON_AddStringToObject(p, "homeMac", "");
    cJSON_AddStringToObject(p, "homeKey", "");
    cJSON_AddNumberToObject(p, "GnetID", 1);
    cJSON_AddStringToObject(p, "GnetKey", "01020304");
    cJSON_AddStringToObject(p, "host", "127.0.0.1");
    if (!rest.empty() && rest[0] == '{') {
      cJSON* given = cJSON_Parse(rest.c_str());
      if (!cJSON_IsObject(given)) {
        cJSON_Delete(given);
        cJSON_Delete(p);
        return false;
      }
      for (cJSON* m = given->child; m != nullptr; m = m->next) {
        cJSON_DeleteItemFromObjectCaseSensitive(p, m->string);
        cJSON_AddItemToObject(p, m->string, cJSON_Duplicate(m, 1));
      }
      cJSON_Delete(given);
    } else {
      const std::size_t sp = rest.rfind(' ');
      if (sp == std::string::npos || sp == 0) {
        cJSON_Delete(p);
        return false;
      }
      cJSON_AddStringToObject(p, "ssid", rest.substr(0, sp).c_str());
      cJSON_AddStringToObject(p, "psw", rest.substr(sp + 1).c_str());
    }
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(p, "ssid")) ||
        !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(p, "psw"))) {
      cJSON_Delete(p);
      return false;
    }
    provision_.reset(p);
    key_.clear();
    if (connected_) provision_begin();
    else if (advertising_) provision_connect();
    else say("provision waiting for the host to advertise");
    return true;
  }

  void provision_connect() {
    control("connect");
    provision_begin();
  }

  // MTU, notifications on, then "bind" under the default key.
  void provision_begin() {
    request({0x02, 0xF7, 0x00});
    request({0x12, 0x0C, 0x00, 0x01, 0x00});
    provision_step("bind", R"({"t":"bind"})");
  }

  // The request body of one step from the provisioning members.
  std::string member_text(const char* type) {
    static const char* const kHome[] = {"homeId", "homeMac", "homeKey", "domain", "isActive"};
    static const char* const kNet[] = {"GnetID", "GnetKey", "ssid", "psw", "host"};
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "t", type);
    const bool home = std::strcmp(type, "homeBind") == 0;
    for (const char* name : home ? std::vector<const char*>(std::begin(kHome), std::end(kHome))
                                 : std::vector<const char*>(std::begin(kNet), std::end(kNet))) {
      if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(provision_.get(), name)) {
        cJSON_AddItemToObject(o, name, cJSON_Duplicate(m, 1));
      }
    }
    if (!home) cJSON_AddNumberToObject(o, "BleinfoSend", 1);
    char* s = cJSON_PrintUnformatted(o);
    std::string text = s;
    cJSON_free(s);
    cJSON_Delete(o);
    return text;
  }

  // One request of the dialogue: sealed as the app seals it for Bluetooth
  // (no sender, target or message id; "pIn" 1), "bind" under the default
  // key and the rest under the host's key, written in "CP" fragments that
  // fit a write.
  void provision_step(const char* step, const std::string& body) {
    say(std::string("provision ") + step);
    tavo_app::Envelope e;
    e.key_type = key_.empty() ? 1 : 0;
    e.key = key_;
    cJSON* o = cJSON_Parse(tavo_app::build_packet(body, e).c_str());
    if (o == nullptr) return;
    cJSON_DeleteItemFromObject(o, "cid");
    cJSON_DeleteItemFromObject(o, "tcid");
    cJSON_DeleteItemFromObject(o, "msgId");
    cJSON_AddNumberToObject(o, "pIn", 1);
    char* s = cJSON_PrintUnformatted(o);
    const std::string text = s;
    cJSON_free(s);
    cJSON_Delete(o);
    char tag[8];
    std::snprintf(tag, sizeof tag, "pv%04u", ++tag_count_ % 10000);
    write_fragments(text, static_cast<int>((text.size() + kFragmentText - 1) / kFragmentText), false, tag);
  }

  struct JsonDelete {
    void operator()(cJSON* o) const { cJSON_Delete(o); }
  };
  static constexpr std::size_t kFragmentText = 150;  // with its wrapping, well inside one write

  std::unique_ptr<cJSON, JsonDelete> provision_;  // the members while provisioning
  std::string key_;                               // the host's key, from "blekey"
  unsigned tag_count_ = 0;
  int fd_;
  Bytes rx_;
  Bytes l2_;
  bool advertising_ = false;
  bool connected_ = false;
  bool waiting_ = false;
  std::deque<Bytes> pending_;
  std::map<std::string, std::map<int, std::string>> parts_;
};
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string root;
  if (const char* r = getenv("TAVO_ROOT")) root = r;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--root") root = argv[i + 1];
    else {
      fprintf(stderr, "usage: tavo_ble [--root DIR]\n");
      return 2;
    }
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  std::string slave;
  int slave_fd = -1;
  const int fd = tavo_sim::pty_open_raw(&slave, &slave_fd);
  if (fd < 0) {
    perror("tavo_ble: pty");
    return 1;
  }
  mkdir((root + "/dev").c_str(), 0755);
  mkdir((root + "/sim").c_str(), 0755);
  const std::string link = root + "/dev/ttyS7";
  const std::string ctl = root + "/sim/ble.ctl";
  unlink(link.c_str());
  unlink(ctl.c_str());
  int ctl_fd = -1;
  if (symlink(slave.c_str(), link.c_str()) != 0 || mkfifo(ctl.c_str(), 0600) != 0 ||
      (ctl_fd = open(ctl.c_str(), O_RDWR | O_NONBLOCK)) < 0) {
    perror("tavo_ble: link or control");
    return 1;
  }
  say("ready " + link + " -> " + slave + ", control " + ctl);
  Controller c(fd);
  std::string line_buf;
  uint8_t buf[1024];
  while (!g_stop) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctl_fd, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    if (p[0].revents & POLLIN) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) c.feed(buf, static_cast<std::size_t>(n));
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = read(ctl_fd, buf, sizeof buf);
      if (n > 0) line_buf.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
      for (std::size_t e; (e = line_buf.find('\n')) != std::string::npos;) {
        const std::string line = line_buf.substr(0, e);
        line_buf.erase(0, e + 1);
        say("ctl " + line + (c.control(line) ? "" : ": not understood"));
      }
    }
  }
  unlink(link.c_str());
  unlink(ctl.c_str());
  return 0;
}
