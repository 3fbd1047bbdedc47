/*
 * Implements the simulated sub-devices: the plug's binary status and command frames with their
 * Base64 form, and Device, which talks to the host over a tavo_app::Client link. The thread that
 * start() launches receives packets and hands them to handle(). The same thread flushes late
 * answers and sends timed heart-beats and status reports. Caller threads use bind, heartbeat and
 * report_status, which send and then wait on cv_ for the matching answer that handle() records.
 * All device state is guarded by mu_, while send_mu_ only keeps sends on the link apart.
 */
#include "tavo_sim_device.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"

namespace tavo_sim {

// Frames list attributes in this order. A full plug status is 6 id bytes plus 12 value bytes, an
// 18-byte block.
const FrameAttr kPlugAttrs[6] = {
    {0x01, "Pow", 1}, {0x02, "Lock", 1}, {0x03, "Countdown", 2}, {0x04, "ReportFreq", 2}, {0x05, "Power", 2},
    {0x06, "RoomId", 4},
};

namespace {

// Returns nullptr for an id the plug does not know, which makes frame_parse reject the frame.
const FrameAttr* attr_by_id(uint8_t id) {
  for (const FrameAttr& a : kPlugAttrs) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Used at construction and again on reset, so a reset plug returns to exactly these values.
std::map<std::string, int64_t> plug_defaults() {
  return {{"Pow", 1}, {"Lock", 0}, {"Countdown", 0}, {"ReportFreq", 60}, {"Power", 125}, {"RoomId", 0}};
}

// The panel's status columns.
const char* const kPanelCols[] = {"Scene", "Backlight"};

}  // namespace

// Names missing from the table, such as the panel's columns, are skipped. Example: type 0x01 with
// Pow 1 gives bytes A5 01 02 01 01 and the checksum AA.
std::string frame_build(uint8_t type, const std::map<std::string, int64_t>& values) {
  std::string block;
  for (const FrameAttr& a : kPlugAttrs) {
    auto it = values.find(a.name);
    if (it == values.end()) continue;
    block.push_back(static_cast<char>(a.id));
    // A value is cut to its width, big-endian: Power 300 in two bytes becomes 01 2C.
    for (int i = a.width - 1; i >= 0; --i) block.push_back(static_cast<char>((it->second >> (8 * i)) & 0xFF));
  }
  std::string frame;
  frame.push_back(static_cast<char>(0xA5));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(block.size()));
  frame += block;
  // The checksum is the low byte of the sum of every byte before it, header included:
  // A5+01+02+01+01 = 0xAA.
  unsigned sum = 0;
  for (char c : frame) sum += static_cast<unsigned char>(c);
  frame.push_back(static_cast<char>(sum & 0xFF));
  return frame;
}

// The total length must be the block length plus 4: start byte, type, length and checksum.
bool frame_parse(const std::string& bytes, uint8_t type, std::map<std::string, int64_t>* values) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xA5 || static_cast<uint8_t>(bytes[1]) != type) {
    return false;
  }
  std::size_t n = static_cast<unsigned char>(bytes[2]);
  if (bytes.size() != n + 4) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < n + 3; ++i) sum += static_cast<unsigned char>(bytes[i]);
  if ((sum & 0xFF) != static_cast<unsigned char>(bytes[n + 3])) return false;
  // Values go into *values as they are read, so a later failure can leave part of the frame there.
  // A value running past the block also fails.
  for (std::size_t at = 3; at < n + 3;) {
    const FrameAttr* a = attr_by_id(static_cast<uint8_t>(bytes[at++]));
    if (a == nullptr || at + a->width > n + 3) return false;
    int64_t v = 0;
    for (int i = 0; i < a->width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at++]);
    (*values)[a->name] = v;
  }
  return true;
}

// Every 3 bytes become 4 characters. The extra 8 leave room for the last padded group and a
// terminator, and the string is cut to the length Base64Encode returns.
std::string base64_encode(const std::string& bytes) {
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  int n = Base64Encode(bytes.data(), out.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A negative result leaves an empty string, which frame_parse then rejects.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 4, '\0');
  int n = Base64Decode(text.c_str(), out.data(), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// status_body reads both panel columns with at(), which relies on them being set here and on
// reset.
Device::Device(DeviceConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.central) values_ = {{"Scene", 0}, {"Backlight", 1}};
  else values_ = plug_defaults();
}

Device::~Device() { stop(); }

// Calling start while the thread runs does nothing. A panel uses a TCP link to the host, a plug a
// UDP socket on its own address. The link exists before the thread, which uses it without
// checking.
int Device::start() {
  if (thread_.joinable()) return 0;
  link_ = cfg_.central ? tavo_app::Client::tcp(cfg_.host, tavo_app::kHostTcpPort, cfg_.ip)
                       : tavo_app::Client::udp(cfg_.host, tavo_app::kHostUdpPort, cfg_.ip, tavo_app::kDeviceUdpPort);
  if (!link_) return -1;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return 0;
}

// stop_ is set under mu_ because run reads it there. The thread is joined before the link is
// dropped, since run uses the link until it returns.
void Device::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  link_.reset();
}

// The message id counter is static, so ids rise across every Device in the process. send_mu_ keeps
// sends from the run thread and from callers from interleaving.
int Device::send_body(const std::string& body, int key_type) {
  tavo_app::Envelope env;
  env.key_type = key_type;
  env.key = cfg_.key;
  env.cid = cfg_.mac;
  static std::atomic<long> msg_id{1};
  env.msg_id = msg_id++;
  std::lock_guard<std::mutex> lk(send_mu_);
  return link_ ? link_->send(body, env) : -1;
}

bool Device::exchange(const std::string& body, int key_type, const char* answer_t, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // Only answers arriving after this point count, so an older answer of the same type cannot
  // satisfy a new exchange.
  const std::size_t seen = answers_.size();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto answered = [&] {
    for (std::size_t i = seen; i < answers_.size(); ++i) {
      if (answers_[i].first == answer_t) return true;
    }
    return false;
  };
  // The packet is re-sent about once a second until the answer comes or time runs out, so with
  // 3000 ms it goes out at most about three times. mu_ is released while sending so the run thread
  // can record the answer.
  while (std::chrono::steady_clock::now() < deadline) {
    lk.unlock();
    send_body(body, key_type);
    lk.lock();
    auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
    if (cv_.wait_until(lk, next, answered)) return true;
  }
  return false;
}

std::string Device::bind_body() const {
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "UBind");
  cJSON_AddStringToObject(o.get(), "mid", cfg_.mid.c_str());
  cJSON_AddStringToObject(o.get(), "ver", cfg_.ver.c_str());
  cJSON_AddStringToObject(o.get(), "devkey", cfg_.key.c_str());
  cJSON_AddStringToObject(o.get(), "hid", cfg_.hid.c_str());
  return tavo_json_print(o.get());
}

// Bind and heart-beat use key type 1 and status reports use 0. UBindok also sets bound_ in handle.
bool Device::bind(int timeout_ms) { return exchange(bind_body(), 1, "UBindok", timeout_ms); }

bool Device::heartbeat(int timeout_ms) {
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "hb");
  cJSON_AddStringToObject(o.get(), "cid", cfg_.mac.c_str());
  cJSON_AddNumberToObject(o.get(), "RSSI", -48);
  return exchange(tavo_json_print(o.get()), 1, "hbok", timeout_ms);
}

// For a panel the frame has an empty block, since its columns are not plug attributes, and
// status_body ignores it.
std::string Device::status_base64() const {
  std::lock_guard<std::mutex> lk(mu_);
  return base64_encode(frame_build(kFrameStatus, values_));
}

// For a panel this locks mu_ itself, so it must not be called with mu_ held. cols and dat are
// parallel arrays.
std::string Device::status_body(const std::string& base64) const {
  cjson_ptr o(cJSON_CreateObject());
  if (cfg_.central) {
    std::lock_guard<std::mutex> lk(mu_);
    cJSON_AddStringToObject(o.get(), "t", "jsonStatus");
    cJSON* cols = cJSON_AddArrayToObject(o.get(), "cols");
    cJSON* dat = cJSON_AddArrayToObject(o.get(), "dat");
    for (const char* c : kPanelCols) {
      cJSON_AddItemToArray(cols, cJSON_CreateString(c));
      cJSON_AddItemToArray(dat, cJSON_CreateNumber(static_cast<double>(values_.at(c))));
    }
  } else {
    cJSON_AddStringToObject(o.get(), "t", "binStatus");
    cJSON_AddStringToObject(o.get(), "mac", cfg_.mac.c_str());
    cJSON_AddStringToObject(o.get(), "binStatus", base64.c_str());
  }
  return tavo_json_print(o.get());
}

bool Device::report_status(int timeout_ms) { return report_status_text(status_base64(), timeout_ms); }

// The given text is sent as is, so a test can report any status text.
bool Device::report_status_text(const std::string& base64, int timeout_ms) {
  return exchange(status_body(base64), 0, "ret", timeout_ms);
}

void Device::set_answer(Answer a, int late_ms) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_ = a;
  late_ms_ = late_ms;
}

std::vector<std::string> Device::commands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

// n counts every command since the device was made, not only those after the call.
bool Device::wait_commands(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return commands_.size() >= n; });
}

int64_t Device::value(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = values_.find(name);
  return it != values_.end() ? it->second : 0;
}

void Device::set_value(const std::string& name, int64_t v) {
  std::lock_guard<std::mutex> lk(mu_);
  values_[name] = v;
}

// Searches from the newest answer backwards.
std::string Device::last_answer(const std::string& t) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
    if (it->first == t) return it->second;
  }
  return {};
}

bool Device::bound() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bound_;
}

int Device::resets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return resets_;
}

// Answers a command as the device is set to.
void Device::answer() {
  // The mode is copied under mu_ so the reply is built without holding it. A late reply is queued
  // with its due time for run to send.
  Answer mode;
  int late_ms;
  {
    std::lock_guard<std::mutex> lk(mu_);
    mode = answer_;
    late_ms = late_ms_;
  }
  cjson_ptr res(cJSON_CreateObject());
  cJSON_AddStringToObject(res.get(), "t", "res");
  cJSON_AddNumberToObject(res.get(), "r", 200);
  cJSON_AddStringToObject(res.get(), "mac", cfg_.mac.c_str());
  // r stays 200, and code 1 says the device could not carry out the command.
  if (mode == Answer::code) cJSON_AddNumberToObject(res.get(), "code", 1);
  const std::string text = tavo_json_print(res.get());
  if (mode == Answer::lost) return;
  if (mode == Answer::late) {
    std::lock_guard<std::mutex> lk(mu_);
    late_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(late_ms), text);
    return;
  }
  send_body(text, 0);
}

// Packets that do not open with the device key, or that lack "t", are dropped.
void Device::handle(const std::string& raw) {
  tavo_app::Reply r = tavo_app::open_reply(raw, cfg_.key);
  if (!r.opened) return;
  cjson_ptr body = tavo_json_parse(r.body.c_str());
  const char* t = tavo_json_str(body.get(), "t");
  if (t == nullptr) return;
  const std::string type = t;
  // Host answers only wake waiters. They are not commands and get no "res".
  if (type == "UBindok" || type == "hbok" || type == "ret" || type == "res") {
    std::lock_guard<std::mutex> lk(mu_);
    if (type == "UBindok") bound_ = true;
    answers_.emplace_back(type, r.body);
    cv_.notify_all();
    return;
  }
  if (type == "scan") {
    // Discovery: a device that lost its binding asks again.
    if (!bound()) send_body(bind_body(), 1);
    return;
  }
  bool lost = false;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Every other type counts as a command and is recorded, reset and statusCheck included.
    commands_.push_back(r.body);
    lost = answer_ == Answer::lost;
    if (type == "binCmd") {
      const char* b64 = tavo_json_str(body.get(), "binCmd");
      std::map<std::string, int64_t> got;
      // Values are applied only when the whole frame parses, since they are decoded into a local
      // map first.
      if (b64 != nullptr && frame_parse(base64_decode(b64), kFrameCommand, &got)) {
        for (const auto& [k, v] : got) values_[k] = v;
        changed = true;
      }
    } else if (type == "cmd" || type == "jsonCmd") {
      // opt names and p values pair by position, and a pair with a non-string name or non-numeric
      // value is skipped. So opt ["Pow","Lock"] with p [0] sets only Pow. changed is set even when
      // nothing applied.
      const cJSON* opt = cJSON_GetObjectItemCaseSensitive(body.get(), "opt");
      const cJSON* p = cJSON_GetObjectItemCaseSensitive(body.get(), "p");
      int i = 0;
      for (const cJSON* o = opt != nullptr ? opt->child : nullptr; o != nullptr; o = o->next, ++i) {
        const cJSON* v = cJSON_GetArrayItem(p, i);
        if (cJSON_IsString(o) && cJSON_IsNumber(v)) values_[o->valuestring] = static_cast<int64_t>(v->valuedouble);
      }
      changed = true;
    }
    // Wakes wait_commands.
    cv_.notify_all();
  }
  // The command is answered according to the answer mode before the steps below, reset included.
  answer();
  // A reset sends no status report afterwards.
  if (type == "reset") {
    std::lock_guard<std::mutex> lk(mu_);
    bound_ = false;
    ++resets_;
    values_ = cfg_.central ? std::map<std::string, int64_t>{{"Scene", 0}, {"Backlight", 1}} : plug_defaults();
    return;
  }
  // In lost mode neither statusCheckRes nor a status report goes out.
  if (lost) return;
  // A panel sends nothing for statusCheck, since changed stays false for it.
  if (type == "statusCheck" && !cfg_.central) {
    cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", "statusCheckRes");
    cJSON_AddStringToObject(o.get(), "mac", cfg_.mac.c_str());
    cJSON_AddStringToObject(o.get(), "binStatus", status_base64().c_str());
    send_body(tavo_json_print(o.get()), 0);
  } else if (changed) {
    // A device reports what a command changed.
    send_body(status_body(status_base64()), 0);
  }
}

// Timers start one period after the thread does, and a period of 0 turns them off.
void Device::run() {
  auto now = std::chrono::steady_clock::now();
  auto next_hb = now + std::chrono::milliseconds(cfg_.hb_period_ms);
  auto next_status = now + std::chrono::milliseconds(cfg_.status_period_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) break;
    }
    // The 50 ms timeout bounds how long stop() waits and how late a queued answer or timer can
    // fire.
    std::optional<std::string> raw = link_->receive_raw(50);
    if (raw) handle(*raw);
    now = std::chrono::steady_clock::now();
    // Due answers are collected under mu_ and sent after it is released.
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = late_.begin(); it != late_.end();) {
        if (it->first <= now) {
          due.push_back(it->second);
          it = late_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const std::string& text : due) send_body(text, 0);
    if (cfg_.hb_period_ms > 0 && now >= next_hb) {
      // The next time counts from now, so a delayed loop skips missed beats instead of sending a
      // burst.
      next_hb = now + std::chrono::milliseconds(cfg_.hb_period_ms);
      cjson_ptr o(cJSON_CreateObject());
      cJSON_AddStringToObject(o.get(), "t", "hb");
      cJSON_AddStringToObject(o.get(), "cid", cfg_.mac.c_str());
      cJSON_AddNumberToObject(o.get(), "RSSI", -48);
      // Timed heart-beats and reports go out once, without waiting for hbok or ret.
      send_body(tavo_json_print(o.get()), 1);
    }
    if (cfg_.status_period_ms > 0 && now >= next_status) {
      next_status = now + std::chrono::milliseconds(cfg_.status_period_ms);
      send_body(status_body(status_base64()), 0);
    }
  }
}

}  // namespace tavo_sim
