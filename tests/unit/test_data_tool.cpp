/*
 * Tests of the common data-tool helpers: MD5 digests and checksum-list checks, version text cut
 * from file names, random keys, numeric string comparison, pulling JSON objects out of raw text,
 * path and folder helpers, shell commands, whole-file reads and small text helpers. Each test
 * makes scratch files under a TempRoot. The fixture records the log level before each test and
 * restores it after. Tests that check failure logs set the level and capture stdout around the
 * call; tests expecting failures set the level to none so the output stays quiet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Frees texts that the C helpers return from malloc, such as md5_compute_file_string and
// tavo_executeCommand; a null result is never passed to free.
struct malloc_deleter {
  void operator()(char* p) const { free(p); }
};
using malloc_text = std::unique_ptr<char, malloc_deleter>;

}  // namespace

// The tests change the log level; each puts back what it found, so the
// tests after it see the level they expect in one process too.
class DataTool : public testing::Test {
 protected:
  void SetUp() override { level_ = tavo_log_level_get(); }
  void TearDown() override { tavo_log_level_set(level_); }
  // Filled in SetUp; the 0 only stands until SetUp runs.
  int level_ = 0;
};

TEST_F(DataTool, Md5TextsOfStringsAndFiles) {
  tavo_test::TempRoot root;
  char out[33];
  // out holds 32 hex digits plus the terminator. md5_to_hex_string writes upper case and the
  // _small form writes lower case; both expected values are the standard MD5 digests of the empty
  // string and of "abc".
  ASSERT_EQ(md5_to_hex_string("", out), 0);
  EXPECT_STREQ(out, "D41D8CD98F00B204E9800998ECF8427E");
  ASSERT_EQ(md5_to_hex_string_small("abc", out), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");

  // The file digest covers the contents up to the first NUL byte.
  const std::string file = root.path() + "/it's a file.bin";
  tavo_test::write_all(file, std::string("abc\0def", 7));
  malloc_text digest(md5_compute_file_string(file.c_str()));
  ASSERT_TRUE(digest);
  // The file holds "abc\0def", and its digest equals the one for "abc", so the read stops at the
  // NUL.
  EXPECT_STREQ(digest.get(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_FALSE(malloc_text(md5_compute_file_string((root.path() + "/missing").c_str())));

  // md5sum sees the whole file, and a name with a quote and blanks is one word.
  ASSERT_EQ(file_md5sum_get(file.c_str(), out), 0);
  std::string expected;
  ASSERT_EQ(tavo_run_read({"md5sum", file}, expected, 100), 0);
  // md5sum prints the digest, two spaces and then the name, so only its first 32 characters are
  // compared.
  EXPECT_EQ(std::string(out), expected.substr(0, 32));
  EXPECT_EQ(file_md5sum_get((root.path() + "/missing").c_str(), out), -1);
}

// Verification passes only when every listed file matches: one good line next
// to a failed one, or a failed file whose name holds "OK", must not pass.
TEST_F(DataTool, Md5ListVerifiesEveryFile) {
  tavo_test::TempRoot root;
  const std::string good = root.path() + "/good.tar";
  const std::string bad = root.path() + "/BOOK.tar";
  tavo_test::write_all(good, "archive");
  tavo_test::write_all(bad, "archive");
  char sum[33];
  ASSERT_EQ(file_md5sum_get(good.c_str(), sum), 0);
  // A line in md5sum's check format: the digest, two spaces, then the path.
  const std::string good_line = std::string(sum) + "  " + good + "\n";
  // Thirty-two zeros can never be the digest of "archive", so this file always fails the check.
  const std::string bad_line = std::string(32, '0') + "  " + bad + "\n";
  struct Case {
    const char* what;
    std::string list;
    int rc;
  } cases[] = {
      {"one good file", good_line, 0},
      {"good and bad", good_line + bad_line, -1},
      {"bad name holding OK", bad_line, -1},
      {"no checksum lines", "nothing here\n", -1},
  };
  const std::string list = root.path() + "/sums.md5";
  tavo_log_level_set(TAVO_LOG_NONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavo_test::write_all(list, c.list);
    // Every case overwrites the same list file, so no earlier case's lines carry over.
    EXPECT_EQ(tavo_file_md5_verify(list.c_str()), c.rc);
  }
  EXPECT_EQ(tavo_file_md5_verify((root.path() + "/no list").c_str()), -1);
}

TEST_F(DataTool, VersionBetweenVAndSuffix) {
  struct Case {
    const char* text;
    const char* suffix;
    int rc;
    const char* version;
    const char* log;
  } cases[] = {
      {"480917203366+QMR22C7V1.100.img", ".img", 0, "1.100", ""},
      {"fw_V2.3.4.tar.gz", ".tar", 0, "2.3.4", ""},
      {"480917203366+QMR22C71.100.img", ".img", -1, "", "Have not V or suffix,source:"},
      {"QMR22C7V1.100.bin", ".img", -1, "", "Have not V or suffix,source:"},
      {"QMR22C7V.img", ".img", -1, "", "version extract fail ,source:"},
      {"a.img_V1.2.img", ".img", -1, "", "version extract fail ,source:"},  // suffix before the V
      {"V1.2.3.4.5.6.7.8.9.img", ".img", -1, "", "version extract fail ,source:"},  // longer than out
  };
  // At WARN the failure messages reach stdout. Success cases expect the empty log text, which find
  // matches in any output.
  tavo_log_level_set(TAVO_LOG_WARN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // "unchanged" fills 10 of the 12 bytes, so any write on a failed call would show in the STREQ.
    char out[12] = "unchanged";
    CaptureStdout();
    // The version is the text between the V and the suffix. For example, "fw_V2.3.4.tar.gz" with
    // ".tar" gives "2.3.4", so the suffix need not end the name. The nine-part version is 17
    // characters and cannot fit in 12 bytes.
    EXPECT_EQ(version_extract_in_string(c.text, out, c.suffix), c.rc);
    std::string log = GetCapturedStdout();
    EXPECT_STREQ(out, c.rc == 0 ? c.version : "unchanged");
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Keys and salts come from the system's generator: two draws in the same
// second (or on two hosts started together) differ, and every character is
// one of the set.
TEST_F(DataTool, RandomKeysDifferWithinOneSecondAndKeepTheirCharacters) {
  const std::string charset = TAVO_KEY_CHARSET;
  for (int length : {1, 6, 16, 32}) {
    SCOPED_TRACE(length);
    std::set<std::string> seen;
    for (int draw = 0; draw < 8; ++draw) {
      char buf[64];
      // The '#' fill shows whether random_key_create writes a terminator at buf[length]; the test
      // expects it does not.
      memset(buf, '#', sizeof buf);
      random_key_create(buf, length);
      EXPECT_EQ(buf[length], '#');  // no terminator
      const std::string key(buf, static_cast<std::size_t>(length));
      EXPECT_EQ(key.find_first_not_of(charset), std::string::npos) << key;
      seen.insert(key);
    }
    // Eight one-character keys may repeat; longer ones never do in practice.
    EXPECT_GE(seen.size(), length == 1 ? 2u : 8u);
  }
  std::set<uint32_t> words;
  for (int i = 0; i < 8; ++i) words.insert(tavo_random_32());
  // Eight 32-bit draws may hold one repeat at most.
  EXPECT_GE(words.size(), 7u);

  // Every character of a set is drawn, none outside it.
  char many[4000];
  tavo_random_text(many, sizeof many, "abc");
  // The whole buffer goes into the set, so every one of the 4000 bytes must be a set character.
  // Each of a, b and c must also appear at least once.
  EXPECT_EQ(std::set<char>(many, many + sizeof many), (std::set<char>{'a', 'b', 'c'}));
}

TEST_F(DataTool, CompareNumericStrings) {
  struct Case {
    const char* a;
    const char* b;
    int rc;
  } cases[] = {
      {"10", "9", 1},
      {"9", "10", -1},
      {"007", "7", 0},
      {"-5", "3", -1},
      {"-5", "-10", 1},
      {"+3", "3", 0},
      {"-0", "0", 0},
      {"", "0", 0},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"99999999999999999999", "18446744073709551615", 1},  // past 64 bits
      {nullptr, "1", -2},
      {"1", nullptr, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "null") + " vs " + (c.b ? c.b : "null"));
    // The result is 1, 0 or -1, or -2 when either side is null. Leading zeros and a plus sign are
    // ignored, "-0" and "" both equal "0", and digits are compared without any 64-bit conversion.
    // For example, "99999999999999999999" is greater than 18446744073709551615 even though both
    // have 20 digits.
    EXPECT_EQ(compare_numeric_strings(c.a, c.b), c.rc);
  }
}

TEST_F(DataTool, JsonPackageTakesTheFirstWholeObject) {
  struct Case {
    const char* what;
    std::string source;
    std::size_t dest_size;
    const char* object;  // null: no result
  } cases[] = {
      {"leading noise, nested, then a second object", "xx\n{\"a\":{\"b\":{}}}{\"c\":1}", 64, "{\"a\":{\"b\":{}}}"},
      {"two objects back to back", "{\"a\":1}{\"b\":2}", 64, "{\"a\":1}"},
      {"closing brace inside a string", "{\"name\":\"a}b\",\"x\":1} tail", 64, "{\"name\":\"a}b\",\"x\":1}"},
      {"opening brace inside a string", "{\"name\":\"{{\"}", 64, "{\"name\":\"{{\"}"},
      {"escaped quote before a brace", "{\"n\":\"q\\\"}\",\"m\":\"\\\\\"}", 64, "{\"n\":\"q\\\"}\",\"m\":\"\\\\\"}"},
      {"exact fit", "{\"abc\":1}", 10, "{\"abc\":1}"},
      {"one byte short", "{\"abc\":1}", 9, nullptr},
      {"missing closing brace", "{\"a\":{\"b\":1}", 64, nullptr},
      {"no object", "just text }", 64, nullptr},
      {"empty source", "", 64, nullptr},
  };
  tavo_log_level_set(TAVO_LOG_NONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The '#' fill makes a missing terminator fail the STREQ. With dest_size 10 the 9-character
    // object fits with its NUL; with 9 it does not, and the call returns null.
    std::vector<char> dest(c.dest_size, '#');
    const char* end = tavo_json_package_get(c.source.c_str(), dest.data(), dest.size());
    if (c.object == nullptr) {
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(dest.data(), c.object);
    // The result points at the object's closing brace in the source.
    EXPECT_EQ(end, c.source.c_str() + c.source.find(c.object) + strlen(c.object) - 1);
  }
  char dest[8];
  EXPECT_EQ(tavo_json_package_get(nullptr, dest, sizeof dest), nullptr);
  EXPECT_EQ(tavo_json_package_get("{}", nullptr, 8), nullptr);
}

TEST_F(DataTool, JsonStreamYieldsEachObjectInTurn) {
  const std::string payload = "noise{\"a\":1}garbage {\"b\":{\"c\":\"}\"}}\n{\"d\":[{}]}{\"partial\":";
  const char* cursor = payload.c_str();
  std::vector<std::string> objects;
  char* item = nullptr;
  // Each call moves the cursor past the object it returns and hands back a malloc'd copy that the
  // caller frees. Braces inside strings, such as "}", do not count. Noise between objects is
  // skipped.
  while (get_json_item_iter_str(&cursor, &item) != nullptr) {
    objects.emplace_back(item);
    EXPECT_TRUE(tavo_json_parse(item)) << item;
    free(item);
  }
  // At the end the call returns null and sets item to null, so the loop leaves nothing to free.
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(objects, (std::vector<std::string>{"{\"a\":1}", "{\"b\":{\"c\":\"}\"}}", "{\"d\":[{}]}"}));
  EXPECT_STREQ(cursor, "{\"partial\":");  // an unfinished object stays for the next round
  const char* null_cursor = nullptr;
  EXPECT_EQ(get_json_item_iter_str(&null_cursor, &item), nullptr);
}

TEST_F(DataTool, PathExtraction) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"/data/domuso/data/lib/lib70205.so", "/data/domuso/data/lib/"},
               {"lib70205.so", "./"},
               {"/init", "/"},
               {"sub/dir/", "sub/dir/"},
               {"", "./"}};
  for (const auto& c : cases) {
    char out[64] = "unchanged";
    // The folder part keeps its trailing slash; a name with no slash, or an empty one, gives "./".
    // A path that ends in a slash is returned whole.
    EXPECT_EQ(path_extraction(c.path, out), 0) << c.path;
    EXPECT_STREQ(out, c.dir);
  }
  char small[6] = "same";
  tavo_log_level_set(TAVO_LOG_NONE);
  // "/data/" plus its NUL needs 7 bytes but small has 6, so the call fails and leaves small as it
  // was. "./" fits, so "x" succeeds.
  EXPECT_EQ(path_extraction("/data/x", small), -1);
  EXPECT_STREQ(small, "same");
  EXPECT_EQ(path_extraction("x", small), 0);
}

TEST_F(DataTool, FolderHelpers) {
  tavo_test::TempRoot root;
  // A folder whose name would break an unquoted command line.
  const std::string dir = root.path() + "/it's $(plugins)";
  // Missing parents are made along the way, and a path that already exists also returns 0.
  ASSERT_EQ(create_directories((dir + "/deep/er").c_str()), 0);
  EXPECT_EQ(create_directories((dir + "/deep/er").c_str()), 0);  // already there
  for (const char* name : {"lib70205.so", "lib70601.so", "notes.txt", "so_config.json"})
    tavo_test::write_all(dir + "/" + name, "x");
  mkdir((dir + "/libdir.so").c_str(), 0755);

  EXPECT_EQ(count_files_in_directory(dir.c_str(), ".so"), 2);
  // The folder holds four files plus the folders "deep" and "libdir.so". The count of 4 with no
  // suffix shows folders are left out.
  EXPECT_EQ(count_files_in_directory(dir.c_str(), nullptr), 4);
  EXPECT_EQ(count_files_in_directory((root.path() + "/none").c_str(), ".so"), -1);
  // The shell count lists folders too, as `ls` does.
  EXPECT_EQ(file_counters(dir.c_str(), "\\.so$"), 3);

  char names[4][TAVO_FILE_NAME_MAX];
  // The 4 caps how many names are stored. The names come back as full paths in no fixed order, so
  // they are sorted first.
  ASSERT_EQ(fileName_extract_in_direction(dir.c_str(), names, 4, ".so"), 2);
  std::vector<std::string> got = {names[0], names[1]};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{dir + "/lib70205.so", dir + "/lib70601.so"}));
  EXPECT_EQ(fileName_extract_in_direction(dir.c_str(), names, 1, ".so"), 1);

  tavo_log_level_set(TAVO_LOG_NONE);
  // A component that is a file cannot become a folder.
  EXPECT_EQ(create_directories((dir + "/notes.txt/sub").c_str()), -1);
  const std::string made = root.path() + "/made by mkdir";
  // Despite its name, file_create makes a folder; calling it again returns 0, and a missing parent
  // returns -1.
  EXPECT_EQ(file_create(made.c_str()), 0);
  struct stat st{};
  EXPECT_TRUE(stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(file_create(made.c_str()), 0);
  EXPECT_EQ(file_create((root.path() + "/no/parent").c_str()), -1);
}

TEST_F(DataTool, CommandsAndFileRead) {
  tavo_test::TempRoot root;
  // The command's output comes back exactly as printed, with no newline added; a command that
  // prints nothing gives "" rather than null.
  malloc_text out(tavo_executeCommand("printf 'line 1\\nline 2'"));
  ASSERT_TRUE(out);
  EXPECT_STREQ(out.get(), "line 1\nline 2");
  malloc_text empty(tavo_executeCommand("true"));
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty.get(), "");

  tavo_log_level_set(TAVO_LOG_WARN);
  CaptureStdout();
  // A non-zero exit status returns -1, and the log names the status and the command. The command's
  // own output is never echoed to stdout.
  EXPECT_EQ(tavo_executeCommand_nonret("echo discarded; exit 3"), -1);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("[tavo_executeCommand_nonret]-------- close fail 3 ,cmd :echo discarded; exit 3----------!!!!! \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("discarded\n"), std::string::npos);
  EXPECT_EQ(tavo_executeCommand_nonret("true"), 0);

  const std::string file = root.path() + "/big";
  std::string content(100000, 'x');
  content[5] = '\0';  // read in full, past any NUL
  tavo_test::write_all(file, content);
  char* buf = nullptr;
  // Success here is 1, not 0. All 100000 bytes are read past the NUL at offset 5, and one
  // terminator is added after them.
  ASSERT_EQ(tavo_file_read(file.c_str(), &buf), 1);
  EXPECT_EQ(memcmp(buf, content.data(), content.size()), 0);
  EXPECT_EQ(buf[content.size()], '\0');
  free(buf);
  tavo_log_level_set(TAVO_LOG_NONE);
  EXPECT_EQ(tavo_file_read((root.path() + "/missing").c_str(), &buf), -1);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(DataTool, TextHelpers) {
  char dest[32];
  // Every ':' is dropped and the length of what remains is returned: 17 characters less 5 colons
  // gives 12.
  EXPECT_EQ(string_char_filter("a4:c1:38:00:00:01", dest, ':'), 12);
  EXPECT_STREQ(dest, "a4c138000001");
  EXPECT_EQ(string_char_filter("", dest, ':'), 0);
  EXPECT_STREQ(dest, "");

  cjson_ptr array = tavo_json_parse("[1,\"Pow\",null,\"Lock\",\"Pow\"]");
  // The result is the index of the first matching string, so the second "Pow" at 4 is never
  // reported. Numbers and null entries are skipped, and an object gives -1 even when it holds the
  // text.
  EXPECT_EQ(array_contains_string(array.get(), "Pow"), 1);
  EXPECT_EQ(array_contains_string(array.get(), "Lock"), 3);
  EXPECT_EQ(array_contains_string(array.get(), "Countdown"), -1);
  cjson_ptr object = tavo_json_parse("{\"Pow\":\"Pow\"}");
  EXPECT_EQ(array_contains_string(object.get(), "Pow"), -1);

  struct Case {
    const char* text;
    int rc;
    int month, day, hour, minute;
  } cases[] = {{"3月15日8时30分", 0, 3, 15, 8, 30},
               {"12月31日23时59分开灯", 0, 12, 31, 23, 59},
               {"3月15日8时", -1, 0, 0, 0, 0},
               {"March 15", -1, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int m = 0, d = 0, h = 0, mi = 0;
    // All four fields, from month through minute, must be present. Text after the minute is
    // ignored, and a text that stops at the hour fails.
    ASSERT_EQ(extract_time_info(c.text, &m, &d, &h, &mi), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<int>({m, d, h, mi}), std::vector<int>({c.month, c.day, c.hour, c.minute}));
    }
  }
}
