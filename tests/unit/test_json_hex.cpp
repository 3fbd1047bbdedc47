#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "json_hex_transfer.h"
#include "tavo_devlist.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

#ifndef TAVO_PLUGIN_DIR
#error "the unit tests need the sample converter libraries (plugins/)"
#endif

namespace {

using bytes = std::vector<uint8_t>;

std::string b64(const bytes& b) {
  std::vector<char> out(b.size() / 3 * 4 + 8);
  int n = Base64Encode(b.data(), out.data(), static_cast<int>(b.size()));
  return std::string(out.data(), static_cast<std::size_t>(n));
}

std::string b64(const std::string& s) { return b64(bytes(s.begin(), s.end())); }

bytes unb64(const std::string& text) {
  bytes out(text.size() / 4 * 3);
  out.resize(static_cast<std::size_t>(Base64Decode(text.c_str(), out.data(), static_cast<int>(text.size()))));
  return out;
}

// A frame as plugins/README.md describes it: start, type, body length, body,
// checksum of everything before it.
bytes frame(uint8_t type, const bytes& body) {
  bytes f;
  f.reserve(body.size() + 4);
  f.push_back(0xA5);
  f.push_back(type);
  f.push_back(static_cast<uint8_t>(body.size()));
  for (uint8_t b : body) f.push_back(b);
  unsigned sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum));
  return f;
}

// The binary status record the host keeps for a device.
std::string bin_param(const std::string& base64) {
  return "{\"base64Param\":\"" + base64 + "\",\"originLength\":" + std::to_string(base64.size() & 0xFFFF) + "}";
}

bool same_json(const std::string& a, const std::string& b) {
  cjson_ptr x = tavo_json_parse(a.c_str());
  cjson_ptr y = tavo_json_parse(b.c_str());
  return x && y && cJSON_Compare(x.get(), y.get(), 1);
}

class JsonHex : public testing::Test {
 protected:
  void SetUp() override {
    lib_dir_ = root_.mkdirs("/data/domuso/data/lib");
    for (const char* mid : {"70205", "70601", "00000"}) install(mid, mid);
    tavo_log_level_set(TAVO_LOG_WARN);
  }
  // Copies the built library of model `from` into the board as lib<to>.so,
  // replacing the file (a new inode) as the plug-in updater does.
  void install(const std::string& from, const std::string& to) {
    const std::string dst = lib_dir_ + "/lib" + to + ".so";
    std::filesystem::copy_file(std::string(TAVO_PLUGIN_DIR) + "/lib" + from + ".so", dst + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dst + ".new", dst);
  }
  // A zeroed register entry of a UDP device with the given status.
  static tavo_subdev_list_t entry(const char* mid, const std::string& status) {
    tavo_subdev_list_t e{};
    strcpy(e.mac, "a4c138000001");
    strcpy(e.mid, mid);
    strcpy(e.ver, "1.100");
    e.dev_type = DEV_TYPE_UDP;
    if (!status.empty()) {
      e.binParam = strdup(status.c_str());
      e.binParam_size = static_cast<int>(status.size() + 1);
    }
    return e;
  }
  static void release(tavo_subdev_list_t& e) {
    free(e.binParam);
    free(e.binCmd);
  }
  static std::string convert(int (*fn)(const char*, const char*, char*), const char* mid, const std::string& in,
                             int* rc) {
    std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
    *rc = fn(mid, in.c_str(), out.data());
    return *rc >= 0 ? std::string(out.data(), static_cast<std::size_t>(*rc)) : std::string();
  }

  tavo_test::TempRoot root_;
  std::string lib_dir_;
};

const bytes kPlugStatus = {0x01, 1,          // Pow on
                           0x02, 0,          // Lock off
                           0x03, 0x01, 0x2C,  // Countdown 300 s
                           0x04, 0x00, 0x3C,  // ReportFreq 60 s
                           0x05, 0x00, 0x7D,  // Power 12.5 W
                           0x06, 0, 0, 0, 7};  // RoomId 7

}  // namespace

// The device's status frame becomes {"opt","p"} JSON, and that JSON goes to
// the raw object form and back unchanged.
TEST_F(JsonHex, StatusFramesBecomeJsonAndRoundTrip) {
  struct Case {
    const char* mid;
    bytes body;
    const char* json;
  } cases[] = {
      {"70205", kPlugStatus,
       "{\"opt\":[\"Pow\",\"Lock\",\"Countdown\",\"ReportFreq\",\"Power\",\"RoomId\"],\"p\":[1,0,300,60,12.5,7],"
       "\"t\":\"dat\"}"},
      {"70205", {0x01, 0}, "{\"opt\":[\"Pow\"],\"p\":[0],\"t\":\"dat\"}"},
      {"70601", {0x01, 0xFF, 0xDD, 0x02, 65, 0x03, 100},  // -3.5 degrees
       "{\"opt\":[\"Temp\",\"Humi\",\"Battery\"],\"p\":[-3.5,65,100],\"t\":\"dat\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    int rc = 0;
    std::string status = convert(hex_to_json, c.mid, bin_param(b64(frame(0x01, c.body))), &rc);
    ASSERT_GT(rc, 0);
    EXPECT_TRUE(same_json(status, c.json)) << status;
    std::string raw = convert(json_to_rawjson, c.mid, status, &rc);
    ASSERT_GT(rc, 0);
    if (std::string(c.mid) == "70601") continue;  // a sensor has no way back
    std::string back = convert(rawjson_to_json, c.mid, raw, &rc);
    ASSERT_GT(rc, 0);
    EXPECT_TRUE(same_json(back, c.json)) << raw << " -> " << back;
  }
  int rc = 0;
  EXPECT_EQ(convert(json_to_rawjson, "70205", "{\"opt\":[\"Pow\",\"Power\"],\"p\":[1,12.5]}", &rc),
            "{\"Pow\":1,\"Power\":12.5}");
  convert(rawjson_to_json, "70205", "{\"Pow\":1,\"Volume\":3}", &rc);
  EXPECT_LT(rc, 0);
}

TEST_F(JsonHex, DamagedStatusFramesAreRefused) {
  bytes good = frame(0x01, kPlugStatus);
  bytes bad_sum = good;
  ASSERT_GE(good.size(), 4u);
  if (!bad_sum.empty()) bad_sum.back() ^= 1;
  bytes bad_start = good;
  bad_start[0] = 0x5A;
  bytes long_len = good;
  long_len[2] += 1;
  const std::string good_b64 = b64(good);
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"checksum", bin_param(b64(bad_sum))},
      {"start byte", bin_param(b64(bad_start))},
      {"command frame", bin_param(b64(frame(0x02, kPlugStatus)))},
      {"length past the end", bin_param(b64(long_len))},
      {"value cut short", bin_param(b64(frame(0x01, {0x03, 0x01})))},
      {"unknown attribute", bin_param(b64(frame(0x01, {0x09, 1})))},
      {"length record differs", "{\"base64Param\":\"" + good_b64 + "\",\"originLength\":3}"},
      {"not Base64", bin_param("pQE*AQE=")},
      {"no base64Param", "{\"originLength\":4}"},
      {"not JSON", "binStatus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    convert(hex_to_json, "70205", c.in, &rc);
    EXPECT_LT(rc, 0);
  }
}

// A "cmd" JSON becomes the device's command frame, carried in the command
// text; a scene's reqId rides along so its answer can be matched.
TEST_F(JsonHex, CommandJsonBecomesTheBinaryCommandText) {
  tavo_subdev_list_t e = entry("70205", bin_param(b64(frame(0x01, kPlugStatus))));
  const char* cmd = "{\"t\":\"cmd\",\"opt\":[\"Pow\",\"Countdown\"],\"p\":[0,600],\"mac\":\"a4c138000001\",\"reqId\":\"r1\"}";
  char buf[5120];
  int n = tavo_json_to_hex_to_buffer(cmd, &e, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<std::size_t>(n), strlen(buf));
  cjson_ptr text = tavo_json_parse(buf);
  ASSERT_TRUE(text) << buf;
  EXPECT_STREQ(tavo_json_str(text.get(), "t"), "binCmd");
  EXPECT_STREQ(tavo_json_str(text.get(), "reqId"), "r1");
  ASSERT_NE(tavo_json_str(text.get(), "binCmd"), nullptr);
  EXPECT_EQ(unb64(tavo_json_str(text.get(), "binCmd")), frame(0x02, {0x01, 0, 0x03, 0x02, 0x58}));

  // The buffer must hold the text and its NUL.
  char small[8] = "same";
  EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, &e, small, sizeof small), -1);
  EXPECT_STREQ(small, "same");
  std::vector<char> exact(static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, &e, exact.data(), n + 1), n);
  EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, &e, exact.data(), n), -1);
  release(e);
}

TEST_F(JsonHex, CommandsTheModelCannotCarryFail) {
  tavo_subdev_list_t e = entry("70205", bin_param(b64(frame(0x01, kPlugStatus))));
  const char* cmds[] = {
      "{\"t\":\"cmd\",\"opt\":[\"Volume\"],\"p\":[3]}",          // unknown
      "{\"t\":\"cmd\",\"opt\":[\"Power\"],\"p\":[10]}",          // read-only
      "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[256]}",           // out of range
      "{\"t\":\"cmd\",\"opt\":[\"Countdown\"],\"p\":[-1]}",      // out of range
      "{\"t\":\"cmd\",\"opt\":[\"Countdown\"],\"p\":[1.5]}",     // not a whole second
      "{\"t\":\"cmd\",\"opt\":[\"Pow\",\"Lock\"],\"p\":[1]}",    // arrays differ
      "{\"t\":\"cmd\",\"opt\":[],\"p\":[]}",                     // nothing to send
      "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[\"on\"]}",        // not a number
  };
  for (const char* cmd : cmds) {
    SCOPED_TRACE(cmd);
    char buf[512];
    CaptureStdout();
    EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, &e, buf, sizeof buf), -1);
    EXPECT_NE(GetCapturedStdout().find("[-1]json_to_hex is fail!"), std::string::npos);
  }
  release(e);
}

// The converter gets exactly the documented input text (seen through the
// diagnostic model that answers with its input).
TEST_F(JsonHex, ConverterInputIsExact) {
  tavo_subdev_list_t e = entry("00000", bin_param("pQEC"));
  const std::string cmd = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";
  char buf[512];
  ASSERT_GT(tavo_json_to_hex_to_buffer(cmd.c_str(), &e, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), "{\"requestParam\":\"" + b64(cmd) + "\",\"binParam\":\"pQEC\", \"ver\":\"1.100\"}");
  // A version text that would break the JSON is escaped, not pasted.
  strcpy(e.ver, "1\"2\\");
  ASSERT_GT(tavo_json_to_hex_to_buffer(cmd.c_str(), &e, buf, sizeof buf), 0);
  cjson_ptr input = tavo_json_parse(buf);
  ASSERT_TRUE(input) << buf;
  EXPECT_STREQ(tavo_json_str(input.get(), "ver"), "1\"2\\");
  release(e);
}

TEST_F(JsonHex, EntryCommandBufferIsMadeOnFirstUseAndGrows) {
  tavo_subdev_list_t e = entry("00000", bin_param("pQEC"));
  e.binParam_size = 100;
  tavo_log_level_set(TAVO_LOG_INFO);
  CaptureStdout();
  int n = tavo_json_to_hex_handle("{\"t\":\"cmd\"}", &e);
  std::string log = GetCapturedStdout();
  ASSERT_GT(n, 0);
  EXPECT_NE(log.find("'a4c138000001' applied for memory of binCmd for the first time,size:400"), std::string::npos)
      << log;
  EXPECT_EQ(e.binCmd_size, 400);
  EXPECT_EQ(static_cast<std::size_t>(n), strlen(e.binCmd));

  // A text longer than the buffer is never cut.
  const std::string long_cmd = "{\"t\":\"cmd\",\"pad\":\"" + std::string(600, 'x') + "\"}";
  n = tavo_json_to_hex_handle(long_cmd.c_str(), &e);
  ASSERT_GT(n, 400);
  EXPECT_GT(e.binCmd_size, n);
  EXPECT_EQ(std::string(e.binCmd), "{\"requestParam\":\"" + b64(long_cmd) + "\",\"binParam\":\"pQEC\", \"ver\":\"1.100\"}");

  // A failed conversion leaves the last command in place.
  std::string before = e.binCmd;
  strcpy(e.mid, "70205");
  tavo_log_level_set(TAVO_LOG_NONE);
  EXPECT_EQ(tavo_json_to_hex_handle("{\"t\":\"cmd\",\"opt\":[\"Volume\"],\"p\":[1]}", &e), -1);
  EXPECT_EQ(std::string(e.binCmd), before);
  release(e);
}

TEST_F(JsonHex, DeviceWithoutStatusCannotBeControlled) {
  tavo_subdev_list_t e = entry("70205", "");
  char buf[512];
  CaptureStdout();
  EXPECT_EQ(tavo_json_to_hex_to_buffer("{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}", &e, buf, sizeof buf), -1);
  EXPECT_EQ(tavo_json_to_hex_handle("{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}", &e), -1);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("'a4c138000001' binParam is NULL, Unable to control!"), std::string::npos) << log;
  EXPECT_EQ(e.binCmd, nullptr);
  CaptureStdout();
  EXPECT_EQ(tavo_json_to_hex_handle(nullptr, &e), -2);
  EXPECT_EQ(tavo_json_to_hex_to_buffer("{}", nullptr, buf, sizeof buf), -2);
  GetCapturedStdout();
  release(e);
}

TEST_F(JsonHex, BridgeFailuresAndUnsafeModelIds) {
  struct Case {
    int (*fn)(const char*, const char*, char*);
    const char* mid;
    int rc;
  } cases[] = {
      {hex_to_json, "99999", -1},      // no library
      {json_to_hex, "70601", -1},      // a sensor takes no commands
      {rawjson_to_json, "70601", -1},  // nor raw JSON
      {hex_to_json, "../lib/70205", -2},
      {hex_to_json, "/70205", -2},
      {json_to_hex, "..", -2},
      {json_to_rawjson, "", -2},
      {hex_to_json, nullptr, -2},
  };
  tavo_log_level_set(TAVO_LOG_NONE);
  const std::string in = bin_param(b64(frame(0x01, kPlugStatus)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mid ? c.mid : "null");
    int rc = 0;
    convert(c.fn, c.mid, in, &rc);
    EXPECT_EQ(rc, c.rc);
  }
  char out[16];
  EXPECT_EQ(hex_to_json("70205", nullptr, out), -2);
  EXPECT_EQ(hex_to_json("70205", "{}", nullptr), -2);
}

// No library is kept loaded: a model's library replaced on the board is the
// one the very next conversion uses.
TEST_F(JsonHex, ReplacedLibraryIsUsedByTheNextCall) {
  tavo_subdev_list_t e = entry("70205", bin_param(b64(frame(0x01, kPlugStatus))));
  const char* cmd = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";
  char buf[512];
  EXPECT_GT(tavo_json_to_hex_to_buffer(cmd, &e, buf, sizeof buf), 0);
  install("70601", "70205");
  tavo_log_level_set(TAVO_LOG_NONE);
  EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, &e, buf, sizeof buf), -1);
  int rc = 0;
  std::string status = convert(hex_to_json, "70205", bin_param(b64(frame(0x01, {0x02, 40}))), &rc);
  EXPECT_TRUE(same_json(status, "{\"opt\":[\"Humi\"],\"p\":[40],\"t\":\"dat\"}")) << status;
  install("70205", "70205");
  EXPECT_GT(tavo_json_to_hex_to_buffer(cmd, &e, buf, sizeof buf), 0);
  release(e);
}

// A scene goes to the device with the command it runs: the room's default
// scenes carry their "Pow", and the converter builds the frame from it. A
// scene without a command gives the plug's converter nothing to build.
TEST_F(JsonHex, SceneCommandReachesTheConverter) {
  // The echo model hands back the converter's input, so the test sees the
  // scene exactly as the device's library gets it.
  tavo_subdev_list_t rec = entry("00000", "");
  tavo_subdev_list_t* e = product_add_subdev_to_host(&rec);
  ASSERT_NE(e, nullptr);
  const std::string status = bin_param("AAAA");
  e->binParam = strdup(status.c_str());
  e->binParam_size = static_cast<int>(status.size() + 1);
  cjson_ptr on = tavo_json_parse(R"({"t":"cmd","opt":["Pow"],"p":[1]})");
  cjson_ptr off_text(cJSON_CreateString(R"({"t":"cmd","opt":["Pow"],"p":[0]})"));
  cjson_ptr not_json(cJSON_CreateString("Pow"));
  struct Case {
    const char* name;
    const cJSON* cmd;
    int rc;
    const char* runs;  // the scene's "cmd" as the converter sees it; null: none
  } cases[] = {
      {"room on", on.get(), 0, R"({"t":"cmd","opt":["Pow"],"p":[1]})"},
      {"room off, command as text", off_text.get(), 0, R"({"t":"cmd","opt":["Pow"],"p":[0]})"},
      {"deletion: no command", nullptr, 0, nullptr},
      {"text that is no command", not_json.get(), -1, nullptr},
  };
  tavo_log_level_set(TAVO_LOG_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bincmd_retry_reset();
    EXPECT_EQ(tavo_udpdev_set_scene(e, 3 * 65536 + 1, 1, "r7", 3, c.cmd), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(bincmd_retry_count(e->mac), 0);
      continue;
    }
    ASSERT_EQ(bincmd_retry_count(e->mac), 1);
    bincmd_retry_pass();  // the command becomes the device's current binCmd
    cjson_ptr sent = tavo_json_parse(e->binCmd != nullptr ? e->binCmd : "");
    ASSERT_TRUE(sent);
    const char* param = tavo_json_str(sent.get(), "requestParam");
    ASSERT_NE(param, nullptr);
    const bytes raw = unb64(param);
    cjson_ptr scene = tavo_json_parse(std::string(raw.begin(), raw.end()).c_str());
    ASSERT_TRUE(scene);
    EXPECT_EQ(cJSON_GetObjectItem(scene.get(), "sceneId")->valuedouble, 3 * 65536 + 1);
    EXPECT_STREQ(tavo_json_str(scene.get(), "reqId"), "r7");
    // The command is kept by the scene, never run at once.
    EXPECT_EQ(cJSON_GetObjectItem(scene.get(), "opt"), nullptr);
    const cJSON* runs = cJSON_GetObjectItem(scene.get(), "cmd");
    EXPECT_EQ(runs != nullptr ? tavo_json_print(runs) : "none", c.runs != nullptr ? c.runs : "none");
  }
  bincmd_retry_reset();
  product_host_list_reset();
}
