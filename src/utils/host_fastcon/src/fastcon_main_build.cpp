// The module link's builders: each kind of command filled into a zeroed
// message (payload from the packet library, or by hand where the module
// takes a plain AT+CTRL / AT+BYPASS frame) and appended to its ring the
// number of times its row asks. Apart from the rings' service so that the
// command table reads as one list.
#include <cctype>
#include <cstring>
#include <string>

#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"

namespace {

// Chooses which of the four add functions append calls.
enum ring_id { MAIN, SCENE, SCENE_BIND, RETRY };

fastcon_msg_t make(const char* atcmd, uint16_t addr, uint8_t repeat) {
  fastcon_msg_t m{};
  // The command name is truncated to 19 characters. The repeat count is how many writes one ring
  // entry gets before the service releases it.
  snprintf(m.atcmd, sizeof m.atcmd, "%s", atcmd);
  m.addr = addr;
  m.repeat_times = repeat;
  return m;
}

// Each copy is a separate ring entry with its own repeat count, so copies 2 with repeat 1 writes
// two frames. A dropped copy makes the result -1, but the remaining copies are still attempted.
int append(ring_id ring, const fastcon_msg_t& m, int copies) {
  int rc = 0;
  for (int i = 0; i < copies; i++) {
    int r = 0;
    switch (ring) {
      case MAIN: r = fastcon_msg_queue_add(&m); break;
      case SCENE: r = fastcon_scene_msg_queue_add(&m); break;
      case SCENE_BIND: r = fastcon_scene_bind_msg_queue_add(&m); break;
      case RETRY: r = fastcon_retry_msg_queue_add(&m); break;
    }
    if (r != 0) rc = -1;
  }
  return rc;
}

// A payload the packet library refused (no key yet, arguments out of its
// range) is not queued: an empty AT+IHG only costs the module's air time.
int append_built(const char* who, ring_id ring, fastcon_msg_t& m, int len, int copies) {
  // A payload length outside 1 to 50 means the library built nothing usable into m.atdata.
  if (len <= 0 || len > FASTCON_ATDATA_SIZE) {
    FASTCON_LOG_ERR("[%s]payload not built\n\r", who);
    return -1;
  }
  m.atlen = static_cast<uint8_t>(len);
  return append(ring, m, copies);
}

// Selects the library's extended addressing for mesh addresses above 255.
int ext(uint16_t addr) { return addr > 255 ? 1 : 0; }

void set_reqid(fastcon_msg_t& m, const char* reqId) {
  // The request id is truncated to 127 characters. A null one leaves it empty.
  if (reqId != nullptr) snprintf(m.scene_reqId, sizeof m.scene_reqId, "%s", reqId);
}

// One entry on the main ring with address 0, written once.
int simple(const char* atcmd) { return append(MAIN, make(atcmd, 0, 1), 1); }

// The preset colour-mode sequences, by gradient value 1 to 6.
struct steps_t {
  uint8_t n;
  uint8_t s[5];
};
// Row gradient-1 is used, so gradient 1 selects the first row. n is how many of the five step
// bytes are valid.
const steps_t kColorSteps[] = {{5, {0x02, 0x01, 0x04, 0x05, 0x06}}, {3, {0x02, 0x01, 0x03}},
                               {3, {0x01, 0x04, 0x05}},             {3, {0x02, 0x04, 0x06}},
                               {5, {0x82, 0x01, 0x04, 0x05, 0x06}}, {3, {0x02, 0x04, 0x01}}};
const steps_t kTempSteps[] = {{3, {0x10, 0x08, 0x18}}, {2, {0x88, 0x10}}, {2, {0x10, 0x00}},
                              {2, {0x90, 0x00}},       {2, {0x08, 0x00}}, {2, {0x88, 0x00}}};

int color_mode(const char* who, uint16_t addr, const steps_t* table, int gradient, int speed) {
  static const steps_t none{0, {}};
  // A gradient outside 1 to 6 passes zero steps, and whatever length the library then returns
  // decides through append_built whether anything is queued.
  const steps_t& st = gradient >= 1 && gradient <= 6 ? table[gradient - 1] : none;
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  // speed is cut to its low byte, so 300 becomes 44.
  const int len = fastcon_device_color_mode(addr, static_cast<uint8_t>(speed), st.s, st.n, m.atdata,
                                            FASTCON_ATDATA_SIZE);
  // It goes to the scene ring with its 1 s pacing, and is reported through scene_unconfirmed if
  // released with scene_set_flag still 0.
  return append_built(who, SCENE, m, len, 1);
}

}  // namespace

int at_type_msg_add_queue() { return simple("AT+TYPE"); }
int at_pairstart_msg_add_queue() { return simple("AT+PAIRSTART"); }
int at_pairsave_msg_add_queue() { return simple("AT+PAIRSAVE"); }
int at_pairstop_msg_add_queue() { return simple("AT+PAIRSTOP"); }
// The trailing space is needed to match handle_list's "AT+MONITOR " row.
int at_monitor_msg_add_queue() { return simple("AT+MONITOR "); }

int at_setinfo_msg_add_queue(const char* gnetKey) {
  // strnlen stops at 8, so a key with at least eight characters passes this check and only its
  // first eight are used.
  bool hex_key = gnetKey != nullptr && strnlen(gnetKey, 8) == 8;
  for (int i = 0; hex_key && i < 8; i++) hex_key = isxdigit(static_cast<unsigned char>(gnetKey[i])) != 0;
  if (!hex_key) {
    // The module takes the mesh key as four bytes: a key that does not start
    // with 8 hexadecimal digits has none to give it.
    TAVO_LOGW("[FASTCON]Gnet key is not 8 hex digits, AT+SETINFO not queued\n");
    return -1;
  }
  const std::string hex(gnetKey, 8);
  FASTCON_LOG_INFO("[FASTCON][fa_key]%s\n\r", hex.c_str());
  const unsigned long v = strtoul(hex.c_str(), nullptr, 16);
  fastcon_msg_t m = make("AT+SETINFO", 0, 1);
  // The bytes are stored high first. For example, "0a1b2c3d" gives v 0x0a1b2c3d and atdata 0a 1b
  // 2c 3d.
  for (int i = 0; i < 4; i++) m.atdata[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  m.atlen = 4;
  return append(MAIN, m, 1);
}

int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, uint8_t len) {
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  const int n = fastcon_device_control(addr, data, len, m.atdata, FASTCON_ATDATA_SIZE, ext(addr));
  // Two separate ring entries, each written once.
  return append_built(__func__, MAIN, m, n, 2);
}

int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness) {
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  const int n = fastcon_device_backlight_control_v2(addr, brightness, m.atdata, FASTCON_ATDATA_SIZE);
  return append_built(__func__, MAIN, m, n, 2);
}

int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, uint8_t flag) {
  fastcon_msg_t m = make("AT+CTRL", addr, 1);
  // Only the address's low byte is sent, and flag 1 selects 0xFF while anything else selects 0.
  const uint8_t p[] = {0x08, 0x02, static_cast<uint8_t>(addr), 0x00, percent, 0x00,
                       static_cast<uint8_t>(flag == 1 ? 0xFF : 0x00), 0x00, 0x00};
  memcpy(m.atdata, p, sizeof p);
  m.atlen = sizeof p;
  return append(MAIN, m, 2);
}

int at_bypass_msg_add_queue(uint16_t addr) {
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  const uint16_t list[1] = {addr};
  const int n = fastcon_query_all_device_status_v2(list, 1, 0x4F, m.atdata, FASTCON_ATDATA_SIZE);
  const int rc = append_built(__func__, MAIN, m, n, 1);
  // The wait word is armed for 30 ticks even when the payload was refused and nothing was queued.
  tm_100ms.Query_Wait_Time = UTIMER_ARM(30);
  return rc;
}

int at_bypass_list_msg_add_queue(const uint16_t* list, int n) {
  if (list == nullptr || n <= 0) return -1;
  // A single address goes through the library-built query instead of the bitmap frame.
  if (n == 1) return at_bypass_msg_add_queue(list[0]);
  uint16_t base = list[0];
  for (int i = 1; i < n; i++) base = list[i] < base ? list[i] : base;
  // Eight or more addresses use a mask of 0xFF, and fewer use the low n bits.
  const int m_bits = n >= 8 ? 0xFF : (1 << n) - 1;
  fastcon_msg_t m = make("AT+BYPASS", base, 1);
  m.atdata[0] = 0x00;
  m.atdata[1] = 0x40;
  m.atdata[2] = static_cast<uint8_t>(m_bits);
  m.atdata[3] = 0x00;
  m.atdata[4] = static_cast<uint8_t>(base);
  int atlen = 6;
  for (int i = 0; i < n; i++) {
    // Each address sets bit k%8 of byte 5+k/8, where k is its distance from the smallest address.
    // For example, {10,12,11} gives base 10, bits 0, 2 and 1, atdata[5] 0x07 and atlen 6.
    const int k = list[i] - base;
    const int byte = 5 + k / 8;
    // An offset of 360 or more falls past byte 49. Duplicate addresses set the same bit.
    if (byte >= FASTCON_ATDATA_SIZE) {
      // Beyond the frame: that address waits for another query.
      FASTCON_LOG_ERR("[%s]address %d out of the bitmap\n\r", __func__, list[i]);
      continue;
    }
    m.atdata[byte] = static_cast<uint8_t>(m.atdata[byte] | (1u << (k % 8)));
    if (byte + 1 > atlen) atlen = byte + 1;
  }
  m.atlen = static_cast<uint8_t>(atlen);
  const int rc = append(MAIN, m, 1);
  // The wait grows with the mask: n of 3 gives ARM(5+7*3/20)=ARM(6), and eight or more give
  // ARM(43).
  tm_100ms.Query_Wait_Time = UTIMER_ARM(5 + m_bits * 3 / 20);
  return rc;
}

int at_scene_ctrl_msg_add_queue(int sceneId) {
  // The address field keeps only the scene id's low 16 bits. Three entries each write once.
  fastcon_msg_t m = make("AT+IHG", static_cast<uint16_t>(sceneId), 1);
  const int n = fastcon_scene_control(static_cast<uint32_t>(sceneId), m.atdata, FASTCON_ATDATA_SIZE, 0);
  return append_built(__func__, MAIN, m, n, 3);
}

int at_scene_test_ctrl_msg_add_queue(uint32_t sceneid) {
  fastcon_msg_t m = make("AT+CTRL", static_cast<uint16_t>(sceneid), 1);
  // The scene id's low three bytes are sent, high byte first.
  const uint8_t p[] = {0x04, 0x0B, static_cast<uint8_t>(sceneid >> 16), static_cast<uint8_t>(sceneid >> 8),
                       static_cast<uint8_t>(sceneid)};
  memcpy(m.atdata, p, sizeof p);
  m.atlen = sizeof p;
  return append(MAIN, m, 1);
}

namespace {
// The library takes scene id, address and key id in that order, not in panel's argument order.
typedef int (*panel_fn)(uint32_t, uint16_t, uint8_t, uint8_t*, int, int);
int panel(const char* who, panel_fn fn, ring_id ring, uint32_t sceneid, uint8_t keyid, uint16_t addr, uint8_t repeat,
          int copies, const char* reqId, uint8_t bind) {
  // On the bind ring a single entry is repeated three times, so a reply can finish it early
  // through fastcon_queue_head_finish. The other rows instead queue separate copies.
  fastcon_msg_t m = make("AT+IHG", addr, repeat);
  set_reqid(m, reqId);
  m.scene_bind = bind;
  const int n = fn(sceneid, addr, keyid, m.atdata, FASTCON_ATDATA_SIZE, ext(addr));
  return append_built(who, ring, m, n, copies);
}
}  // namespace

int at_cube_reset_msg_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr) {
  // This is the same payload as at_device_msg_bind_queue, but queued as two copies.
  return panel(__func__, fastcon_scene_bind_panel, MAIN, sceneid, keyid, addr, 1, 2, nullptr, 0);
}
int at_device_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr) {
  return panel(__func__, fastcon_scene_bind_panel, MAIN, sceneid, keyid, addr, 1, 1, nullptr, 0);
}
int at_device_msg_unbind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr) {
  return panel(__func__, fastcon_scene_unbind_panel, MAIN, sceneid, keyid, addr, 1, 1, nullptr, 0);
}
int at_scene_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId) {
  return panel(__func__, fastcon_scene_bind_panel, SCENE_BIND, sceneid, keyid, addr, 3, 1, reqId, 1);
}
int at_blswitch_scene_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId) {
  return panel(__func__, fastcon_scene_bind_super_panel, SCENE_BIND, sceneid, keyid, addr, 3, 1, reqId, 1);
}
int at_scene_msg_unbind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId) {
  return panel(__func__, fastcon_scene_unbind_panel, SCENE_BIND, sceneid, keyid, addr, 3, 1, reqId, 0);
}
int at_scene_switch_reset_msg_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr) {
  // This is the bind payload sent twice on the retry ring, whose emptying fires retry_queue_empty.
  return panel(__func__, fastcon_scene_bind_panel, RETRY, sceneid, keyid, addr, 1, 2, nullptr, 0);
}

int at_fastcon_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t* data, uint8_t len) {
  fastcon_msg_t m = make("AT+IHG", roomid, 3);
  // The room id is also stored as the message address. There is one scene-ring entry written three
  // times.
  const int n = fastcon_group_control(roomid, 0xA82A, data, len, m.atdata, FASTCON_ATDATA_SIZE, 0);
  return append_built(__func__, SCENE, m, n, 1);
}

int at_led_color_ctrl_msg_add_queue(uint16_t addr, int gradient, int speed) {
  return color_mode(__func__, addr, kColorSteps, gradient, speed);
}
int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int gradient, int speed) {
  return color_mode(__func__, addr, kTempSteps, gradient, speed);
}

int at_scene_msg_add_queue(uint32_t sceneid, uint16_t addr, const uint8_t* data, uint8_t len, const char* reqId) {
  // This is a scene-ring entry written three times, with reqId kept for the reply once it is
  // confirmed or reported unconfirmed.
  fastcon_msg_t m = make("AT+IHG", addr, 3);
  set_reqid(m, reqId);
  const int n = fastcon_scene_bind_device(sceneid, addr, data, len, m.atdata, FASTCON_ATDATA_SIZE, ext(addr));
  return append_built(__func__, SCENE, m, n, 1);
}

int at_scene_msg_delete_queue(uint32_t sceneid, uint16_t addr) {
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  const int n = fastcon_scene_remove_device(sceneid, addr, m.atdata, FASTCON_ATDATA_SIZE, ext(addr));
  return append_built(__func__, SCENE, m, n, 1);
}

int at_bigscene_msg_add_queue(uint32_t sceneid) {
  fastcon_msg_t m = make("AT+IHG", static_cast<uint16_t>(sceneid), 1);
  // The payload is built by hand rather than by the library. at_ihg_msg_send frames it as length 1
  // then 0xFF, and the leading 0xFF fires bigscene_sent.
  m.atdata[0] = 0xFF;
  m.atlen = 1;
  return append(RETRY, m, 1);
}

int at_roomset_msg_add_queue(uint8_t roomid, uint8_t keyid, uint16_t addr) {
  fastcon_msg_t m = make("AT+CTRL", addr, 1);
  // Only the address's low byte goes into the frame.
  const uint8_t p[] = {0x05, 0x02, static_cast<uint8_t>(addr), 0x80, keyid, roomid};
  memcpy(m.atdata, p, sizeof p);
  m.atlen = sizeof p;
  return append(RETRY, m, 1);
}

int at_other_roomset_msg_add_queue(uint8_t roomid, uint16_t addr) {
  fastcon_msg_t m = make("AT+IHG", addr, 1);
  const int n = fastcon_device_modify_roomId(addr, roomid, m.atdata, FASTCON_ATDATA_SIZE);
  return append_built(__func__, RETRY, m, n, 1);
}

int at_ctrl_reset_msg_add_queue(uint16_t addr) {
  fastcon_msg_t m = make("AT+CTRL", addr, 1);
  const uint8_t p[] = {0x04, 0x02, static_cast<uint8_t>(addr), 0x90};
  memcpy(m.atdata, p, sizeof p);
  m.atlen = sizeof p;
  // Two entries on the retry ring, each written once.
  return append(RETRY, m, 2);
}
