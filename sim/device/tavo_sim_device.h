#pragma once
// Simulated sub-devices that behave as real ones towards the host:
// - a Wi-Fi/UDP smart plug (model 70205) on its own loopback address, port
//   5001: it binds with "UBind", sends heart-beats, reports its status as a
//   binary frame in the format of the sample converter libraries, obeys the
//   binary commands the host sends and answers them with "res", and forgets
//   its binding on "reset";
// - a central controller (wall panel) on a TCP link to the host's port 1813,
//   which reports JSON status and answers commands with "res".
// Answers can be made late, lost, or carry "code" (the command failed), to
// exercise the host's retry.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavo_app_client.h"

namespace tavo_sim {

// ---- frames of the sample converter libraries ------------------------------

constexpr uint8_t kFrameStatus = 0x01;
constexpr uint8_t kFrameCommand = 0x02;

struct FrameAttr {
  uint8_t id;
  const char* name;
  uint8_t width;  // bytes, big-endian
};

// The smart plug's attributes (model 70205).
extern const FrameAttr kPlugAttrs[6];

// A frame of `type` with the attributes in `values` (by name, in the order
// of kPlugAttrs), as raw bytes.
std::string frame_build(uint8_t type, const std::map<std::string, int64_t>& values);
// Reads a frame of `type`; false when it is not a well-formed plug frame.
bool frame_parse(const std::string& bytes, uint8_t type, std::map<std::string, int64_t>* values);
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

// ---- devices ---------------------------------------------------------------

enum class Answer {
  normal,  // "res" with "r" 200 at once
  late,    // the same after late_ms
  lost,    // no answer at all (nor a status report)
  code,    // "res" with "r" 200 and "code": the device could not do it
};

struct DeviceConfig {
  bool central = false;             // a central controller on a TCP link
  std::string ip = "127.0.0.2";     // own address (UDP: port 5001 there)
  std::string host = "127.0.0.1";   // the host
  std::string mac = "a0b0c0d0e002";
  std::string mid = "70205";
  std::string key = "SimDeviceKey0001";  // its private key, given at binding
  std::string ver = "V1.0.0";
  std::string hid = "70205+SIM";
  int hb_period_ms = 0;      // heart-beats while running (0: only on request)
  int status_period_ms = 0;  // status reports while running (0: on change)
};

class Device {
 public:
  explicit Device(DeviceConfig cfg);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens its socket or link and starts its thread. 0 or -1.
  int start();
  void stop();

  // Each sends its packet until the host answers, up to timeout_ms.
  bool bind(int timeout_ms = 3000);
  bool heartbeat(int timeout_ms = 2000);
  bool report_status(int timeout_ms = 2000);
  // A status report with this Base64 status text instead of its own.
  bool report_status_text(const std::string& base64, int timeout_ms = 2000);

  void set_answer(Answer a, int late_ms = 3000);
  // The opened bodies of every command the host sent it, in order.
  std::vector<std::string> commands() const;
  // Waits until `n` commands have arrived.
  bool wait_commands(std::size_t n, int timeout_ms) const;
  std::string status_base64() const;
  int64_t value(const std::string& name) const;
  void set_value(const std::string& name, int64_t v);
  // The opened body of the host's last answer whose "t" is `t` ("UBindok",
  // "hbok", "ret", "res"); "" when none came.
  std::string last_answer(const std::string& t) const;
  bool bound() const;
  int resets() const;
  const DeviceConfig& config() const { return cfg_; }

 private:
  void run();
  void handle(const std::string& raw);
  int send_body(const std::string& body, int key_type);
  bool exchange(const std::string& body, int key_type, const char* answer_t, int timeout_ms);
  std::string status_body(const std::string& base64) const;
  void answer();
  std::string bind_body() const;

  DeviceConfig cfg_;
  std::unique_ptr<tavo_app::Client> link_;
  std::thread thread_;
  bool stop_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::mutex send_mu_;
  std::map<std::string, int64_t> values_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, std::string>> answers_;  // ("t", body) of the host's answers, in order
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> late_;
  Answer answer_ = Answer::normal;
  int late_ms_ = 3000;
  bool bound_ = false;
  int resets_ = 0;
};

}  // namespace tavo_sim
