#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

#include "common/tavo_log.h"
#include "tavo_mid_config.h"
#include "tavo_test_support.h"

using tavo_test::write_all;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

enum class FileIs { Missing, Folder, Text };

class MidConfig : public testing::Test {
 protected:
  void SetUp() override {
    dir = root.mkdirs("/data/domuso/data");
    file = dir + "/mid_config.json";
    tavo_mid_config_reset();
    saved_level = tavo_log_level_get();
    tavo_log_level_set(TAVO_LOG_INFO);
  }
  void TearDown() override {
    tavo_mid_config_reset();
    tavo_log_level_set(saved_level);
  }
  int saved_level = TAVO_LOG_WARN;

  void put(FileIs kind, const std::string& text = "") const {
    std::string cmd = "rm -rf " + tavo_shell_quote(file);
    ASSERT_EQ(system(cmd.c_str()), 0);
    if (kind == FileIs::Folder) {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    if (kind == FileIs::Text) write_all(file, text);
  }

  // Runs a load and returns its result; `out` gets what it logged.
  static int logged(int (*load)(), std::string& out) {
    CaptureStdout();
    int rc = load();
    out = GetCapturedStdout();
    return rc;
  }

  // The level letter of the first log line holding `text`, or "" when none does.
  static std::string level_of(const std::string& out, const std::string& text) {
    std::size_t at = out.find(text);
    if (at == std::string::npos) return "";
    std::size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::smatch m;
    const std::string head = out.substr(line, at - line);
    return std::regex_search(head, m, std::regex(R"(\[([EWID])\]\[)")) ? m[1].str() : "?";
  }

  static bool has_key(const cJSON* doc, const char* key) {
    return doc != nullptr && cJSON_GetObjectItemCaseSensitive(doc, key) != nullptr;
  }

  tavo_test::TempRoot root;
  std::string dir;
  std::string file;
};

}  // namespace

// At start: a file that cannot be read is reported and fails; a file that is
// not JSON leaves no document; a good file becomes the document.
TEST_F(MidConfig, StartLoadReportsUnreadableAndUnparsableFiles) {
  struct Step {
    const char* name;
    FileIs file;
    const char* text;
    int rc;
    const char* log;     // expected log text
    const char* level;   // its level letter
    const char* has;     // key of the document afterwards; null: no document
  } steps[] = {
      {"missing file", FileIs::Missing, "", -1, "read is fail form ", "W", nullptr},
      {"good file", FileIs::Text, R"({"70503":{"type":1}})", 0, nullptr, nullptr, "70503"},
      // A failed read keeps what was loaded before.
      {"folder in its place", FileIs::Folder, "", -1, "read is fail form ", "W", "70503"},
      {"cut file", FileIs::Text, R"({"70503":{"type":)", 0, "!!!!mid config parse to json failed!!!!\n", "W", nullptr},
      {"empty file", FileIs::Text, "", 0, "!!!!mid config parse to json failed!!!!\n", "W", nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    put(s.file, s.text);
    std::string out;
    EXPECT_EQ(logged(tavo_mid_config_init, out), s.rc);
    if (s.log != nullptr) {
      std::string text = s.log;
      if (s.rc == -1) text += file + "\n";
      EXPECT_EQ(level_of(out, text), s.level) << out;
    }
    if (s.has != nullptr) EXPECT_TRUE(has_key(get_mid_config_json(), s.has));
    else EXPECT_EQ(get_mid_config_json(), nullptr);
  }
}

// A new file that cannot be read or parsed leaves the document in force; a
// good one replaces it, and the replaced document stays readable for callers
// still walking it.
TEST_F(MidConfig, UpdateReplacesTheDocumentOnlyWithAGoodFile) {
  put(FileIs::Text, R"({"old":1})");
  ASSERT_EQ(tavo_mid_config_init(), 0);
  cJSON* before = get_mid_config_json();
  ASSERT_TRUE(has_key(before, "old"));

  struct Bad {
    const char* name;
    FileIs file;
    const char* text;
  } bad[] = {
      {"missing", FileIs::Missing, ""},
      {"folder", FileIs::Folder, ""},
      {"not JSON", FileIs::Text, "{\"new\":"},
      {"empty", FileIs::Text, ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    put(b.file, b.text);
    std::string out;
    EXPECT_EQ(logged(tavo_mid_config_update, out), -1);
    EXPECT_EQ(level_of(out, "mid configuration update failed\n"), "W") << out;
    EXPECT_EQ(out.find("successed"), std::string::npos);
    EXPECT_EQ(get_mid_config_json(), before);
  }

  put(FileIs::Text, R"({"new":2})");
  std::string out;
  EXPECT_EQ(logged(tavo_mid_config_update, out), 0);
  EXPECT_NE(level_of(out, "mid configuration update successed\n"), "") << out;
  cJSON* after = get_mid_config_json();
  EXPECT_TRUE(has_key(after, "new"));
  EXPECT_FALSE(has_key(after, "old"));
  EXPECT_TRUE(has_key(before, "old"));
}
