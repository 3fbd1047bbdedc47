#pragma once
// Our small LE peripheral host over an HCI H4 UART: HCI commands and events,
// the ATT fixed channel of L2CAP, an ATT server over a static database,
// advertising, and a run loop with timers. It offers exactly what the
// provisioning link needs and nothing of BR/EDR, pairing or central roles.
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

// Raw HCI events as they arrive (event code, parameters).
typedef void (*tavo_hci_event_cb)(const uint8_t* event, std::size_t len);
// ATT server callbacks on the database's dynamic handles. read: copies at
// most `size` bytes from `offset` into buffer (null buffer: the length) and
// returns the count. write: returns 0 (success) or an ATT error code.
typedef uint16_t (*tavo_att_read_cb)(uint16_t con_handle, uint16_t handle, uint16_t offset, uint8_t* buffer,
                                     uint16_t size);
typedef int (*tavo_att_write_cb)(uint16_t con_handle, uint16_t handle, uint16_t mode, uint16_t offset,
                                 const uint8_t* buffer, uint16_t size);
typedef void (*tavo_hci_timer_cb)(void* arg);

// Opens the H4 port and resets the controller. 0 or -1.
int tavo_hci_open(const char* path, int baud, bool flow_control);
void tavo_hci_close();
void tavo_hci_event_handler_add(tavo_hci_event_cb cb);
// Sends one HCI command (opcode, parameters). 0 or -1.
int tavo_hci_command(uint16_t opcode, const uint8_t* params, std::size_t len);
int tavo_hci_power_on();
int tavo_hci_power_off();
int tavo_hci_random_address_set(const uint8_t addr[6]);
int tavo_hci_local_address(uint8_t addr[6]);

// Advertising: interval in 0.625 ms units, type 0 (connectable undirected),
// channel map, filter policy.
int tavo_hci_adv_params_set(uint16_t interval_min, uint16_t interval_max, uint8_t type, uint8_t channel_map,
                            uint8_t filter_policy);
int tavo_hci_adv_data_set(const uint8_t* data, std::size_t len);
int tavo_hci_scan_response_set(const uint8_t* data, std::size_t len);
int tavo_hci_adv_enable(bool enable);

// The ATT server over a compiled static database (version byte 1).
int tavo_att_server_init(const uint8_t* db, tavo_att_read_cb read_cb, tavo_att_write_cb write_cb);
// The MTU agreed on the connection (ATT_DEFAULT_MTU before an exchange).
uint16_t tavo_att_mtu(uint16_t con_handle);
// A notification of a characteristic value. 0 or -1.
int tavo_att_notify(uint16_t con_handle, uint16_t value_handle, const uint8_t* data, std::size_t len);

// Run loop: timers (one shot; re-arm from the callback), posting work from
// other threads, and the loop itself until tavo_hci_run_loop_stop.
int tavo_hci_timer_add(uint32_t ms, tavo_hci_timer_cb cb, void* arg);
int tavo_hci_post(tavo_hci_timer_cb cb, void* arg);
int tavo_hci_run_loop();
void tavo_hci_run_loop_stop();
