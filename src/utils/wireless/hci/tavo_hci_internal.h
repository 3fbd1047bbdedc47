#pragma once
// Between the HCI layer and its ATT server (run-loop thread only).
#include <cstddef>
#include <cstdint>

// Tells the ATT event handler.
void tavo_hci_att_event(int event, uint16_t con_handle, uint16_t value);
// True while the connection is up.
bool tavo_hci_connected(uint16_t con_handle);
// One L2CAP frame on a fixed channel, cut into ACL packets as the controller's
// buffers allow. 0 or -1.
int tavo_hci_l2cap_send(uint16_t con_handle, uint16_t cid, const uint8_t* data, std::size_t len);
