// Base64 decoding of arbitrary bytes. The input is handed over with its exact
// length and no terminator, and the output buffer is exactly inLen / 4 * 3
// bytes, so the sanitizers see any read or write past either. Whatever
// decodes must encode and decode again to the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/tavo_aes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> in(data, data + size);
  std::vector<unsigned char> out(size / 4 * 3);
  int n = Base64Decode(in.data(), out.data(), static_cast<int>(size));
  if (n == 0) return 0;
  if (n < 0 || static_cast<size_t>(n) > out.size()) __builtin_trap();

  std::vector<char> text(static_cast<size_t>(n) / 3 * 4 + 5);
  int t = Base64Encode(out.data(), text.data(), n);
  if (t <= 0 || static_cast<size_t>(t) != size) __builtin_trap();  // same length, maybe other trailing bits
  std::vector<unsigned char> again(static_cast<size_t>(t) / 4 * 3);
  if (Base64Decode(text.data(), again.data(), t) != n) __builtin_trap();
  if (memcmp(again.data(), out.data(), static_cast<size_t>(n)) != 0) __builtin_trap();
  return 0;
}
