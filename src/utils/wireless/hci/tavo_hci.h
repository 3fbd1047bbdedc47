#pragma once
// Our small LE peripheral host over an HCI H4 UART: HCI commands and events,
// the ATT and SMP fixed channels of L2CAP, an ATT server over a static
// database, advertising, and a run loop with timers. It offers exactly what
// the provisioning link needs and nothing of BR/EDR, bonding or central
// roles: a phone that asks to pair is told "pairing not supported" and stays
// connected.
//
// Everything runs on the thread that calls tavo_hci_run_loop: callbacks,
// timers and the ATT server. Other threads only post (tavo_hci_post).
#include <cstddef>
#include <cstdint>

// H4 packet indicators.
#define HCI_H4_COMMAND 0x01
#define HCI_H4_ACL 0x02
#define HCI_H4_EVENT 0x04
#define ATT_DEFAULT_MTU 23
// The MTU our ATT server offers: a 120-character notification fits whole.
#define TAVO_ATT_SERVER_MTU 247

// Attribute flags of the compiled database (version byte 1). Each entry:
// size (2, LE, whole entry), flags (2), handle (2), type (2, or 16 with
// TAVO_ATT_UUID128), value; an entry of size 0 ends it.
#define TAVO_ATT_READ 0x0002
#define TAVO_ATT_WRITE_WITHOUT_RESPONSE 0x0004
#define TAVO_ATT_WRITE 0x0008
#define TAVO_ATT_NOTIFY 0x0010
#define TAVO_ATT_DYNAMIC 0x0100
#define TAVO_ATT_UUID128 0x0200

// Host states told to the state handler.
#define TAVO_HCI_STATE_OFF 0
#define TAVO_HCI_STATE_WORKING 2
// ATT events told to the ATT event handler (value: the MTU for the exchange).
#define TAVO_ATT_EVENT_CONNECTED 1
#define TAVO_ATT_EVENT_DISCONNECTED 2
#define TAVO_ATT_EVENT_MTU_EXCHANGE_COMPLETE 3

// Raw HCI events as they arrive (event code, length, parameters).
typedef void (*tavo_hci_event_cb)(const uint8_t* event, std::size_t len);
typedef void (*tavo_hci_state_cb)(int state);
typedef void (*tavo_att_event_cb)(int event, uint16_t con_handle, uint16_t value);
// ATT server callbacks on the database's dynamic handles. read: copies at
// most `size` bytes from `offset` into buffer (null buffer: the length) and
// returns the count. write: returns 0 (success) or an ATT error code.
typedef uint16_t (*tavo_att_read_cb)(uint16_t con_handle, uint16_t handle, uint16_t offset, uint8_t* buffer,
                                     uint16_t size);
typedef int (*tavo_att_write_cb)(uint16_t con_handle, uint16_t handle, uint16_t mode, uint16_t offset,
                                 const uint8_t* buffer, uint16_t size);
typedef void (*tavo_hci_timer_cb)(void* arg);

// Opens the H4 port (a board path). 0 or -1.
int tavo_hci_open(const char* path, int baud, bool flow_control);
// Uses a descriptor already open (tests: one end of a socket pair).
int tavo_hci_open_fd(int fd);
void tavo_hci_close();
void tavo_hci_event_handler_add(tavo_hci_event_cb cb);
void tavo_hci_state_handler_add(tavo_hci_state_cb cb);
// Queues one HCI command (opcode, parameters); commands leave as the
// controller grants command credits. 0 or -1.
int tavo_hci_command(uint16_t opcode, const uint8_t* params, std::size_t len);
// Start-up: reset, event masks, the vendor static-address read, local name,
// version, address and buffer size; WORKING once all completed.
int tavo_hci_power_on();
int tavo_hci_power_off();
// Display order (most significant byte first). Kept over a reset.
int tavo_hci_random_address_set(const uint8_t addr[6]);
// The controller's public address, display order (zero when it has none).
int tavo_hci_local_address(uint8_t addr[6]);

// Advertising: interval in 0.625 ms units, type 0 (connectable undirected),
// channel map, filter policy; own address type random.
int tavo_hci_adv_params_set(uint16_t interval_min, uint16_t interval_max, uint8_t type, uint8_t channel_map,
                            uint8_t filter_policy);
int tavo_hci_adv_data_set(const uint8_t* data, std::size_t len);
int tavo_hci_scan_response_set(const uint8_t* data, std::size_t len);
int tavo_hci_adv_enable(bool enable);

// The ATT server over a compiled static database (version byte 1). The
// database must outlive the server.
int tavo_att_server_init(const uint8_t* db, tavo_att_read_cb read_cb, tavo_att_write_cb write_cb);
void tavo_att_event_handler_set(tavo_att_event_cb cb);
// The MTU agreed on the connection (ATT_DEFAULT_MTU before an exchange).
uint16_t tavo_att_mtu(uint16_t con_handle);
// A notification of a characteristic value, cut to the MTU. 0, or -1 when
// not connected or the client has not enabled notifications.
int tavo_att_notify(uint16_t con_handle, uint16_t value_handle, const uint8_t* data, std::size_t len);
// One ATT PDU from the client: the response (if any) written to rsp.
// Returns its length (0: none). rsp_size must be at least the MTU.
std::size_t tavo_att_handle_pdu(uint16_t con_handle, const uint8_t* pdu, std::size_t len, uint8_t* rsp,
                                std::size_t rsp_size);
// The connection ended or started: MTU back to the default, notifications off.
void tavo_att_connection_reset(uint16_t con_handle);

// Feeds bytes from the controller (the run loop does; fuzzing and tests too).
void tavo_hci_feed(const uint8_t* data, std::size_t len);

// Run loop: timers (one shot; re-arm from the callback), posting work from
// other threads, and the loop itself until tavo_hci_run_loop_stop.
int tavo_hci_timer_add(uint32_t ms, tavo_hci_timer_cb cb, void* arg);
int tavo_hci_post(tavo_hci_timer_cb cb, void* arg);
int tavo_hci_run_loop();
void tavo_hci_run_loop_stop();
// Tests: everything back to the start (port closed, handlers and timers gone).
void tavo_hci_reset();
