#include "common/tavo_data_tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

int md5_hex(const char* text, char* out, const char* digits) {
  if (text == nullptr || out == nullptr) return -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(text, strlen(text), md, &md_len, EVP_md5(), nullptr) != 1 || md_len != 16) return -1;
  for (unsigned int i = 0; i < md_len; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0x0f];
  }
  out[32] = '\0';
  return 0;
}

}  // namespace

int md5_to_hex_string(const char* text, char* out) { return md5_hex(text, out, "0123456789ABCDEF"); }

int md5_to_hex_string_small(const char* text, char* out) { return md5_hex(text, out, "0123456789abcdef"); }

uint32_t tavo_random_32() {
  // Reseeded from the clock on every call: two draws within one second give
  // the same value. Key texts depend on that, so it stays.
  srandom(static_cast<unsigned>(tavo_clock_now()));
  return static_cast<uint32_t>(random());
}

void random_key_create(char* out, int length) {
  if (out == nullptr || length <= 0) return;
  static const char charset[] = TAVO_KEY_CHARSET;
  uint32_t seed = 0x100001;
  for (int i = 0; i < length; ++i) {
    uint32_t r1 = tavo_random_32();
    seed = (seed * 125 + 3) % 2796203;
    uint32_t t1 = (seed << 16) + r1;
    uint32_t r2 = tavo_random_32();
    seed = (seed * 125 + 3) % 2796203;
    uint32_t t2 = r2 + (seed & 0xFFFF);
    out[i] = charset[(t1 ^ t2) % 62];
  }
}
