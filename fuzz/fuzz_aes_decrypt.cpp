// Packet decryption on arbitrary text: whatever arrives in a packet's "pack"
// member reaches tavo_aes_decrypt. Also checks that any text survives
// encryption and decryption unchanged (plus the line feed the sender adds).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_log.h"

namespace {
const char kKey[] = "fuzz-key-16bytes";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text up to the first NUL, in a buffer of exactly its size.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  int n = -1;
  if (tavo_aes_decrypt(kKey, buf.data(), &n) == 0) {
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[static_cast<size_t>(n)] != '\0') __builtin_trap();
  }

  std::vector<char> enc(tavo_aes_encrypt_buffer_size(text.size()));
  memcpy(enc.data(), text.c_str(), text.size() + 1);
  int m = -1;
  if (tavo_aes_encrypt(kKey, enc.data(), &m) != 0) __builtin_trap();
  if (static_cast<size_t>(m) + 1 != enc.size()) __builtin_trap();
  if (tavo_aes_decrypt(kKey, enc.data(), &m) != 0) __builtin_trap();
  if (std::string(enc.data(), static_cast<size_t>(m)) != text + "\n") __builtin_trap();
  return 0;
}
