// The shared state of the Bluetooth provisioning link (comboIfo): its status
// words, the connection handle and MTU, the BLE address and the Wi-Fi
// credentials being provisioned. Apart from the link itself so that the Wi-Fi
// control and the pairing rows can move the state without the controller.
//
// The words are written by several threads (the pairing rows, the Wi-Fi
// control, the Bluetooth thread) and read by the 1 s status timer, which acts
// on the value it reads: each is read and written whole, atomically, and no
// lock is held across them. The texts are written once per pairing by the
// request thread before the join starts.
#include <cstdio>
#include <cstring>

#include "common/tavo_log.h"
#include "tavo_info.h"
#include "utils/wireless/tavo_combo.h"

comboInfo_t comboIfo;

namespace {

template <typename T>
T load(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

template <typename T>
void store(T& word, T value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

const char* bt_status_name(bt_status_t status) {
  switch (status) {
    case BT_DISABLE: return "BT_DISABLE";
    case BT_TOIDLE: return "BT_TOIDLE";
    case BT_IDLE: return "BT_IDLE";
    case BT_TOADV: return "BT_TOADV";
    case BT_ADV: return "BT_ADV";
    case BT_CONNECTED: return "BT_CONNECTED";
    case BT_DISCONNECT: return "BT_DISCONNECT";
    case BT_TOTEST: return "BT_TOTEST";
  }
  return "BT_UNKNOWN";
}

void copy_cut(char* dst, std::size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

}  // namespace

int tavo_bt_status_set(bt_status_t status) {
  TAVO_LOGI("----------------bluetooth change to %s\n", bt_status_name(status));
  store(comboIfo.bt_status, status);
  if (status != BT_CONNECTED) store(comboIfo.bt_connect_handle, static_cast<uint16_t>(0));
  return 0;
}

bt_status_t tavo_bt_status_get() { return load(comboIfo.bt_status); }
void tavo_bt_conHandle_set(uint16_t handle) { store(comboIfo.bt_connect_handle, handle); }
uint16_t tavo_bt_conHandle_get() { return load(comboIfo.bt_connect_handle); }
void tavo_bt_mtu_set(int mtu) { store(comboIfo.mtu, mtu); }
int tavo_bt_mtu_get() { return load(comboIfo.mtu); }
const char* tavo_bt_mac_get() { return comboIfo.bleMacStr; }

wifi_status_t tavo_wifi_status_get() { return load(comboIfo.wifi_status); }
void tavo_wifi_status_set(wifi_status_t status) { store(comboIfo.wifi_status, status); }

int tavo_wifi_ssid_set(const char* ssid) {
  copy_cut(comboIfo.ssid, sizeof comboIfo.ssid, ssid);
  return 0;
}

int tavo_wifi_psw_set(const char* psw) {
  copy_cut(comboIfo.password, sizeof comboIfo.password, psw);
  return 0;
}

int tavo_bt_addr_set_by_hostMac() {
  const uint8_t* mac = product_get_host_mac();
  if (mac == nullptr) return -1;
  std::memcpy(comboIfo.bleMac, mac, sizeof comboIfo.bleMac);
  std::snprintf(comboIfo.bleMacStr, sizeof comboIfo.bleMacStr, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  TAVO_LOGI("blutooth mac is %s\n", comboIfo.bleMacStr);
  return 0;
}
