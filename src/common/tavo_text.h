#pragma once
// Bounded copies into the fixed text fields of the process-wide records: the
// text is cut to the field and always terminated. Truncation is what a fixed
// field does with a longer text; nothing is ever written past it.
#include <algorithm>
#include <cstddef>
#include <cstring>

template <std::size_t N>
inline void tavo_text_copy(char (&dst)[N], const char* src) {
  if (src == nullptr) src = "";
  std::size_t n = strnlen(src, N - 1);
  memmove(dst, src, n);
  dst[n] = '\0';
}

// From another fixed field, which may be full and unterminated.
template <std::size_t N, std::size_t M>
inline void tavo_text_copy(char (&dst)[N], const char (&src)[M]) {
  std::size_t n = strnlen(src, std::min(N - 1, M));
  memmove(dst, src, n);
  dst[n] = '\0';
}
