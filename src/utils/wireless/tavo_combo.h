#pragma once
// The Bluetooth LE provisioning link: while the host is pairing it advertises
// so the phone app can connect, learn the host's identity and send the home's
// keys and Wi-Fi credentials. Writes from the phone are reassembled and go to
// the request queue like every other way in (socket type BLE); replies come
// back through the socket writer for BLE (tavo_bt_data_send) and leave as
// notifications. It never calls a request handler.
//
// Other units move the state only by requests ("TO" values) that the 1 s
// status timer on the Bluetooth thread carries out.
#include <cstdint>

#define TAVO_BT_UART_PATH "/dev/ttyS7"
#define TAVO_BT_UART_BAUD 1500000
#define TAVO_BT_SEND_WHOLE_MAX 120  // longer replies go in fragments
#define TAVO_BT_FRAGMENT_SIZE 50
#define TAVO_BT_REASSEMBLED_MAX 512  // a reassembled request of this size or more is dropped

// The Wi-Fi station state, kept here in comboIfo and moved by the Wi-Fi
// control (src/tavo_wifi_manager.h).
typedef enum {
  WIFI_DISABLE = 0,
  WIFI_IDLE = 1,
  WIFI_CONNECTTING = 2,
  WIFI_DISCONNET = 3,
  WIFI_RECONNET = 4,
  WIFI_SUCCESS = 5,
  WIFI_FAILED = 6,
} wifi_status_t;

typedef enum {
  BT_DISABLE = 0,
  BT_TOIDLE = 1,
  BT_IDLE = 2,
  BT_TOADV = 3,
  BT_ADV = 4,
  BT_CONNECTED = 5,
  BT_DISCONNECT = 6,
  BT_TOTEST = 7,
} bt_status_t;

typedef struct {
  uint8_t bleMac[6];  // from the host MAC
  char bleMacStr[13];  // "%02x" x 6
  char ssid[33];
  char password[65];
  int mtu;  // usable ATT payload
  wifi_status_t wifi_status;
  bt_status_t bt_status;
  uint16_t bt_connect_handle;  // 0 when not connected
} comboInfo_t;
// Plain shared words written by several threads; the status timer acts on
// the value it reads.
extern comboInfo_t comboIfo;

// One fragment of a long message.
typedef struct {
  int pins;  // fragments in all
  int pin;   // this one's 1-based index
  int len;   // text length + 1
  char* data;  // owned copy
} CP_pack_node_t;

// Starts the Bluetooth thread, and fills what the lower units call upwards
// through: the socket writer for BLE replies (tavo_bt_data_send) and the host
// state's pairing observer (pairing opens: BT_TOADV). 0, or the creation
// error after "create tavo_combo_thread thread failed!!!".
int tavo_combo_server();
// Tests: waits until the Bluetooth thread has ended (without a controller on
// its port it ends by itself).
void tavo_combo_join();
// The stack's set-up on the Bluetooth thread (lists, ATT server, receive
// thread, timers, address, power on).
int btstack_main(int argc, const char** argv);

// "----------------bluetooth change to %s"; any status but BT_CONNECTED
// clears the connection handle.
int tavo_bt_status_set(bt_status_t status);
bt_status_t tavo_bt_status_get();
void tavo_bt_conHandle_set(uint16_t handle);
uint16_t tavo_bt_conHandle_get();
void tavo_bt_mtu_set(int mtu);
int tavo_bt_mtu_get();
const char* tavo_bt_mac_get();
// The Wi-Fi station state in comboIfo, read and written whole.
wifi_status_t tavo_wifi_status_get();
void tavo_wifi_status_set(wifi_status_t status);
int tavo_wifi_ssid_set(const char* ssid);
int tavo_wifi_psw_set(const char* psw);
// Queues a reply for the phone, in fragments when longer than 120
// characters (not at all with an MTU of 50 or less). 0 or -1.
int tavo_bt_data_send(const char* text, int length);
int tavo_bt_addr_set(const uint8_t addr[6]);
int tavo_bt_addr_set_by_hostMac();
int tavo_bt_advertise_on(bool is_normal);
int tavo_bt_advertise_off();

// The receive side, on its own thread "ble_rx_data_handle".
void* ble_rx_data_handle(void* arg);
int ble_rx_data_sort(const char* text);
int ble_rx_data_CP_handle(const char* text);
int tavo_ble_data_enqueue(const char* text, int size);
