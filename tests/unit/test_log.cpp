/*
 * Tests the logging layer by capturing stdout around each call and matching the text exactly or by
 * regular expression. They cover the severity gate and line layout of the TAVO_LOG macros, the
 * argument check, the shifted real-time clock, hex dumps, appended record files, the polled level
 * file, the module-mask logger, escaping of outside text, printf compatibility, whole-line writes
 * under threads, and cutting a log into fixed blocks. The severity level and the global log_level
 * mask are two separate gates, and the Log fixture saves and restores both. LogCut builds a
 * temporary logs tree and lists the blocks that were cut.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_log_cut.h"
#include "tavo_test_support.h"
#include "utils/ovela_rudal/src/tavo_log.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The tests change both log gates; each puts back what it found.
class Log : public testing::Test {
 protected:
  // The level is read through its getter and the mask through load(), before the test body can
  // change either.
  void SetUp() override {
    level_ = tavo_log_level_get();
    mask_ = log_level.load();
  }
  void TearDown() override {
    tavo_log_level_set(level_);
    log_level = mask_;
  }
  int level_ = 0;
  int mask_ = 0;
};

namespace {
// Writes one line at each of the four severities and returns only what got past the current gate.
std::string log_all_levels() {
  CaptureStdout();
  TAVO_LOGE("e\n");
  TAVO_LOGW("w\n");
  TAVO_LOGI("i\n");
  TAVO_LOGD("d\n");
  return GetCapturedStdout();
}
}  // namespace

// Level N lets through the first N letters of E, W, I, D. For example, level 2 prints the E and W
// lines, so seen becomes "EW", and level 0 prints nothing.
TEST_F(Log, SeverityGate) {
  struct Case {
    int level;
    const char* letters;
  } cases[] = {{0, ""}, {1, "E"}, {2, "EW"}, {3, "EWI"}, {4, "EWID"}};
  for (const auto& c : cases) {
    tavo_log_level_set(c.level);
    std::string out = log_all_levels();
    std::string seen;
    for (char l : std::string("EWID")) {
      // Matches the tag as "[X][" so that the lowercase letters inside the messages are never
      // counted.
      if (out.find(std::string("[") + l + "][") != std::string::npos) seen += l;
    }
    EXPECT_EQ(seen, c.letters) << "level " << c.level;
  }
}

// Each date and time field is padded with spaces, not zeros. tm_mon is zero-based, so 2 shows as "
// 3", and hour 7 shows as " 7", which gives "2026- 3- 5  7: 8: 9".
TEST_F(Log, LineFormatHasSpacePaddedTimeFunctionAndLine) {
  tavo_log_level_set(TAVO_LOG_WARN);
  struct tm shown = {};
  shown.tm_year = 2026 - 1900;
  shown.tm_mon = 2;
  shown.tm_mday = 5;
  shown.tm_hour = 7;
  shown.tm_min = 8;
  shown.tm_sec = 9;
  // Pins the clock the logger prints, so the timestamp in the expected line is known.
  tavo_real_time_set(shown);
  CaptureStdout();
  TAVO_LOGW("value %d\n", 42);
  std::string out = GetCapturedStdout();
  // The function field is TestBody because gtest runs the TEST_F body in a method of that name;
  // the line number may be any digits.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[2026- 3- 5  7: 8: 9\]\[W\]\[TestBody\]\[\d+\]: value 42\n)")))
      << out;
}

// A failing TAVO_CHECK_ARG makes the enclosing function return -2 and logs the negated condition
// after the invalid-argument tag.
TEST_F(Log, InvalidArgumentReturnsMinusTwoAndNamesCondition) {
  tavo_log_level_set(TAVO_LOG_ERROR);
  auto f = [](const char* p) -> int {
    TAVO_CHECK_ARG(p != nullptr);
    return 0;
  };
  CaptureStdout();
  EXPECT_EQ(f(nullptr), -2);
  EXPECT_NE(GetCapturedStdout().find("<TAVO_ERR_INVALID_ARG> !(p != nullptr)\n"), std::string::npos);
}

TEST_F(Log, TimeRefreshIsEightHoursAhead) {
  tavo_time_refresh();
  // The clock the logger keeps is expected to run 28800 seconds, eight hours, ahead of time(), so
  // the local time of that shifted moment must match in both hour and day.
  time_t now = time(nullptr) + 28800;
  struct tm expect{};
  localtime_r(&now, &expect);
  EXPECT_EQ(tavo_real_time().tm_hour, expect.tm_hour);
  EXPECT_EQ(tavo_real_time().tm_mday, expect.tm_mday);
}

// A hex dump prints only when the level is INFO or above. Each byte prints as two hex digits and a
// space, the line ends in "\r\n", and a non-null key adds "key -> " in front. The length is taken
// modulo 256.
TEST_F(Log, HexDumpGatedAndCountModulo256) {
  unsigned char buf[300];
  for (int i = 0; i < 300; ++i) buf[i] = static_cast<unsigned char>(i);
  tavo_log_level_set(TAVO_LOG_WARN);
  CaptureStdout();
  tavo_log_buffer_hex("k", buf, 3);
  EXPECT_EQ(GetCapturedStdout(), "");
  tavo_log_level_set(TAVO_LOG_INFO);
  CaptureStdout();
  tavo_log_buffer_hex("key", buf, 3);
  EXPECT_EQ(GetCapturedStdout(), "key -> 00 01 02 \r\n");
  CaptureStdout();
  tavo_log_buffer_hex(nullptr, buf, 258);  // 258 % 256 == 2
  EXPECT_EQ(GetCapturedStdout(), "00 01 \r\n");
}

// Each record is written after a bracketed ctime stamp. ctime's text ends in its own newline, so
// the closing bracket starts the next line, which is what the regex expects.
TEST_F(Log, RecordLogAppendsCtimeLines) {
  tavo_test::TempRoot root;
  std::string p = root.path() + "/error.log";
  ASSERT_EQ(tavo_record_log(p.c_str(), "first", 5), 0);
  ASSERT_EQ(tavo_record_log(p.c_str(), "second", 6), 0);
  std::string text = tavo_test::read_all(p);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\]first\n)"
                                                R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\]second\n)")))
      << text;
  tavo_log_level_set(TAVO_LOG_WARN);
  CaptureStdout();
  // A path whose folders do not exist cannot be opened, so the call returns -1 and logs "open
  // fail!" at WARN.
  EXPECT_EQ(tavo_record_log((root.path() + "/no/such/dir/x.log").c_str(), "r", 1), -1);
  EXPECT_NE(GetCapturedStdout().find("open fail!"), std::string::npos);
}

// Each poll reads a number from the file into log_level and then empties the file. "63" sets 63.
// "-1" leaves 63 as it was. "garbage" sets 0. "4\n" sets 4. An empty file leaves 4. Out-of-range
// numbers of either sign set INT_MAX.
TEST_F(Log, LevelFileSetsModuleMaskOnceAndEmptiesFile) {
  tavo_test::TempRoot root;
  std::string p = root.path() + "/loglevel.config";
  int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* text;
    int mask_after;
  } cases[] = {{"63", 63}, {"-1", 63}, {"garbage", 0}, {"4\n", 4}, {"", 4},
               // Too large for the mask: held at the largest value, never wrapped.
               {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MAX}};
  // A starting mask that the first row replaces.
  log_level = 48;
  tavo_log_level_set(TAVO_LOG_INFO);
  for (const auto& c : cases) {
    tavo_test::write_all(p, c.text);
    CaptureStdout();
    log_level_file_poll(fd);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(log_level.load(), c.mask_after) << c.text;
    EXPECT_EQ(tavo_test::read_all(p), "") << c.text;
    // The read message is checked only for rows whose text is not empty.
    if (c.text[0] != 0) {
      EXPECT_NE(out.find("get char done read_ret:"), std::string::npos);
    }
  }
  // The file never changes the severity level.
  EXPECT_EQ(tavo_log_level_get(), TAVO_LOG_INFO);
  close(fd);
}

TEST_F(Log, LevelFileThreadEndsWhenFileCannotBeOpened) {
  tavo_test::TempRoot root;  // no /data/domuso: the file cannot be created
  log_level = 48;
  CaptureStdout();
  // The level-file thread returns nullptr at once when the file under the temporary root cannot be
  // opened. It prints that path with "open failed!" and leaves the mask at 48.
  EXPECT_EQ(log_level_update(nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(), root.path() + "/data/domuso/loglevel.config open failed!\n");
  EXPECT_EQ(log_level.load(), 48);
}

// TAVO_MLOG prints only when its module bit is set in log_level. Here only MQTT is set, so the KEY
// line is dropped.
TEST_F(Log, ModuleMaskGate) {
  log_level = LOGLEVEL_MQTT;
  CaptureStdout();
  TAVO_MLOG(LOGLEVEL_MQTT, "on\n");
  TAVO_MLOG(LOGLEVEL_KEY, "off\n");
  std::string out = GetCapturedStdout();
  // The header "[function line]__func__[function]:" sits on its own line, with the word __func__
  // printed literally, and the message follows on the next line.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[TestBody \d+\]__func__\[TestBody\]:\non\n)"))) << out;
}

// Text from outside cannot end a line or forge one: its control characters
// are shown escaped, while the format's own line ends stay.
TEST_F(Log, OutsideTextIsEscapedAndTheFormatsLineEndsStay) {
  // Control characters, including CR, LF, tab, ESC and DEL, come out as \r, \n, \t or \xNN. Bytes
  // above 0x7f and a lone backslash pass through unchanged.
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"x\r\n[2026- 1- 1  0: 0: 0][W][f][1]: forged", "x\\r\\n[2026- 1- 1  0: 0: 0][W][f][1]: forged"},
      {"tab\there", "tab\\there"},
      {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"utf-8 \xe4\xb8\xad stays", "utf-8 \xe4\xb8\xad stays"},
      {"back\\slash", "back\\slash"},
  };
  tavo_log_level_set(TAVO_LOG_WARN);
  log_level = LOGLEVEL_MQTT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    CaptureStdout();
    TAVO_LOGW("cid:%s tail\n\n", c.text);
    std::string out = GetCapturedStdout();
    const std::string end = std::string(": cid:") + c.shown + " tail\n\n";
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    // The only newline allowed is the format's first trailing one at size-2; an escaped newline in
    // the text must never end the line early.
    EXPECT_EQ(out.find('\n'), out.size() - 2) << out;

    CaptureStdout();
    // %c is escaped like %s. The module logger's header line is skipped by comparing only the text
    // after its first newline.
    TAVO_MLOG(LOGLEVEL_MQTT, "topic %s %c\n", c.text, c.text[1]);
    out = GetCapturedStdout();
    EXPECT_EQ(out.substr(out.find('\n') + 1), "topic " + std::string(c.shown) + " " +
                                                   tavo_log_escape(std::string_view(c.text + 1, 1)) + "\n");
  }
}

namespace {
template <typename... A>
std::string like_printf(const char* fmt, A... args) {
  char want[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  snprintf(want, sizeof want, fmt, args...);
  CaptureStdout();
  tavo_log_write(false, fmt, args...);
#pragma GCC diagnostic pop
  std::string got = GetCapturedStdout();
  return got == want ? "" : std::string(fmt) + " gave '" + got + "', printf '" + want + "'";
}
}  // namespace

// Everything but the escaping is printf's: widths, precisions, lengths.
TEST_F(Log, LineTextIsPrintfsForEveryConversion) {
  EXPECT_EQ(like_printf("%d %5d|%-5d|%05d %+d %i", 42, -7, 3, 9, 1, -2147483647 - 1), "");
  EXPECT_EQ(like_printf("%u %x %X %#o %#x", 4000000000u, 255u, 0xabcu, 8u, 16u), "");
  EXPECT_EQ(like_printf("%ld %lu %lld %llu", -5L, 6UL, -7LL, 18446744073709551615ULL), "");
  // 300 under %hhd and 70000 under %hd are cut to char and short width, exactly as printf does.
  EXPECT_EQ(like_printf("%zu %zd %hhd %hhu %hd %hu", size_t{9}, ssize_t{-9}, 300, 300, 70000, 70000), "");
  EXPECT_EQ(like_printf("%jd %td %jx", intmax_t{-1}, ptrdiff_t{-3}, uintmax_t{77}), "");
  EXPECT_EQ(like_printf("%.3f %10.2e %g %G %a %Lf", 3.14159, 12345.678, 0.0001, 1e20, 1.5, 2.5L), "");
  EXPECT_EQ(like_printf("%p %p %c %%", static_cast<void*>(nullptr), static_cast<void*>(&errno), 'q'), "");
  EXPECT_EQ(like_printf("[%5s][%-5s][%.2s][%.*s][%*d][%-*d]", "ab", "cd", "efgh", 3, "ijklm", 4, 5, 3, 6), "");
  // A negative * width means left-justify, and a negative * precision means no precision, so the
  // whole string is printed.
  EXPECT_EQ(like_printf("[%*s][%.*s]", -4, "x", -1, "whole"), "");
  EXPECT_EQ(like_printf("%lx %llX %hx", 0xdeadbeefUL, 0x123456789abcULL, 0x12345), "");
  EXPECT_EQ(like_printf("no conversions\n"), "");
  EXPECT_EQ(like_printf("%3c|%-3c|", 'a', 'b'), "");
}

// Each line is written in one call: lines of threads that log together
// never mix, in either logger.
TEST_F(Log, LinesOfConcurrentThreadsNeverMix) {
  tavo_log_level_set(TAVO_LOG_WARN);
  log_level = LOGLEVEL_MQTT;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its payload with its own letter, 'a' plus its index. A line mixed with
    // another thread's output would carry foreign letters or fail the regex.
    threads.emplace_back([t] {
      const std::string payload(120, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        TAVO_LOGW("t%d %s\n", t, payload.c_str());
        TAVO_MLOG(LOGLEVEL_MQTT, "m%d %s\n", t, payload.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(GetCapturedStdout());
  // The lambda's function name appears as operator().
  const std::regex severity(R"(\[[ \d]{4}-[ \d]\d-[ \d]\d [ \d]\d:[ \d]\d:[ \d]\d\]\[W\]\[operator\(\)\]\[\d+\]: t(\d) ([a-z]+))");
  const std::regex header(R"(\[operator\(\) \d+\]__func__\[operator\(\)\]:)");
  const std::regex text(R"(m(\d) ([a-z]+))");
  int severity_lines = 0;
  int mask_lines = 0;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, severity)) {
      EXPECT_EQ(m[2].str(), std::string(120, static_cast<char>('a' + std::stoi(m[1].str())))) << line;
      ++severity_lines;
      continue;
    }
    // Any line that is not a severity line must be a module header followed by its text line; the
    // first interleaved line stops the test.
    ASSERT_TRUE(std::regex_match(line, header)) << line;
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_TRUE(std::regex_match(line, m, text)) << line;
    EXPECT_EQ(m[2].str(), std::string(120, static_cast<char>('a' + std::stoi(m[1].str())))) << line;
    ++mask_lines;
  }
  // 4 threads times 300 lines gives 1200 lines of each kind.
  EXPECT_EQ(severity_lines, kThreads * kLines);
  EXPECT_EQ(mask_lines, kThreads * kLines);
}

// Creates the logs and backup folders under a temporary root and silences logging. TearDown
// restores the saved level.
class LogCut : public testing::Test {
 protected:
  void TearDown() override { tavo_log_level_set(level_); }
  void SetUp() override {
    level_ = tavo_log_level_get();
    logs_ = root_.mkdirs("/data/domuso/logs");
    root_.mkdirs("/data/domuso/logs/backup");
    tavo_log_level_set(TAVO_LOG_NONE);
  }
  std::vector<std::string> blocks() {
    std::string out;
    // sort -V puts the numbers inside the backup names in numeric order, so blocks come back in
    // the order they were cut.
    tavo_popen_read("ls " + tavo_shell_quote(logs_ + "/backup") + " | sort -V", out, 65536);
    std::vector<std::string> names;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) names.push_back(logs_ + "/backup/" + line);
    return names;
  }
  tavo_test::TempRoot root_;
  std::string logs_;
  int level_ = 0;
};

TEST_F(LogCut, WholeBlocksAtTheirOffsetsAndRewrittenFileStartsAgain) {
  std::string content;
  // The content is 3*5120+100 = 15460 bytes. The letters shift by one at each 5120-byte block, so
  // no two blocks are alike.
  for (int i = 0; i < 3 * 5120 + 100; ++i) content.push_back(static_cast<char>('a' + i % 26 + (i / 5120)));
  tavo_test::write_all(logs_ + "/tavo_hc_test.log", content);
  tavo_log_cut_file_t file{"tavo_hc_test.log", 0};
  // Only whole 5120-byte blocks are copied, each to its own backup file named after the log. The
  // offset moves to 15360 and the last 100 bytes stay.
  ASSERT_EQ(tavo_log_cut(&file), 0);
  EXPECT_EQ(file.offset, 3 * 5120);
  auto names = blocks();
  ASSERT_EQ(names.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tavo_test::read_all(names[i]), content.substr(i * 5120, 5120)) << names[i];
    EXPECT_NE(names[i].find("/tavo_hc_test-"), std::string::npos);
  }
  EXPECT_EQ(tavo_log_cut(&file), 0);  // 100 bytes wait: not enough
  EXPECT_EQ(file.offset, 3 * 5120);

  // The writer rotated the file: it is cut again from its start.
  std::string fresh(5120 + 1, 'z');
  // The new file of 5121 bytes is shorter than the stored offset of 15360, so cutting starts again
  // at 0. That yields one block and an offset of 5120.
  tavo_test::write_all(logs_ + "/tavo_hc_test.log", fresh);
  ASSERT_EQ(tavo_log_cut(&file), 0);
  EXPECT_EQ(file.offset, 5120);
  EXPECT_EQ(blocks().size(), 4u);
  // The single byte past the offset is not a whole block, so nothing is cut, yet the call still
  // returns 0.
  EXPECT_EQ(tavo_log_cut(&file), 0);
  tavo_test::write_all(logs_ + "/tavo_hc_test.log", std::string(5120, 'z'));
  EXPECT_EQ(tavo_log_cut(&file), 1);  // unchanged since the last cut
}

TEST_F(LogCut, MissingFileIsAnError) {
  tavo_log_cut_file_t file{"tavo_hc_ota.log", 0};
  // A log that does not exist in the logs folder returns -1.
  EXPECT_EQ(tavo_log_cut(&file), -1);
}
