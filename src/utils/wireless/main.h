#pragma once
// The Bluetooth start-up unit: the H4 serial port ("/dev/ttyS7", 1,500,000
// baud, hardware flow control), the HCI transport and its run loop on the
// Bluetooth thread, the controller's start-up events (static address, local
// name and version), the key store path and the orderly power-off.

// The body of the Bluetooth thread: opens the port, brings the HCI layer up,
// runs btstack_main and then the run loop until shutdown.
void* tavo_combo_thread(void* arg);
// Asks the run loop to power the controller off and end (SIGINT, tests).
void tavo_combo_shutdown();
