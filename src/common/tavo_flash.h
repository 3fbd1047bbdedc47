#pragma once
// The MAC file at start: the host id is made once from the Wi-Fi MAC and kept
// in "MACFile.config"; without it the host cannot identify itself, so start
// keeps checking (and finally reboots the board) until it is there.

// 0 when "MACFile.config" holds a 16-character host id (made now if missing
// or damaged), -1 otherwise.
int tavo_mac_file_verify();
// Checks the MAC file until it is good (every 3 s; the pause after every
// fifth consecutive failure is followed by "reboot"), then checks the
// parameter file. The pauses go through tavo_sleep() of the board layer.
int tavo_flash_init();
