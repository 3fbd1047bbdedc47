// The simulated lighting module: AT frames in, replies and mesh behaviour out
// (see the header and README.md).
#include "tavo_sim_fastcon_module.h"

#include <cstdio>
#include <cstring>

namespace tavo_sim {
namespace {

// Every frame begins with this marker; feed and frame_length search for it to find where frames
// start.
constexpr char kMarker[] = "AT+";

// Frames of a fixed length, with the bytes after the name a module checks.
struct FixedFrame {
  const char* name;
  const char* tail;  // the bytes after the name
  const char* mask;  // 'x' where the byte of tail must be there, '.' for any
  // The whole frame, name included: AT+SETINFO is 10 name bytes plus 7 tail bytes, giving 17.
  std::size_t len;
  // Sent with an explicit length so that the NUL in AT+ACKSTOP's reply is kept.
  const char* ack;   // reply, written as given (ack_len bytes)
  std::size_t ack_len;
};

// AT+ACKSTOP is 11 bytes on the host's side: the name and one byte.
const FixedFrame kFixed[] = {
    {"AT+TYPE", "\x2F\xAD\x2F\xAD", "xxxx", 11, "AT+ACKTYPE", 10},
    {"AT+SETINFO", "\x06....\x01", "x....xx", 17, "AT+ACKSET", 9},  // 06 k0 k1 k2 k3 01 00 (the 00 is the text's end)
    {"AT+PAIRSTART", "\x20\x37", "xx", 14, "AT+ACKSTART", 11},
    {"AT+PAIRSAVE", "", "", 11, "AT+ACKSAVE", 10},
    {"AT+PAIRSTOP", "", "", 11, "AT+ACKSTOP\x00", 11},
    {"AT+MONITOR", " 3", "xx", 12, "AT+ACKMON", 9},
};

// The frame at the start of s has the whole length and the fixed bytes (the
// key bytes of AT+SETINFO may be anything, "AT+" too).
bool well_formed(const FixedFrame& f, const std::string& s) {
  // Callers have already matched the name at the start of s; since len is at least the name plus
  // the mask, every byte checked here lies inside s.
  if (s.size() < f.len) return false;
  std::size_t n = strlen(f.name);
  for (std::size_t i = 0; f.mask[i] != '\0'; ++i) {
    if (f.mask[i] == 'x' && s[n + i] != f.tail[i]) return false;
  }
  return true;
}

// How many model-data bytes (from byte 17) the host reads of each model's
// report; others get kDefaultModelData.
struct ModelData {
  const char* model;
  std::size_t len;
};
// Looked up by model_data_len; a model that is not listed gets kDefaultModelData.
const ModelData kModelData[] = {
    {"80401", 3},  {"80501", 6}, {"70711", 6}, {"70713", 6}, {"80601", 3}, {"80802", 9},
    {"70314", 5},  {"70315", 5}, {"70361", 5}, {"70362", 5}, {"70701", 2}, {"70702", 2},
    {"70703", 2},  {"70727", 0}, {"70704", 4}, {"80205", 4}, {"70710", 5}, {"70720", 1},
    {"70721", 1},  {"70726", 1}, {"70722", 5}, {"70723", 13},
};
constexpr std::size_t kDefaultModelData = 5;
// An extended-address report is read up to byte 21.
constexpr std::size_t kExtModelData = 5;

std::size_t model_data_len(const FcDevice& d) {
  std::size_t n = kDefaultModelData;
  for (const auto& m : kModelData) {
    if (d.model == m.model) n = m.len;
  }
  // An address above 255 raises the length to at least 5: a model listed with 3 becomes 5 at
  // address 0x0100, while one listed with 13 stays at 13.
  if (d.addr > 255 && n < kExtModelData) n = kExtModelData;
  return n;
}

const char* op_name(uint8_t op) {
  switch (op) {
    case kFcDeviceControl: return "device_control";
    case kFcBacklight: return "backlight";
    case kFcColorMode: return "color_mode";
    case kFcModifyRoom: return "modify_room";
    case kFcGroupControl: return "group_control";
    case kFcQueryStatus: return "query_status";
    case kFcSceneControl: return "scene_control";
    case kFcSceneBindDevice: return "scene_bind_device";
    case kFcSceneRemoveDevice: return "scene_remove_device";
    case kFcSceneBindPanel: return "scene_bind_panel";
    case kFcSceneBindSuperPanel: return "scene_bind_super_panel";
    case kFcSceneUnbindPanel: return "scene_unbind_panel";
    default: return "?";
  }
}

// For example, 300 gives "0x012c"; the 8-byte buffer holds the six characters and the NUL for any
// 16-bit value.
std::string addr_text(uint16_t a) {
  char b[8];
  snprintf(b, sizeof b, "0x%04x", a);
  return b;
}

// Curtains take the host's room-wide scenes 1792 + percent.
constexpr uint32_t kCurtainSceneBase = 1792;

}  // namespace

// Lower-case bytes separated by spaces: {0x01, 0xAB} gives "01 ab".
std::string fc_hex(const uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    s += b;
  }
  return s;
}

const char* fc_default_model(FcKind kind) {
  switch (kind) {
    case FcKind::lamp: return "70314";
    case FcKind::switch_: return "80401";
    case FcKind::curtain: return "80501";
    case FcKind::panel: return "70718";
  }
  return "";
}

// The address is one to three digits, with its range checked later by add_device: "300:70723"
// gives 300 and 70723, "12" gives 12 and an empty model, and "12:" or "1234" fails.
bool fc_parse_device(const std::string& text, uint16_t* addr, std::string* model) {
  std::size_t colon = text.find(':');
  std::string a = text.substr(0, colon);
  if (a.empty() || a.size() > 3 || a.find_first_not_of("0123456789") != std::string::npos) return false;
  *addr = static_cast<uint16_t>(std::stoi(a));
  model->clear();
  if (colon != std::string::npos) {
    *model = text.substr(colon + 1);
    if (model->empty() || model->size() > 8) return false;
  }
  return true;
}

// A repeated address or one outside 2..511 is refused; an empty model takes the kind's default, so
// a lamp gets 70314 and 5 bytes of model data.
bool FastconModule::add_device(FcKind kind, uint16_t addr, const std::string& model) {
  if (addr < 2 || addr > 511 || mesh_.count(addr) != 0) return false;
  FcDevice d;
  d.kind = kind;
  d.addr = addr;
  d.model = model.empty() ? fc_default_model(kind) : model;
  mesh_[addr] = d;
  return true;
}

FcDevice* FastconModule::device(uint16_t addr) {
  auto it = mesh_.find(addr);
  return it == mesh_.end() ? nullptr : &it->second;
}

// Null both for an unknown address and for a device that is off the mesh.
FcDevice* FastconModule::on_mesh(uint16_t addr) {
  FcDevice* d = device(addr);
  return d != nullptr && d->on_mesh ? d : nullptr;
}

void FastconModule::set_key(const uint8_t key[4]) {
  memcpy(key_, key, 4);
  has_key_ = true;
}

void FastconModule::set_mac(const uint8_t mac[6]) { memcpy(mac_, mac, 6); }

// Input starts with "AT+" (feed sees to that). Returns the length of the frame at the front, 0 to
// wait for more bytes, or -1 for an unknown frame; quiet means no more bytes are coming, so a
// partial frame is taken as it is.
long FastconModule::frame_length(bool quiet) const {
  const std::size_t have = in_.size();
  for (const auto& f : kFixed) {
    std::size_t n = strlen(f.name);
    // Only as many bytes as are present are compared, so a name that is still arriving matches
    // too.
    if (in_.compare(0, std::min(n, have), f.name, std::min(n, have)) != 0) continue;
    if (have < n) return quiet ? -1 : 0;  // a name still coming
    if (well_formed(f, in_)) return static_cast<long>(f.len);
    // A short frame ends where the next one starts, and is refused.
    std::size_t next = in_.find(kMarker, n);
    // A fixed frame cut short by the next marker ends there; for example, the 7 bytes "AT+TYPE"
    // followed by "AT+MONITOR" form a 7-byte frame, which handle_frame refuses because of its
    // size.
    if (next != std::string::npos && next < f.len) return static_cast<long>(next);
    // Enough bytes, but the fixed bytes are wrong: the full length is taken anyway, and the frame
    // is refused in handle_frame.
    if (have >= f.len) return static_cast<long>(f.len);
    return quiet ? static_cast<long>(have) : 0;
  }
  // "AT+IHG" len payload[len]: the length byte says where it ends.
  if (in_.compare(0, std::min<std::size_t>(6, have), "AT+IHG", std::min<std::size_t>(6, have)) == 0) {
    if (have < 7) return quiet ? static_cast<long>(have) : 0;
    // The length byte counts only the payload; 0x0A gives a 17-byte frame.
    std::size_t n = 7 + static_cast<uint8_t>(in_[6]);
    if (have >= n) return static_cast<long>(n);
    return quiet ? static_cast<long>(have) : 0;
  }
  // "AT+CTRL" and "AT+BYPASS" payloads run to the next frame or to the end
  // of a burst. An AT+CTRL payload's first byte counts the bytes after it,
  // except in the device reset (04 02 addr 90), which is one byte short.
  for (const char* name : {"AT+CTRL", "AT+BYPASS"}) {
    std::size_t n = strlen(name);
    if (in_.compare(0, std::min(n, have), name, std::min(n, have)) != 0) continue;
    if (have < n) return quiet ? -1 : 0;
    std::size_t next = in_.find(kMarker, n);
    std::size_t end = next == std::string::npos ? have : next;
    if (n == 7 && have > 7) {
      // For example, "AT+CTRL" 04 02 05 00 32 declares 8 + 4 = 12 bytes, which is exactly its
      // size. The 11-byte reset frame also declares 12, more than it has, so it falls through to
      // the next marker or to the end of the burst.
      std::size_t declared = 8 + static_cast<uint8_t>(in_[7]);
      if (declared <= end) return static_cast<long>(declared);
    }
    // With no next frame in sight and more bytes possibly on the way, this waits; the main loop's
    // call with quiet set closes it.
    return next != std::string::npos || quiet ? static_cast<long>(end) : 0;
  }
  // Only "AT+" so far: the name may still be coming.
  if (have < 4) return quiet ? -1 : 0;
  return -1;
}

void FastconModule::feed(const uint8_t* data, std::size_t len, bool quiet) {
  if (len > 0) in_.append(reinterpret_cast<const char*>(data), len);
  while (!in_.empty()) {
    std::size_t at = in_.find(kMarker);
    if (at == std::string::npos) {
      // Keep a tail that may be the start of a marker.
      std::size_t keep = quiet ? 0 : std::min<std::size_t>(2, in_.size());
      if (in_.size() > keep) {
        print_("noise " + std::to_string(in_.size() - keep) + " bytes: " +
               fc_hex(reinterpret_cast<const uint8_t*>(in_.data()), in_.size() - keep));
        in_.erase(0, in_.size() - keep);
      }
      return;
    }
    if (at > 0) {
      print_("noise " + std::to_string(at) + " bytes: " + fc_hex(reinterpret_cast<const uint8_t*>(in_.data()), at));
      in_.erase(0, at);
    }
    long n = frame_length(quiet);
    // The partial frame stays in in_ for the next call.
    if (n == 0) return;
    if (n < 0) {
      // The search starts after the frame's own "AT+" and skips ahead to the next marker.
      std::size_t next = in_.find(kMarker, 3);
      std::size_t end = next == std::string::npos ? in_.size() : next;
      print_("unknown frame: " + fc_hex(reinterpret_cast<const uint8_t*>(in_.data()), end));
      in_.erase(0, end);
      continue;
    }
    std::string frame = in_.substr(0, static_cast<std::size_t>(n));
    in_.erase(0, static_cast<std::size_t>(n));
    handle_frame(frame);
  }
}

// Fixed frames are tried first, then AT+IHG, AT+CTRL and AT+BYPASS. A refused fixed frame gets no
// acknowledgement, and input matching none of these is dropped without a log line.
void FastconModule::handle_frame(const std::string& f) {
  const auto* b = reinterpret_cast<const uint8_t*>(f.data());
  for (const auto& fx : kFixed) {
    std::size_t n = strlen(fx.name);
    if (f.compare(0, n, fx.name) != 0) continue;
    print_("rx " + std::string(fx.name) + (f.size() > n ? " " + fc_hex(b + n, f.size() - n) : ""));
    if (f.size() != fx.len || !well_formed(fx, f)) {
      print_("refused: " + std::string(fx.name) + " of " + std::to_string(f.size()) + " bytes, wanted " +
             std::to_string(fx.len));
      return;
    }
    if (strcmp(fx.name, "AT+SETINFO") == 0) {
      // The key bytes follow the 10-byte name and the 0x06 byte, so they are bytes 11 to 14.
      set_key(b + 11);
      print_("key " + fc_hex(key_, 4));
    }
    send_(std::string(fx.ack, fx.ack_len));
    if (strcmp(fx.name, "AT+TYPE") == 0) {
      // The module's own MAC follows its type answer: "AT+RSPC" 01 00 06 mac[6].
      std::string rspc = "AT+RSPC";
      rspc += std::string("\x01\x00\x06", 3);
      rspc.append(reinterpret_cast<const char*>(mac_), 6);
      // Queued after the acknowledgement, so the writer's gap also separates the two.
      send_(rspc);
    }
    return;
  }
  if (f.compare(0, 6, "AT+IHG") == 0) {
    print_("rx AT+IHG " + fc_hex(b + 6, f.size() - 6));
    // Only a frame whose size matches its length byte is acknowledged; the acknowledgement is
    // queued before handle_ihg, so it goes out before any status report.
    if (f.size() < 7 || f.size() != 7u + b[6]) {
      print_("refused: AT+IHG of " + std::to_string(f.size()) + " bytes");
      return;
    }
    send_("AT+ACKIHG");
    handle_ihg(b + 7, f.size() - 7);
    return;
  }
  if (f.compare(0, 7, "AT+CTRL") == 0) {
    print_("rx AT+CTRL " + fc_hex(b + 7, f.size() - 7));
    // AT+CTRL is acknowledged even when its payload turns out not to be understood.
    send_("AT+ACKCTRL");
    handle_ctrl(b + 7, f.size() - 7);
    return;
  }
  if (f.compare(0, 9, "AT+BYPASS") == 0) {
    print_("rx AT+BYPASS " + fc_hex(b + 9, f.size() - 9));
    send_("AT+ACKBYP");
    handle_bypass(b + 9, f.size() - 9);
  }
}

void FastconModule::handle_ihg(const uint8_t* payload, std::size_t len) {
  // With no key yet, the frame gets its acknowledgement and nothing else.
  if (!has_key_) {
    print_("IHG ignored: no key yet");
    return;
  }
  FastconPacket pk;
  FastconDecode r = fastcon_decode(key_, payload, len, &pk);
  if (r == FastconDecode::wrong_key) {
    print_("IHG ignored: not under key " + fc_hex(key_, 4));
    return;
  }
  if (r == FastconDecode::malformed) {
    print_("IHG ignored: malformed");
    return;
  }
  // A scene broadcast names no device.
  std::string line = pk.op == kFcSceneControl ? std::string("IHG to all") : "IHG to " + addr_text(pk.addr);
  line += std::string(" kind ") + op_name(pk.op) + (pk.ext ? " ext" : "");
  // Operation codes from 0x07 up are the scene operations, and each of them carries a scene id.
  if (pk.op >= kFcSceneControl) line += " scene " + std::to_string(pk.scene_id);
  if (pk.op == kFcSceneBindPanel || pk.op == kFcSceneBindSuperPanel || pk.op == kFcSceneUnbindPanel)
    line += " key " + std::to_string(pk.key);
  if (pk.op == kFcModifyRoom || pk.op == kFcGroupControl) line += " room " + std::to_string(pk.room);
  if (pk.op == kFcBacklight) line += " brightness " + std::to_string(pk.brightness);
  if (pk.op == kFcColorMode) line += " jiffies " + std::to_string(pk.jiffies);
  if (pk.op == kFcQueryStatus) {
    line += " addrs";
    for (uint16_t a : pk.addrs) line += " " + addr_text(a);
  }
  if (!pk.bytes.empty()) line += " cmd " + fc_hex(pk.bytes.data(), pk.bytes.size());
  print_(line);

  // These three need no single target device. Group control changes on-mesh lamps whose room
  // matches, or all on-mesh lamps for room 0, and sends no status reports.
  switch (pk.op) {
    case kFcQueryStatus:
      for (uint16_t a : pk.addrs) {
        if (FcDevice* d = on_mesh(a)) send_status(*d);
      }
      return;
    case kFcGroupControl:
      for (auto& [a, d] : mesh_) {
        if (d.on_mesh && d.kind == FcKind::lamp && (pk.room == 0 || d.room == pk.room)) obey(d, pk.bytes);
      }
      return;
    case kFcSceneControl: run_scene(pk.scene_id); return;
    default: break;
  }
  // The other operations need the addressed device to be on the mesh; for a dropped device only
  // the line is logged.
  FcDevice* d = on_mesh(pk.addr);
  if (d == nullptr) {
    print_("no device " + addr_text(pk.addr) + " on the mesh");
    return;
  }
  switch (pk.op) {
    case kFcDeviceControl:
      obey(*d, pk.bytes);
      send_status(*d);
      break;
    case kFcBacklight:
      d->backlight = pk.brightness;
      send_status(*d);
      break;
    // Colour mode only reports status; its jiffies and steps are not kept.
    case kFcColorMode: send_status(*d); break;
    // The room change sends no report.
    case kFcModifyRoom: d->room = pk.room; break;
    case kFcSceneBindDevice: d->scene_actions[pk.scene_id] = pk.bytes; break;
    case kFcSceneRemoveDevice: d->scene_actions.erase(pk.scene_id); break;
    case kFcSceneBindPanel:
    case kFcSceneBindSuperPanel: d->keys[pk.key] = pk.scene_id; break;
    case kFcSceneUnbindPanel: d->keys.erase(pk.key); break;
    default: break;
  }
  // Scene sets and bindings are confirmed by the device: report type 02.
  if (pk.op >= kFcSceneBindDevice && pk.op <= kFcSceneUnbindPanel) send_mdata(*d, 0x02, 0x00);
}

// The first payload byte is not read here. The device address is a single byte, so only addresses
// up to 255 can be named.
void FastconModule::handle_ctrl(const uint8_t* p, std::size_t len) {
  // Byte 1 is 2 for a device (byte 2 its address' low byte), 0x0B for a
  // scene test.
  if (len >= 5 && p[1] == 0x0B) {
    // Three bytes, big-endian: 00 07 64 is 1892, that is 1792 + 100, so curtains without a binding
    // for it go to 100.
    uint32_t scene = (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    print_("CTRL scene test " + std::to_string(scene));
    run_scene(scene);
    return;
  }
  if (len < 4 || p[1] != 0x02) {
    print_("CTRL not understood");
    return;
  }
  FcDevice* d = on_mesh(p[2]);
  if (d == nullptr) {
    print_("no device " + addr_text(p[2]) + " on the mesh");
    return;
  }
  // None of the CTRL actions sends a status report.
  if (p[3] == 0x90) {
    // A reset device forgets the network: off the mesh until it joins again.
    print_("CTRL reset " + addr_text(d->addr) + ": off the mesh");
    d->on_mesh = false;
    d->room = 0;
    d->scene_actions.clear();
    d->keys.clear();
  } else if (p[3] == 0x80 && len >= 6) {
    d->room = p[5];
    print_("CTRL room " + std::to_string(p[5]) + " key " + std::to_string(p[4]) + " for " + addr_text(d->addr));
  } else if (p[3] == 0x00 && len >= 5) {
    // Values above 100 are clamped, and only a curtain stores the value; other kinds are only
    // logged.
    if (d->kind == FcKind::curtain) d->percent = p[4] > 100 ? 100 : p[4];
    print_("CTRL curtain " + addr_text(d->addr) + " to " + std::to_string(p[4]));
  } else {
    print_("CTRL not understood");
  }
}

// Bit k (least significant first) of the bytes from p[5] on stands for address p[4] + k; base 0x10
// with bitmap byte 0x05 asks for 0x10 and 0x12. Bytes 0, 2 and 3 are not checked.
void FastconModule::handle_bypass(const uint8_t* p, std::size_t len) {
  // 00 40 m 00 base bitmap...
  if (len < 6 || p[1] != 0x40) {
    print_("BYPASS not understood");
    return;
  }
  std::string line = "BYPASS query";
  std::vector<uint16_t> addrs;
  for (std::size_t k = 0; k < (len - 5) * 8; ++k) {
    if ((p[5 + k / 8] >> (k % 8)) & 1) addrs.push_back(static_cast<uint16_t>(p[4] + k));
  }
  for (uint16_t a : addrs) line += " " + addr_text(a);
  print_(line);
  for (uint16_t a : addrs) {
    if (FcDevice* d = on_mesh(a)) send_status(*d);
  }
}

// On-mesh devices bound to the scene obey their stored action. An unbound curtain takes a scene
// from 1792 to 1892 as its percentage, so 1842 gives 50. No status reports are sent.
void FastconModule::run_scene(uint32_t scene_id) {
  for (auto& [a, d] : mesh_) {
    if (!d.on_mesh) continue;
    auto it = d.scene_actions.find(scene_id);
    if (it != d.scene_actions.end()) obey(d, it->second);
    else if (d.kind == FcKind::curtain && scene_id >= kCurtainSceneBase && scene_id <= kCurtainSceneBase + 100)
      d.percent = static_cast<uint8_t>(scene_id - kCurtainSceneBase);
  }
}

// A lamp keeps byte 0 as its state and takes bytes 1 to 5 as its colour only when there are at
// least 6 bytes.
void FastconModule::obey(FcDevice& d, const std::vector<uint8_t>& cmd) {
  if (cmd.empty()) return;
  switch (d.kind) {
    case FcKind::lamp:
      d.state = cmd[0];
      if (cmd.size() >= 6) memcpy(d.colour, cmd.data() + 1, 5);
      break;
    case FcKind::switch_:
      // mask, gangs: only the gangs of the mask change; one byte: all of them.
      d.state = cmd.size() >= 2 ? static_cast<uint8_t>((d.state & ~cmd[0]) | (cmd[1] & cmd[0])) : cmd[0];
      break;
    case FcKind::curtain: d.percent = cmd[0] > 100 ? 100 : cmd[0]; break;
    case FcKind::panel: break;
  }
}

void FastconModule::send_mdata(const FcDevice& d, uint8_t type, uint8_t state) {
  // Type 02 (scene confirmation) leaves the model data at zero. The largest table length is 13, so
  // 16 bytes are enough.
  uint8_t data[16] = {};
  if (type != 0x02) {
    switch (d.kind) {
      case FcKind::lamp: memcpy(data, d.colour, 5); break;
      case FcKind::curtain:
        data[0] = d.percent;
        data[5] = 0x21;
        break;
      case FcKind::switch_: data[0] = d.backlight; break;
      case FcKind::panel:
        data[0] = 0x07;
        data[2] = 0x10;
        data[3] = 0x01;
        break;
    }
  }
  const std::size_t n = model_data_len(d);
  std::string r = "AT+MDATA";
  // Counts the bytes after this one: 8 header bytes plus n, so a lamp with 5 bytes of model data
  // gives 13.
  r += static_cast<char>(8 + n);                 // 8: bytes after this one
  r += static_cast<char>(d.addr > 255 ? 0xC1 : 0xC0);  // 9: extended address
  // Only the low byte of the sequence is sent, so it wraps after 255.
  r += static_cast<char>(seq_++);                // 10: sequence
  r += '\0';                                     // 11
  r += static_cast<char>(d.addr >> 8);           // 12: address, high byte
  r += static_cast<char>(d.addr & 0xFF);         // 13: address, low byte
  r += '\0';                                     // 14
  r += static_cast<char>(type);                  // 15: report type
  r += static_cast<char>(state);                 // 16: state
  r.append(reinterpret_cast<const char*>(data), n);  // 17...: model data
  send_(r);
}

// Lamps and switches report type 0x60 with their state, curtains report 0x70 and panels 0x50; the
// model data is filled in by send_mdata.
void FastconModule::send_status(const FcDevice& d) {
  switch (d.kind) {
    case FcKind::lamp: send_mdata(d, 0x60, d.state); break;
    case FcKind::switch_: send_mdata(d, 0x60, d.state); break;
    case FcKind::curtain: send_mdata(d, 0x70, 0x00); break;
    case FcKind::panel: send_mdata(d, 0x50, 0x07); break;
  }
}

// The panel must be on the mesh and the key bound by a panel-binding IHG. The devices act first,
// then the host gets AT+SCENE with type 02.
void FastconModule::press(uint16_t panel, uint8_t key) {
  FcDevice* d = on_mesh(panel);
  if (d == nullptr) {
    print_("no device " + addr_text(panel) + " on the mesh");
    return;
  }
  auto it = d->keys.find(key);
  if (it == d->keys.end()) {
    print_("panel " + addr_text(panel) + " key " + std::to_string(key) + " has no scene");
    return;
  }
  // The panel broadcasts its scene over the mesh itself, then the module
  // tells the host.
  run_scene(it->second);
  scene_report(it->second, 0x02);
}

// Only the low three bytes of the id are sent: 0x01000005 goes out as 00 00 05, and the log shows
// 5.
void FastconModule::scene_report(uint32_t scene_id, uint8_t type) {
  // "AT+SCENE" type s2 s1 s0
  std::string r = "AT+SCENE";
  r += static_cast<char>(type);
  r += static_cast<char>((scene_id >> 16) & 0xFF);
  r += static_cast<char>((scene_id >> 8) & 0xFF);
  r += static_cast<char>(scene_id & 0xFF);
  print_("scene " + std::to_string(scene_id & 0xFFFFFF) + " type " + std::to_string(type));
  send_(r);
}

void FastconModule::report(uint16_t addr) {
  if (FcDevice* d = on_mesh(addr)) send_status(*d);
  else print_("no device " + addr_text(addr) + " on the mesh");
}

// Unprompted, sent only when a "pairsucc" control line asks for it.
void FastconModule::pair_success() { send_("AT+PAIRSUCC"); }

// Binds the one-byte action {0x80} to every lamp, including those off the mesh, and replaces any
// action already bound to that scene; running it sets the state to 0x80 and leaves the colour as
// it was.
void FastconModule::learn_scene(uint32_t scene_id) {
  int n = 0;
  for (auto& [a, d] : mesh_) {
    if (d.kind != FcKind::lamp) continue;
    d.scene_actions[scene_id] = {0x80};
    n++;
  }
  print_(std::to_string(n) + " lamps learnt scene " + std::to_string(scene_id));
}

}  // namespace tavo_sim
