#pragma once
// Stored files of the host: the MAC file that holds the host id, made once
// from the Wi-Fi MAC and kept in "MACFile.config" (without it the host cannot
// identify itself, so start keeps checking and finally reboots the board),
// and the whole-file helpers the stores use.
//
// The identity unit sits above this one: what the check needs from it (the
// Wi-Fi MAC, the parameter-file check that follows) comes through hooks that
// it fills at start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Board folder of the stored data (rooted by tavo_path()).
#define TAVO_DATA_DIR "/data/domuso/data/"
#define TAVO_MAC_FILE_NAME "MACFile.config"
// The host id: 12 hex digits of the Wi-Fi MAC and 4 decimal digits.
#define TAVO_HOST_MAC_STR_LEN 16

struct tavo_flash_hooks_t {
  // Reads the Wi-Fi MAC into mac; 0, or -1 when the interface gives none.
  int (*wifi_mac_read)(uint8_t mac[6]);
  // Checks (and repairs) the parameter file after the MAC file.
  int (*params_confirm)();
};
void tavo_flash_hooks_set(const tavo_flash_hooks_t& hooks);

// 0 when "MACFile.config" holds a valid host id (made now if missing or
// damaged), -1 otherwise.
int tavo_mac_file_verify();
// Checks the MAC file until it is good (every 3 s; the pause after every
// fifth consecutive failure is followed by "reboot"), then checks the
// parameter file. The pauses go through tavo_sleep() of the board layer.
int tavo_flash_init();

// The host id in a MAC file's text: exactly 16 characters, 12 hex digits then
// 4 decimal digits. Anything else (a line end, ':', a cut file) is no id: the
// id names the host to the broker and Redis, which refuse such characters.
// Copies it into out (17 bytes) and returns 0, or returns -1.
int tavo_host_id_parse(std::string_view text, char* out, std::size_t out_size);

// Reads at most max bytes of a file. A missing file reads as empty and
// succeeds; a file that exists but cannot be read (a folder, no permission)
// fails.
bool tavo_file_text_read(const std::string& path, std::string& out, std::size_t max = static_cast<std::size_t>(-1));

// Whole-file helpers. save_file replaces the file in one step; read_file
// returns a heap text (free() it), empty when the file cannot be read.
int save_file(const char* path, const char* text);
char* read_file(const char* path);
