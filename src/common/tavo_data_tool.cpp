/*
 * Helpers over texts, files and commands. MD5 digests come either from OpenSSL's EVP interface or
 * from running md5sum, and getrandom draws are turned into evenly spread characters. Integer texts
 * of any length are compared by sign and digits, and JSON objects are cut out of a stream by
 * counting braces outside strings. Folder listings share one opendir loop, while the other helpers
 * pass shell lines to tavo_popen_read with any external text quoted by tavo_shell_quote.
 */
#include "common/tavo_data_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

// The digits table picks the letter case. Each byte gives its high nibble, then its low one: byte
// 0xA7 becomes "A7" or "a7". Any length other than 16 is rejected, so out always ends at index 32.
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

void tavo_random_fill(void* out, std::size_t size) {
  // The operating system's generator: draws made in the same second, or on
  // two hosts started together, are unrelated. It only blocks before the
  // kernel's pool is first seeded, early in the boot.
  auto* p = static_cast<unsigned char*>(out);
  // getrandom can return fewer bytes than asked, for instance when a signal arrives, so the
  // pointer and the count move by what was delivered. An interrupted call is retried, and any
  // other error is fatal.
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      tavo_progress_exit("getrandom failed!!!");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

uint32_t tavo_random_32() {
  uint32_t r = 0;
  tavo_random_fill(&r, sizeof r);
  return r;
}

void tavo_random_text(char* out, int length, const char* charset) {
  if (out == nullptr || length <= 0 || charset == nullptr) return;
  const std::size_t n = strlen(charset);
  if (n == 0 || n > 256) return;
  // Bytes at or above the largest multiple of n are drawn again, so every
  // character of the set is equally likely.
  const unsigned limit = 256 - 256 % n;
  // Random bytes are fetched 64 at a time and refilled only when all of them are used, since
  // rejected bytes consume draws too.
  unsigned char buf[64];
  std::size_t have = 0, used = 0;
  for (int i = 0; i < length;) {
    if (used == have) {
      tavo_random_fill(buf, sizeof buf);
      have = sizeof buf;
      used = 0;
    }
    unsigned b = buf[used++];
    if (b < limit) out[i++] = charset[b % n];
  }
}

void random_key_create(char* out, int length) { tavo_random_text(out, length, TAVO_KEY_CHARSET); }

char* md5_compute_file_string(const char* path) {
  char* content = nullptr;
  // Anything but 1 from tavo_file_read is a failure. Because the digest stops at strlen, a file
  // holding a NUL byte is hashed only up to it.
  if (tavo_file_read(path, &content) != 1) return nullptr;
  char* digest = static_cast<char*>(malloc(33));
  TAVO_CHECK_MALLOC(digest, 33);
  int rc = md5_to_hex_string(content, digest);
  free(content);
  if (rc != 0) {
    free(digest);
    return nullptr;
  }
  return digest;
}

int file_md5sum_get(const char* path, char* out) {
  TAVO_CHECK_ARG(path != nullptr && out != nullptr);
  if (access(path, F_OK) != 0) {
    TAVO_LOGW("%s is not exist!\n", path);
    return -1;
  }
  // The path is quoted for the shell, and awk keeps only md5sum's first field.
  std::string cmd = "md5sum " + tavo_shell_quote(path) + " | awk '{print $1}'";
  std::string result;
  tavo_popen_read(cmd, result, 256);
  // md5sum marks names holding a backslash or line feed with a leading "\":
  // only 32 hex digits are a digest.
  if (result.size() < 32 ||
      std::find_if_not(result.begin(), result.begin() + 32, [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }) !=
          result.begin() + 32) {
    TAVO_LOGW("md5sum of %s failed:%s\n", path, result.c_str());
    return -1;
  }
  memcpy(out, result.data(), 32);
  out[32] = '\0';
  return 0;
}

int tavo_file_md5_verify(const char* md5_list_path) {
  TAVO_CHECK_ARG(md5_list_path != nullptr);
  std::string out;
  // The output is read up to 64 KiB, for the log line. rc carries md5sum's status.
  int rc = tavo_popen_read("md5sum -c " + tavo_shell_quote(md5_list_path), out, 64 * 1024);
  // "OK" alone is not proof: one good line among failed ones, or a file name
  // holding "OK", would pass. md5sum's exit status covers every listed file.
  if (rc != 0 || out.find("OK") == std::string::npos) {
    TAVO_LOGW("md5 verify %s fail:%s\n", md5_list_path, out.c_str());
    return -1;
  }
  return 0;
}

// Example: text "app_V1.2.3.bin" with suffix ".bin" finds V at index 4 and the suffix at index 10,
// so len is 5 and out is "1.2.3". A suffix found before the V, or right after it, is rejected.
int version_extract_in_string(const char* text, char* out, const char* suffix, std::size_t out_size) {
  TAVO_CHECK_ARG(text != nullptr && out != nullptr && suffix != nullptr && suffix[0] != '\0' && out_size > 0);
  const char* v = strchr(text, 'V');
  const char* end = strstr(text, suffix);
  if (v == nullptr || end == nullptr) {
    TAVO_LOGW("Have not V or suffix,source:%s\n", text);
    return -1;
  }
  if (end <= v + 1) {
    TAVO_LOGW("version extract fail ,source:%s\n", text);
    return -1;
  }
  std::size_t len = static_cast<std::size_t>(end - v - 1);
  if (len >= out_size) {
    TAVO_LOGW("version extract fail ,source:%s\n", text);
    return -1;
  }
  memcpy(out, v + 1, len);
  out[len] = '\0';
  return 0;
}

namespace {

// Sign and significant digits of the integer a text starts with.
struct decimal_text {
  bool negative = false;
  std::string_view digits;  // no leading zeros; empty for zero
};

// The digit view points into the caller's text and is valid only while that text lives. Example: "
// -007x" reads as negative with digits "7", and "abc" reads as zero.
decimal_text read_decimal(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  decimal_text d;
  if (*s == '+' || *s == '-') d.negative = *s++ == '-';
  while (*s == '0') ++s;
  const char* start = s;
  while (isdigit(static_cast<unsigned char>(*s))) ++s;
  d.digits = std::string_view(start, static_cast<std::size_t>(s - start));
  if (d.digits.empty()) d.negative = false;  // "-0" is 0
  return d;
}

// With leading zeros gone, more digits means a larger number. At equal length, character order is
// numeric order.
int compare_magnitude(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int compare_numeric_strings(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -2;
  // Digit by digit, so ids and versions longer than a machine word compare right.
  decimal_text x = read_decimal(a);
  decimal_text y = read_decimal(b);
  // Example: "-12" against "-3" has the same sign and magnitudes 12 > 3, so c is 1 and the result
  // flips to -1.
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  int c = compare_magnitude(x.digits, y.digits);
  return x.negative ? -c : c;
}

namespace {

// Finds the first complete object: *begin at its "{", result at its "}".
// Braces inside JSON strings are skipped, so a name like "a}b" does not cut
// the object short (and "a{b" does not keep it open for ever).
const char* find_json_object(const char* text, const char** begin) {
  // Example: for {"a":{"b":"}"}}, depth goes 1 and then 2, the quoted brace is ignored, and the
  // last brace brings depth back to 0. An escaped quote keeps the string open.
  const char* p = strchr(text, '{');
  *begin = p;
  if (p == nullptr) return nullptr;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (; *p != '\0'; ++p) {
    char c = *p;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

const char* tavo_json_package_get(const char* source, char* dest, std::size_t dest_size) {
  if (source == nullptr || dest == nullptr || dest_size == 0) {
    TAVO_LOGW("[%s]parameter illegal\n", __func__);
    return nullptr;
  }
  if (source[0] == '\0') {
    TAVO_LOGW("[%s]source date length is deficincy\n", __func__);
    return nullptr;
  }
  const char* begin = nullptr;
  const char* end = find_json_object(source, &begin);
  if (end == nullptr) {
    // Normal while a stream is still arriving.
    TAVO_LOGD("[%s]haven't total json package!\n", __func__);
    return nullptr;
  }
  // len counts both braces, so dest needs len + 1 bytes for the NUL. The returned end lets a
  // caller continue scanning at end + 1.
  std::size_t len = static_cast<std::size_t>(end - begin) + 1;
  if (len >= dest_size) {
    TAVO_LOGW("[%s]dest buffer is deficincy\n", __func__);
    return nullptr;
  }
  memcpy(dest, begin, len);
  dest[len] = '\0';
  return end;
}

char* get_json_item_iter_str(const char** cursor, char** out) {
  // *out is cleared before the checks so that every failure leaves it null. *cursor is moved only
  // after a complete object has been copied.
  if (out != nullptr) *out = nullptr;
  if (cursor == nullptr || *cursor == nullptr || out == nullptr) return nullptr;
  const char* begin = nullptr;
  const char* end = find_json_object(*cursor, &begin);
  if (end == nullptr) return nullptr;
  std::size_t len = static_cast<std::size_t>(end - begin) + 1;
  char* copy = static_cast<char*>(malloc(len + 1));
  TAVO_CHECK_MALLOC(copy, len + 1);
  memcpy(copy, begin, len);
  copy[len] = '\0';
  *out = copy;
  *cursor = end + 1;
  return copy;
}

int path_extraction(const char* full_path, char* out, std::size_t out_size) {
  TAVO_CHECK_ARG(full_path != nullptr && out != nullptr && out_size > 0);
  // Example: "/data/log/a.txt" gives "/data/log/", and "/a" gives "/".
  const char* slash = strrchr(full_path, '/');
  std::string_view dir = slash == nullptr ? std::string_view("./")
                                          : std::string_view(full_path, static_cast<std::size_t>(slash - full_path) + 1);
  if (dir.size() >= out_size) {
    TAVO_LOGW("path %s is too long for %zu bytes\n", full_path, out_size);
    return -1;
  }
  memcpy(out, dir.data(), dir.size());
  out[dir.size()] = '\0';
  return 0;
}

namespace {

// As a unique_ptr deleter, this closes the folder on every return path.
struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};

// Calls fn(name) for each regular file in dir whose name contains filter (all
// when filter is null or empty). -1 when the folder cannot be read.
template <typename Fn>
int for_each_matching_file(const char* dir, const char* filter, Fn fn) {
  std::unique_ptr<DIR, dir_closer> d(opendir(dir));
  if (!d) {
    TAVO_LOGW("open dir %s fail!\n", dir);
    return -1;
  }
  // The loop ends early when fn returns false. Folders, including "." and "..", are not regular
  // files and are never passed on.
  while (struct dirent* e = readdir(d.get())) {
    if (filter != nullptr && filter[0] != '\0' && strstr(e->d_name, filter) == nullptr) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {  // some file systems leave the type to stat
      struct stat st{};
      // The stat is relative to the open folder and follows links, so a link to a regular file
      // counts as one.
      regular = fstatat(dirfd(d.get()), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular && !fn(e->d_name)) break;
  }
  return 0;
}

}  // namespace

int fileName_extract_in_direction(const char* dir, char names[][TAVO_FILE_NAME_MAX], int max, const char* feature) {
  TAVO_CHECK_ARG(dir != nullptr && names != nullptr && max >= 0);
  int count = 0;
  int rc = for_each_matching_file(dir, feature, [&](const char* name) {
    if (count >= max) return false;
    int n = snprintf(names[count], TAVO_FILE_NAME_MAX, "%s/%s", dir, name);
    // A skipped path does not raise count, so the next name reuses the same slot.
    if (n < 0 || n >= TAVO_FILE_NAME_MAX) {
      TAVO_LOGW("file path %s/%s is too long, skip it\n", dir, name);
      names[count][0] = '\0';
      return true;
    }
    ++count;
    return true;
  });
  return rc < 0 ? -1 : count;
}

int count_files_in_directory(const char* dir, const char* filter) {
  TAVO_CHECK_ARG(dir != nullptr);
  int count = 0;
  int rc = for_each_matching_file(dir, filter, [&](const char*) {
    ++count;
    return true;
  });
  return rc < 0 ? -1 : count;
}

int file_counters(const char* dir, const char* filter) {
  TAVO_CHECK_ARG(dir != nullptr && filter != nullptr);
  std::string out;
  // grep -e treats filter as a pattern, and wc counts the matching lines. Output that does not
  // start with a digit is -1.
  int rc = tavo_popen_read("ls " + tavo_shell_quote(dir) + "| grep -e " + tavo_shell_quote(filter) + " | wc -l", out, 64);
  if (rc != 0 || out.empty() || !isdigit(static_cast<unsigned char>(out[0]))) return -1;
  return atoi(out.c_str());
}

int create_directories(const char* path) {
  TAVO_CHECK_ARG(path != nullptr && path[0] != '\0');
  std::string p(path);
  // Each prefix ending before a "/", then the whole path.
  for (std::size_t pos = p.find('/', 1);; pos = p.find('/', pos + 1)) {
    std::string part = p.substr(0, pos);
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      TAVO_LOGW("mkdir %s fail:%s\n", part.c_str(), strerror(errno));
      return -1;
    }
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  // An EEXIST error only means something exists there, so the final stat confirms it is a folder.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int file_create(const char* path) {
  TAVO_CHECK_ARG(path != nullptr && path[0] != '\0');
  // A path that exists, whatever its type, counts as success. mkdir runs without -p, so the parent
  // folder must already exist.
  if (access(path, F_OK) == 0) return 0;
  return tavo_executeCommand_nonret(("mkdir " + tavo_shell_quote(path)).c_str());
}

char* tavo_executeCommand(const char* cmd) {
  if (cmd == nullptr) return nullptr;
  std::string out;
  // The output is returned even when the command exits non-zero; null comes only when rc is
  // negative and no output was read.
  int rc = tavo_popen_read(cmd, out, 8u << 20);
  if (rc < 0 && out.empty()) {
    TAVO_LOGW("popen %s fail!\n", cmd);
    return nullptr;
  }
  char* text = static_cast<char*>(malloc(out.size() + 1));
  TAVO_CHECK_MALLOC(text, out.size() + 1);
  memcpy(text, out.data(), out.size());
  text[out.size()] = '\0';
  return text;
}

int tavo_executeCommand_nonret(const char* cmd) {
  TAVO_CHECK_ARG(cmd != nullptr);
  std::string discarded;
  // A limit of 0 keeps none of the output, and only the exit status decides the result.
  int rc = tavo_popen_read(cmd, discarded, 0);
  if (rc != 0) {
    TAVO_LOGW("[%s]-------- close fail %d ,cmd :%s----------!!!!! \n", __func__, rc, cmd);
    return -1;
  }
  return 0;
}

int tavo_file_read(const char* path, char** buf) {
  if (path == nullptr || buf == nullptr) return -1;
  *buf = nullptr;
  // The file is closed on every return path, including the read error.
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
  if (!f) {
    TAVO_LOGW("open %s fail!\n", path);
    return -1;
  }
  // Read to the end rather than trusting st_size: files under /proc and
  // /sys report 0.
  std::string content;
  char chunk[4096];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) content.append(chunk, n);
  if (ferror(f.get())) {
    TAVO_LOGW("read %s fail!\n", path);
    return -1;
  }
  char* text = static_cast<char*>(malloc(content.size() + 1));
  TAVO_CHECK_MALLOC(text, content.size() + 1);
  memcpy(text, content.data(), content.size());
  text[content.size()] = '\0';
  *buf = text;
  // Success is 1, not 0. The length is not returned, so callers see the text only up to its first
  // NUL.
  return 1;
}

int string_char_filter(const char* src, char* dest, char ch) {
  TAVO_CHECK_ARG(src != nullptr && dest != nullptr);
  int n = 0;
  for (; *src != '\0'; ++src) {
    // Example: "a,b,c" with ',' gives "abc" and returns 3. Passing '\0' as ch copies everything,
    // because the loop stops at the NUL.
    if (*src != ch) dest[n++] = *src;
  }
  dest[n] = '\0';
  return n;
}

int array_contains_string(const cJSON* array, const char* text) {
  if (!cJSON_IsArray(array) || text == nullptr) return -1;
  int index = 0;
  // index counts every element, strings or not, so it is the position in the array.
  for (const cJSON* item = array->child; item != nullptr; item = item->next, ++index) {
    if (cJSON_IsString(item) && strcmp(item->valuestring, text) == 0) return index;
  }
  return -1;
}

int extract_time_info(const char* text, int* month, int* day, int* hour, int* minute) {
  TAVO_CHECK_ARG(text != nullptr && month != nullptr && day != nullptr && hour != nullptr && minute != nullptr);
  // All four numbers must convert, and the marks between them must match byte for byte.
  // "3月15日8时30分" gives 3, 15, 8 and 30.
  return sscanf(text, "%d月%d日%d时%d分", month, day, hour, minute) == 4 ? 0 : -1;
}
