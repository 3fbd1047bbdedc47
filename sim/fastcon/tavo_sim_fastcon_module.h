#pragma once
// The simulated lighting module without its port: it cuts the host's byte
// stream into AT frames, keeps the mesh of simulated devices, and hands back
// the replies the module writes and the lines it prints. The tavo_fastcon
// program puts it on a pseudo-terminal and paces its replies.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavo_sim_fastcon_codec.h"

namespace tavo_sim {

enum class FcKind { lamp, switch_, curtain, panel };

struct FcDevice {
  FcKind kind = FcKind::lamp;
  uint16_t addr = 0;
  std::string model;
  bool on_mesh = true;  // false: dropped, or reset by the host
  uint8_t state = 0;    // lamp: 00 off, 80 on, 01-7f level; switch: gang bits
  uint8_t percent = 0;  // curtain position
  uint8_t colour[5] = {0, 0, 0, 0xFF, 0xFF};  // lamp: r g b warm cold
  uint8_t room = 0;
  uint8_t backlight = 0;
  std::map<uint32_t, std::vector<uint8_t>> scene_actions{};  // scene id -> command bytes
  std::map<uint8_t, uint32_t> keys{};                        // panel key -> scene id
};

class FastconModule {
 public:
  // A reply to write (one write each, unless the program splits it) and a
  // line to print.
  using Sink = std::function<void(const std::string& reply)>;
  using Printer = std::function<void(const std::string& line)>;

  FastconModule(Sink send, Printer print) : send_(std::move(send)), print_(std::move(print)) {}

  // Adds a device; false for an address outside 2..511 or one already taken.
  bool add_device(FcKind kind, uint16_t addr, const std::string& model);
  FcDevice* device(uint16_t addr);
  void set_key(const uint8_t key[4]);
  void set_mac(const uint8_t mac[6]);

  // Bytes read from the port. `quiet` says that nothing more arrived for a
  // while, so a frame without a length of its own ends where the bytes end.
  void feed(const uint8_t* data, std::size_t len, bool quiet);
  bool pending() const { return !in_.empty(); }

  // Run-time acts of the mesh.
  void press(uint16_t panel, uint8_t key);              // AT+SCENE of a bound key
  void scene_report(uint32_t scene_id, uint8_t type);   // AT+SCENE as given
  void report(uint16_t addr);                           // a device reports by itself
  void pair_success();                                  // AT+PAIRSUCC
  void learn_scene(uint32_t scene_id);                  // every lamp turns on for the scene

 private:
  // Returns the length of the frame at the start of in_, 0 to wait for more,
  // or -1 when in_ does not start a frame the module knows.
  long frame_length(bool quiet) const;
  void handle_frame(const std::string& f);
  void handle_ihg(const uint8_t* payload, std::size_t len);
  void handle_ctrl(const uint8_t* p, std::size_t len);
  void handle_bypass(const uint8_t* p, std::size_t len);
  void run_scene(uint32_t scene_id);
  void obey(FcDevice& d, const std::vector<uint8_t>& cmd);
  void send_mdata(const FcDevice& d, uint8_t type, uint8_t state);
  void send_status(const FcDevice& d);
  FcDevice* on_mesh(uint16_t addr);

  Sink send_;
  Printer print_;
  std::string in_;
  std::map<uint16_t, FcDevice> mesh_;
  uint8_t key_[4] = {0, 0, 0, 0};
  bool has_key_ = false;
  uint8_t mac_[6] = {0x02, 0x00, 0x00, 0xFC, 0x00, 0x01};
  uint8_t seq_ = 0;
};

// Parses "2" or "300:70315"; false for anything else.
bool fc_parse_device(const std::string& text, uint16_t* addr, std::string* model);
const char* fc_default_model(FcKind kind);
std::string fc_hex(const uint8_t* p, std::size_t n);

}  // namespace tavo_sim
