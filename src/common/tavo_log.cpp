/*
 * Formats and writes log lines: a level held in an atomic, a printf-like formatter that passes
 * each numeric conversion to snprintf one at a time while escaping text arguments so a string
 * cannot break a line in two, and a clock text that prefixes timed lines. tavo_time_refresh stores
 * a shifted broken-down time under a mutex, and time_text reads it back for every line. Each line
 * is built whole in a string and handed to stdout in one fwrite. A hex dumper and a record-file
 * appender sit beside them.
 */
#include "common/tavo_log.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "platform/tavo_board.h"

// Starts at warn; tavo_log_buffer_hex, for one, does nothing below INFO.
std::atomic<int> tavo_set_log{TAVO_LOG_WARN};

void tavo_log_level_set(int level) { tavo_set_log.store(level); }

int tavo_log_level_get() { return tavo_set_log.load(); }

namespace {

// Written by the one-second timer, read by every log line on every thread.
std::mutex g_real_time_mutex;
// Zero until the first tavo_real_time_set, so earlier lines show year 1900, month 1, day 0.
struct tm g_real_time = {};

std::string time_text() {
  const struct tm t = tavo_real_time();
  char text[96];
  // Widths pad with spaces, not zeros: a month of 3 prints as " 3". Six ints of at most 11
  // characters plus the literal text fit in 96 bytes.
  snprintf(text, sizeof text, "[%4d-%2d-%2d %2d:%2d:%2d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec);
  return text;
}

// One whole line, one call: stdio holds the stream's lock for the call, and
// an unbuffered stream hands the block to one write().
void line_out(const std::string& line) { fwrite(line.data(), 1, line.size(), stdout); }

// Newline, CR and tab become two-character escapes, other controls and DEL become \xNN (byte 0x1b
// gives "\x1b"), and bytes from 0x80 up pass unchanged.
void escape_append(std::string& out, const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// A text field of the line, padded to the conversion's width.
void field_append(std::string& out, const std::string& text, int width, bool left) {
  // Width counts the escaped text: "%5c" with '\n' gives "\n" (two characters) plus three spaces.
  // No width (-1) or a longer text gives no padding.
  const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format piece is built at run time, hence the silenced non-literal warning.
template <typename T>
void number_append(std::string& out, const std::string& piece, T value) {
  char small[64];
  // snprintf returns the full length it needed; a negative result appends nothing.
  int n = snprintf(small, sizeof small, piece.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  // A longer result, such as "%100d" giving n = 100, is formatted again into n + 1 bytes.
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  snprintf(big.data(), big.size(), piece.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}
#pragma GCC diagnostic pop

// Length modifiers understood; 'q' is read as ll.
enum class Len { none, hh, h, l, ll, j, z, t, L };

}  // namespace

std::string tavo_log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_append(out, text.data(), text.size());
  return out;
}

// A printf of our own: numbers are printed by the C library one conversion
// at a time, texts (%s, %c) are escaped before they are placed.
std::string tavo_log_vformat(const char* fmt, va_list ap_in) {
  // Kept before any work so %m shows the caller's errno, not one left by the calls made here.
  const int saved_errno = errno;
  std::string out;
  if (fmt == nullptr) return out;
  va_list ap;
  // Works on a copy, so the caller's list is left as it was; ended at the bottom.
  va_copy(ap, ap_in);
  const char* p = fmt;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = strchr(p, '%');
      std::size_t n = next != nullptr ? static_cast<std::size_t>(next - p) : strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    // start keeps the '%', so an unknown or cut-off conversion can be copied back as written.
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    std::string flags;
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) flags.push_back(*p++);
    bool left = flags.find('-') != std::string::npos;
    int width = -1;
    if (*p == '*') {
      width = va_arg(ap, int);
      ++p;
      if (width < 0) {
        left = true;
        flags.push_back('-');
        // A negative star width means left-justify at its magnitude; INT32_MIN cannot be negated
        // as an int, so it becomes 0.
        width = width == INT32_MIN ? 0 : -width;
      }
    } else {
      while (isdigit(static_cast<unsigned char>(*p))) width = (width < 0 ? 0 : width) * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(ap, int);  // negative: as if none was given
        ++p;
      } else {
        precision = 0;
        while (isdigit(static_cast<unsigned char>(*p))) precision = precision * 10 + (*p++ - '0');
      }
    }
    Len len = Len::none;
    // The two-letter hh and ll are tried before single h and l.
    if (p[0] == 'h' && p[1] == 'h') len = Len::hh, p += 2;
    else if (p[0] == 'l' && p[1] == 'l') len = Len::ll, p += 2;
    else if (*p == 'h') len = Len::h, ++p;
    else if (*p == 'l') len = Len::l, ++p;
    else if (*p == 'q') len = Len::ll, ++p;
    else if (*p == 'j') len = Len::j, ++p;
    else if (*p == 'z') len = Len::z, ++p;
    else if (*p == 't') len = Len::t, ++p;
    else if (*p == 'L') len = Len::L, ++p;
    const char conv = *p;
    // A format ending inside a conversion gets its tail from '%' appended as is.
    if (conv == '\0') {
      out += start;
      break;
    }
    ++p;
    // The conversion as the C library gets it, with the length made explicit.
    std::string piece = "%" + flags;
    if (width >= 0) piece += std::to_string(width);
    if (precision >= 0) piece += "." + std::to_string(precision);
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        switch (len) {
          case Len::l: v = va_arg(ap, long); break;
          case Len::ll: v = va_arg(ap, long long); break;
          case Len::j: v = va_arg(ap, intmax_t); break;
          case Len::z: v = va_arg(ap, ssize_t); break;
          case Len::t: v = va_arg(ap, ptrdiff_t); break;
          case Len::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Len::h: v = static_cast<short>(va_arg(ap, int)); break;
          default: v = va_arg(ap, int); break;
        }
        // Every signed value is widened to long long and printed with "ll", so one template serves
        // all lengths; hh and h values are narrowed first, so "%hhd" with 300 prints 44.
        number_append(out, piece + "ll" + conv, v);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (len) {
          case Len::l: v = va_arg(ap, unsigned long); break;
          case Len::ll: v = va_arg(ap, unsigned long long); break;
          case Len::j: v = va_arg(ap, uintmax_t); break;
          case Len::z: v = va_arg(ap, size_t); break;
          // ptrdiff_t is read signed and reinterpreted, so -1 prints as the largest value.
          case Len::t: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
          case Len::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Len::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          default: v = va_arg(ap, unsigned); break;
        }
        number_append(out, piece + "ll" + conv, v);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == Len::L) number_append(out, piece + "L" + conv, va_arg(ap, long double));
        else number_append(out, piece + conv, va_arg(ap, double));
        break;
      case 'p':
        // Flags and width are kept; the C library prints the pointer.
        number_append(out, piece + "p", va_arg(ap, void*));
        break;
      case 'c': {
        // Escaped and padded here, not by the C library, so a control character cannot reach the
        // output raw; a precision is ignored.
        const char c = static_cast<char>(va_arg(ap, int));
        std::string text;
        escape_append(text, &c, 1);
        field_append(out, text, width, left);
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        // A null string prints as "(null)".
        if (s == nullptr) s = "(null)";
        // A precision bounds what is read: "%.*s" prints unterminated buffers.
        const std::size_t n = precision >= 0 ? strnlen(s, static_cast<std::size_t>(precision)) : strlen(s);
        std::string text;
        escape_append(text, s, n);
        field_append(out, text, width, left);
        break;
      }
      case 'm':
        field_append(out, strerror(saved_errno), width, left);
        break;
      case 'n':
        (void)va_arg(ap, void*);  // counts nothing here
        break;
      // Anything unrecognised is copied through unchanged, and no argument is taken for it.
      default:
        out.append(start, static_cast<std::size_t>(p - start));
        break;
    }
  }
  va_end(ap);
  return out;
}

void tavo_log_write(bool with_time, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Prefix first, then the formatted text, so the whole line goes out in one call.
  std::string line = with_time ? time_text() : std::string();
  line += tavo_log_vformat(fmt, ap);
  va_end(ap);
  line_out(line);
}

// Prints no newline, and goes out apart from any line that follows.
void tavo_time_display() { fputs(time_text().c_str(), stdout); }

void tavo_time_refresh() {
  // The board's zone is UTC+8 and the shift is applied on top of the
  // system's own local-time conversion.
  time_t now = tavo_clock_now() + 28800;
  // localtime_r then applies the system zone to the already shifted seconds.
  struct tm t{};
  localtime_r(&now, &t);
  tavo_real_time_set(t);
}

struct tm tavo_real_time() {
  std::lock_guard<std::mutex> lk(g_real_time_mutex);
  return g_real_time;
}

void tavo_real_time_set(const struct tm& t) {
  std::lock_guard<std::mutex> lk(g_real_time_mutex);
  g_real_time = t;
}

void tavo_log_buffer_hex(const char* key, const void* buffer, std::size_t length) {
  // Returns before any work when the level is below INFO or there is no buffer; a null key just
  // drops the "key -> " prefix.
  if (tavo_set_log.load() < TAVO_LOG_INFO || buffer == nullptr) return;
  const unsigned char* b = static_cast<const unsigned char*>(buffer);
  // The count is an 8-bit quantity: at most 255 bytes are dumped.
  std::size_t n = length % 256;
  std::string line;
  line.reserve(n * 3 + 2);
  if (key != nullptr) line += tavo_log_escape(key) + " -> ";
  char hex[4];
  for (std::size_t i = 0; i < n; ++i) {
    // Three characters a byte ("ff "), which is what the reserve counts; hex[4] holds them and the
    // terminator.
    snprintf(hex, sizeof hex, "%02x ", b[i]);
    line += hex;
  }
  line += "\r\n";
  line_out(line);
}

int tavo_record_log(const char* path, const char* record, std::size_t size) {
  if (path == nullptr || record == nullptr) return -1;
  time_t now = tavo_clock_now();
  char ctext[64] = {0};
  // ctime_r needs 26 bytes; its newline falls inside the brackets, so the record starts on the
  // next line.
  ctime_r(&now, ctext);  // ends in a newline
  std::string line;
  line.reserve(size + 80);
  line += "[";
  line += ctext;
  line += "]";
  // strnlen reads at most size bytes, so an unterminated record is still bounded.
  line.append(record, strnlen(record, size));
  line += "\n";
  // Appends when the file exists, else creates it.
  FILE* f = fopen(path, access(path, F_OK) == 0 ? "at+" : "wt+");
  if (f == nullptr) {
    TAVO_LOGW("%s open fail!\n\n", path);
    return -1;
  }
  fwrite(line.data(), 1, line.size(), f);
  fflush(f);
  fclose(f);
  return 0;
}
