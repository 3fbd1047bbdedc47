#pragma once
// The data side of the Bluetooth provisioning link, as the link drives it:
// the phone's writes go in through tavo_ble_rx_data_insert and are taken one
// a second by the receive thread; replies queued by tavo_bt_data_send leave
// one per send-timer tick through tavo_bt_send_next. The rest of the unit's
// interface is in tavo_combo.h.
#include <cstddef>
#include <string>

// A write of the phone (the bytes as written) joins the receive list.
int tavo_ble_rx_data_insert(const void* data, std::size_t size);
// One pass of the receive thread: takes the oldest write, if any, and hands a
// complete JSON text on. 1 when a write was taken, else 0.
int tavo_ble_rx_data_step();
// Starts the receive thread "ble_rx_data_handle". 0 or -1.
int tavo_ble_rx_thread_start();
// The oldest reply waiting to be notified, taken off the send list: 1, or 0
// when none waits.
int tavo_bt_send_next(std::string* out);
// Tests: ends the receive thread and empties the lists and the reassembly.
void tavo_combo_data_reset();
