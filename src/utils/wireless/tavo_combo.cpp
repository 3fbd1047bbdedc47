// The Bluetooth side of the provisioning link: the GATT database the phone
// app knows, advertising while the host pairs, the phone's writes into the
// receive list, replies out as notifications, and the 1 s status and 500 ms
// send timers, all on the Bluetooth thread's run loop.
//
// Threads: everything here but tavo_combo_server runs on the Bluetooth thread
// ("tavo_combo_thread"); other threads only move the status word (the
// "TO" requests the status timer carries out) and queue replies.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_thread.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "utils/wireless/hci/tavo_hci.h"
#include "utils/wireless/main.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/wireless/tavo_combo_data.h"

namespace {

constexpr uint16_t kHandleWrite = 9;    // FD03 value: phone -> host
constexpr uint16_t kHandleNotify = 11;  // FD04 value: host -> phone
constexpr uint16_t kHandleCccd = 12;
constexpr uint16_t kHandleHid = 16;  // FD06 value: the host's hid
constexpr uint32_t kStatusPeriodMs = 1000;
constexpr uint32_t kSendPeriodMs = 500;
constexpr uint16_t kAdvInterval = 48;  // 30 ms in 0.625 ms units
// The phone app finds the host by this manufacturer field; the MAC follows.
constexpr uint8_t kAdvHead[11] = {0x02, 0x01, 0x06, 0x12, 0xFF, 0x23, 0x0D, 0x00, 0x00, 0x01, 0x10};
constexpr std::size_t kAdvMacAt = 11;
constexpr std::size_t kAdvLen = 22;
constexpr char kNameNormal[] = "QX-Vorlane_70503_10_8c37_F5";
constexpr char kNameTest[] = "QX-Vorlane_70503_10_8c37_TS";
constexpr std::size_t kNameMacAt = 20;  // four hex digits of the MAC's last two bytes
// Any fixed hash of the (fixed) database.
constexpr uint8_t kDbHash[16] = {0x5a, 0x1c, 0x3e, 0x07, 0x9b, 0x42, 0xd1, 0x66,
                                 0x28, 0xf0, 0x8d, 0x13, 0xa4, 0x7e, 0xc5, 0x39};

std::atomic<bool> g_ready{false};
std::atomic<bool> g_shutdown{false};
// The phone's link as the controller reports it, and whether it enabled
// notifications: the status word is also a request word other threads
// write (BT_TOIDLE while the phone is still connected), so sending goes by
// these, which only the run loop writes.
uint16_t g_link = 0;
bool g_link_notify = false;
bool g_have_static = false;
uint8_t g_static[6];
uint8_t g_own[6];
std::vector<uint8_t> g_db;
tavo_thread_group g_threads;

// ---- the database ----------------------------------------------------------------

void db_add(uint16_t flags, uint16_t handle, const std::vector<uint8_t>& type, const std::vector<uint8_t>& value) {
  const std::size_t size = 6 + type.size() + value.size();
  if (type.size() == 16) flags |= TAVO_ATT_UUID128;
  for (uint16_t x : {static_cast<uint16_t>(size), flags, handle}) {
    g_db.push_back(static_cast<uint8_t>(x));
    g_db.push_back(static_cast<uint8_t>(x >> 8));
  }
  g_db.insert(g_db.end(), type.begin(), type.end());
  g_db.insert(g_db.end(), value.begin(), value.end());
}

std::vector<uint8_t> u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Characteristic declaration: properties, value handle, value type.
std::vector<uint8_t> decl(uint8_t props, uint16_t value_handle, uint16_t type) {
  return {props, static_cast<uint8_t>(value_handle), static_cast<uint8_t>(value_handle >> 8),
          static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
}

void db_build() {
  if (!g_db.empty()) return;
  // 0000FD06-173C-93D2-488E-FE144D2E12A2, little-endian.
  const std::vector<uint8_t> service = {0xA2, 0x12, 0x2E, 0x4D, 0x14, 0xFE, 0x8E, 0x48,
                                        0xD2, 0x93, 0x3C, 0x17, 0x06, 0xFD, 0x00, 0x00};
  const uint16_t R = TAVO_ATT_READ;
  const uint16_t D = TAVO_ATT_DYNAMIC;
  g_db.push_back(1);
  db_add(R, 1, u16(0x2800), u16(0x1800));
  db_add(R, 2, u16(0x2803), decl(0x02, 3, 0x2A00));
  db_add(R, 3, u16(0x2A00), {'T', 'a', 'v', 'o'});
  db_add(R, 4, u16(0x2800), u16(0x1801));
  db_add(R, 5, u16(0x2803), decl(0x02, 6, 0x2B2A));
  db_add(R, 6, u16(0x2B2A), std::vector<uint8_t>(kDbHash, kDbHash + 16));
  db_add(R, 7, u16(0x2800), service);
  db_add(R, 8, u16(0x2803), decl(0x08, 9, 0xFD03));
  db_add(TAVO_ATT_WRITE | D, 9, u16(0xFD03), {});
  db_add(R, 10, u16(0x2803), decl(0x10, 11, 0xFD04));
  db_add(TAVO_ATT_NOTIFY | D, 11, u16(0xFD04), {});
  db_add(R | TAVO_ATT_WRITE | TAVO_ATT_WRITE_WITHOUT_RESPONSE | D, 12, u16(0x2902), {});
  db_add(R, 13, u16(0x2803), decl(0x02, 14, 0xFD05));
  db_add(R | D, 14, u16(0xFD05), {});
  db_add(R, 15, u16(0x2803), decl(0x02, 16, 0xFD06));
  db_add(R | D, 16, u16(0xFD06), {});
  g_db.push_back(0);
  g_db.push_back(0);
}

std::string addr_text(const uint8_t a[6], char sep) {
  char s[18];
  std::snprintf(s, sizeof s, "%02X%c%02X%c%02X%c%02X%c%02X%c%02X", a[0], sep, a[1], sep, a[2], sep, a[3], sep, a[4],
                sep, a[5]);
  return s;
}

bool all_zero(const uint8_t* a) {
  for (int i = 0; i < 6; ++i)
    if (a[i] != 0) return false;
  return true;
}

// ---- ATT callbacks ----------------------------------------------------------------

uint16_t att_read(uint16_t, uint16_t handle, uint16_t offset, uint8_t* buffer, uint16_t size) {
  if (handle != kHandleHid) return 0;
  const char* hid = product_get_hid();
  const std::size_t len = hid != nullptr ? std::strlen(hid) : 0;
  if (buffer == nullptr) return static_cast<uint16_t>(len);
  TAVO_LOGI("===========read 0xFD06==========\n");
  TAVO_LOGI("hid : %s\n", hid != nullptr ? hid : "");
  if (offset >= len) return 0;
  std::size_t n = len - offset;
  if (n > size) n = size;
  std::memcpy(buffer, hid + offset, n);
  return static_cast<uint16_t>(n);
}

int att_write(uint16_t con, uint16_t handle, uint16_t mode, uint16_t offset, const uint8_t* buffer, uint16_t size) {
  if (handle == kHandleWrite) {
    std::string text(reinterpret_cast<const char*>(buffer), size);
    TAVO_LOGI("Write: transaction mode %u, offset %u, data (%u bytes): %s\n", mode, offset, size, text.c_str());
    tavo_ble_rx_data_insert(buffer, size);
    tavo_bt_mtu_set(tavo_att_mtu(con) - 3);
  } else if (handle == kHandleCccd) {
    g_link_notify = size >= 2 && (buffer[0] | buffer[1] << 8) == 1;
    if (g_link_notify) {
      tavo_bt_status_set(BT_CONNECTED);
      tavo_bt_conHandle_set(con);
      TAVO_LOGI("con_handle is %d\n", con);
      tavo_bt_mtu_set(tavo_att_mtu(con) - 3);
    }
  }
  return 0;
}

void att_event(int event, uint16_t con, uint16_t value) {
  switch (event) {
    case TAVO_ATT_EVENT_CONNECTED:
      TAVO_LOGI("ATT_EVENT_CONNECTED\n");
      break;
    case TAVO_ATT_EVENT_MTU_EXCHANGE_COMPLETE:
      tavo_bt_mtu_set(value - 3);
      TAVO_LOGI("ATT_EVENT_MTU_EXCHANGE_COMPLETE :%d\n", value);
      break;
    case TAVO_ATT_EVENT_DISCONNECTED:
      (void)con;
      break;
    default:
      break;
  }
}

// ---- HCI events --------------------------------------------------------------------

void hci_event(const uint8_t* ev, std::size_t len) {
  if (ev[0] == 0x0E && len >= 6) {
    const uint16_t opcode = static_cast<uint16_t>(ev[3] | ev[4] << 8);
    const uint8_t status = ev[5];
    if (opcode == 0xFC09 && status == 0 && len >= 13) {
      TAVO_LOGI("%s.%u: Zephyr read static address available\n", __FILE__, __LINE__);
      for (int i = 0; i < 6; ++i) g_static[i] = ev[12 - i];
      g_have_static = true;
    } else if (opcode == 0x0C14 && status == 0) {
      std::string name(reinterpret_cast<const char*>(ev + 6), len - 6);
      TAVO_LOGI("Local name: %s\n", name.c_str());
    } else if (opcode == 0x1001 && status == 0 && len >= 14) {
      TAVO_LOGI("Local version information:\n");
      TAVO_LOGI("- HCI Version    0x%04x\n", ev[6]);
      TAVO_LOGI("- HCI Revision   0x%04x\n", ev[7] | ev[8] << 8);
      TAVO_LOGI("- LMP Version    0x%04x\n", ev[9]);
      TAVO_LOGI("- LMP Subversion 0x%04x\n", ev[12] | ev[13] << 8);
      TAVO_LOGI("- Manufacturer 0x%04x\n", ev[10] | ev[11] << 8);
    }
  } else if (ev[0] == 0x3E && len >= 21 && (ev[2] == 0x01 || ev[2] == 0x0A) && ev[3] == 0) {
    const uint16_t con = static_cast<uint16_t>((ev[4] | ev[5] << 8) & 0x0FFF);
    g_link = con;
    g_link_notify = false;
    tavo_bt_status_set(BT_CONNECTED);
    tavo_bt_conHandle_set(con);
    tavo_bt_mtu_set(tavo_att_mtu(con) - 3);
    TAVO_LOGI("hci connect by %d handler\n", con);
    TAVO_LOGI("Getting mtu is %d\n", tavo_bt_mtu_get());
  } else if (ev[0] == 0x05 && len >= 6 && ev[2] == 0 && ((ev[3] | ev[4] << 8) & 0x0FFF) == g_link) {
    g_link = 0;
    g_link_notify = false;
    tavo_bt_status_set(BT_DISCONNECT);
  }
}

void combo_init() {
  uint8_t local[6];
  tavo_hci_local_address(local);
  TAVO_LOGI("local address %02x%02x%02x%02x%02x%02x\n", local[0], local[1], local[2], local[3], local[4], local[5]);
  tavo_bt_addr_set_by_hostMac();
  g_ready.store(true);
}

void hci_state(int state) {
  if (state == TAVO_HCI_STATE_WORKING) {
    // Our own address is the random one from the host MAC; a controller
    // without a public address advertises with it.
    uint8_t local[6];
    tavo_hci_local_address(local);
    const uint8_t* shown = all_zero(local) ? g_own : local;
    TAVO_LOGI("BTstack up and running on %s.\n", addr_text(shown, ':').c_str());
    // No bonding is kept, so the key store is only named.
    TAVO_LOGI("TLV path: %s\n", ("/tmp/btstack_" + addr_text(shown, '-') + ".tlv").c_str());
    combo_init();
  } else if (state == TAVO_HCI_STATE_OFF) {
    g_ready.store(false);
    if (g_shutdown.load()) {
      TAVO_LOGI("%s.%u: Good bye, see you.\n", __FILE__, __LINE__);
      tavo_hci_run_loop_stop();
    }
  }
}

// ---- timers ------------------------------------------------------------------------

void status_timer(void*) {
  if (!g_ready.load()) {
    TAVO_LOGI("bluetooth isn't ready!!!!!!\n");
  } else {
    switch (tavo_bt_status_get()) {
      case BT_TOADV: tavo_bt_advertise_on(true); break;
      case BT_TOTEST: tavo_bt_advertise_on(false); break;
      case BT_TOIDLE: tavo_bt_advertise_off(); break;
      default: break;
    }
  }
  tavo_hci_timer_add(kStatusPeriodMs, status_timer, nullptr);
}

int notify(const std::string& text) {
  const uint16_t con = g_link;
  if (con == 0 || !g_link_notify) {
    TAVO_LOGW("bluetooth is disconnect now!\n");
    return -1;
  }
  TAVO_LOGI("sending...\n");
  const int ret = tavo_att_notify(con, kHandleNotify, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  TAVO_LOGI("ret is %d\n", ret);
  return ret;
}

void send_timer(void*) {
  std::string text;
  if (tavo_bt_send_next(&text) == 1) notify(text);
  tavo_hci_timer_add(kSendPeriodMs, send_timer, nullptr);
}

int ble_socket_write(const char* data, int size, const dev_socket_t*, const char*) {
  return tavo_bt_data_send(data, size);
}

void power_off(void*) {
  if (tavo_hci_power_off() != 0) {
    tavo_hci_run_loop_stop();
    return;
  }
  // A controller that never answers does not keep the process.
  tavo_hci_timer_add(1000, [](void*) { tavo_hci_run_loop_stop(); }, nullptr);
}

}  // namespace

// ---- advertising --------------------------------------------------------------------

int tavo_bt_advertise_on(bool is_normal) {
  tavo_hci_adv_params_set(kAdvInterval, kAdvInterval, 0x00, 0x07, 0x00);
  if (all_zero(comboIfo.bleMac)) {
    // The status timer asks again in a second.
    TAVO_LOGW("hostMac is empty,retry!\n");
    tavo_bt_addr_set_by_hostMac();
    if (all_zero(comboIfo.bleMac)) return -1;
  }
  uint8_t adv[kAdvLen] = {0};
  std::memcpy(adv, kAdvHead, sizeof kAdvHead);
  std::memcpy(adv + kAdvMacAt, comboIfo.bleMac, 6);
  uint8_t scan[29] = {0x1C, 0x09};
  std::memcpy(scan + 2, is_normal ? kNameNormal : kNameTest, 27);
  std::memcpy(scan + 2 + kNameMacAt, comboIfo.bleMacStr + 8, 4);
  tavo_hci_adv_data_set(adv, sizeof adv);
  tavo_hci_scan_response_set(scan, sizeof scan);
  tavo_hci_adv_enable(true);
  tavo_bt_status_set(BT_ADV);
  return 0;
}

int tavo_bt_advertise_off() {
  tavo_hci_adv_enable(false);
  // Pairing may end while the phone is still connected and replies (the
  // join's "bleinfo") are on their way: the link stays until it leaves.
  if (g_link != 0) {
    tavo_bt_status_set(BT_CONNECTED);
    tavo_bt_conHandle_set(g_link);
    return 0;
  }
  tavo_bt_status_set(BT_IDLE);
  return 0;
}

int tavo_bt_addr_set(const uint8_t addr[6]) {
  std::memcpy(g_own, addr, 6);
  TAVO_LOGI("change to %s\n", addr_text(addr, ':').c_str());
  return tavo_hci_random_address_set(addr);
}

// ---- start ----------------------------------------------------------------------------

int btstack_main(int, const char**) {
  tavo_log_level_set(TAVO_LOG_INFO);
  db_build();
  tavo_att_server_init(g_db.data(), att_read, att_write);
  tavo_att_event_handler_set(att_event);
  tavo_hci_event_handler_add(hci_event);
  tavo_hci_state_handler_add(hci_state);
  tavo_ble_rx_thread_start();
  tavo_hci_timer_add(kSendPeriodMs, send_timer, nullptr);
  tavo_hci_timer_add(kStatusPeriodMs, status_timer, nullptr);
  tavo_bt_addr_set_by_hostMac();
  // A static random address has its two top bits set.
  uint8_t addr[6];
  std::memcpy(addr, comboIfo.bleMac, 6);
  addr[0] |= 0xC0;
  tavo_bt_addr_set(addr);
  return tavo_hci_power_on();
}

void* tavo_combo_thread(void*) {
  TAVO_LOGI("H4 device: %s\n", TAVO_BT_UART_PATH);
  if (tavo_hci_open(TAVO_BT_UART_PATH, TAVO_BT_UART_BAUD, true) != 0) {
    TAVO_LOGW("bluetooth H4 port %s cannot be opened\n", TAVO_BT_UART_PATH);
    return nullptr;
  }
  btstack_main(0, nullptr);
  tavo_hci_run_loop();
  tavo_hci_close();
  return nullptr;
}

void tavo_combo_shutdown() {
  g_shutdown.store(true);
  tavo_hci_post(power_off, nullptr);
}

void tavo_combo_join() { g_threads.join(std::chrono::seconds(10)); }

int tavo_combo_server() {
  socket_connect_writer_set(SOCKET_CONNECT_TYPE_BLE, ble_socket_write);
  if (!g_threads.claim()) return 0;
  if (g_threads.start(tavo_combo_thread, "tavo_combo_thread") != 0) {
    TAVO_LOGW("create tavo_combo_thread thread failed!!!\n");
    g_threads.reset();
    return -1;
  }
  return 0;
}
