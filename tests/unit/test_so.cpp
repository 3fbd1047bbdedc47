// Plug-in versions, extension rules, hostile archives, and updates from an
// announcement to the installed library against the simulated download
// server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "json_hex_transfer.h"
#include "tavo_info.h"
#include "tavo_sim_download.h"
#include "tavo_so.h"
#include "tavo_so_archive.h"
#include "tavo_test_support.h"

using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;

namespace {

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kHomeMac = "0a0b0c0d0e0f1111";

// The assertion fails the test and returns only from this helper, not from the test that called
// it, so the test's later steps still run after a failed command.
void sh(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

TEST(SoVersion, ComparesThreeNumbersWithOrWithoutV) {
  struct {
    const char* a;
    const char* b;
    int want;
  } const rows[] = {
      {"V1.2.10", "1.2.9", 1}, {"1.2.9", "v1.2.10", -1}, {"V1.0.0", "1.0.0", 0}, {"2.0.0", "10.0.0", -1},
      {"1.2", "1.2.0", -2},    {"1.2.0", "1.2", -2},     {"1.2.3.4", "1.2.3", -2}, {"1.a.3", "1.2.3", -2},
      {"1.2.3 ", "1.2.3", -2}, {"", "1.0.0", -2},        {nullptr, "1.0.0", -2},   {"1.0.0", nullptr, -2},
      {"-1.0.0", "1.0.0", -2},
  };
  for (const auto& r : rows) {
    // A null side is printed as "null" because streaming a null char pointer into the failure
    // message is undefined.
    EXPECT_EQ(so_version_compare(r.a, r.b), r.want) << (r.a ? r.a : "null") << " vs " << (r.b ? r.b : "null");
  }
}

// The rules are judged against kHomeMac and the version V1.100. Following the rows, a supportVer
// entry matches with or without its first character. Any unsupportMac entry naming the MAC or the
// version overrides a support match, and an object with no support entry is refused.
TEST(SoVersion, ExtensionRules) {
  struct {
    const char* rules;
    int want;
  } const rows[] = {
      {R"({"supportMac":["0a0b0c0d0e0f1111"]})", 0},
      {R"({"supportVer":["V1.100"]})", 0},
      {R"({"supportVer":["1.100"]})", 0},  // with or without its first character
      {R"({"supportMac":["0a0b0c0d0e0f1111"],"unsupportMac":["0a0b0c0d0e0f1111"]})", -1},
      {R"({"supportMac":["0a0b0c0d0e0f1111"],"unsupportMac":["1.100"]})", -1},  // versions come from that list
      {R"({"supportMac":["ffffffffffffffff"]})", -1},
      {R"({})", -1},
  };
  for (const auto& r : rows) {
    // The parsed tree is owned by cjson_ptr and freed at the end of each iteration.
    cjson_ptr rules = tavo_json_parse(r.rules);
    EXPECT_EQ(so_exten_verify(rules.get(), kHomeMac, "V1.100"), r.want) << r.rules;
  }
}

class SoBoard : public testing::Test {
 protected:
  // The device identity the update code reads (key, mid 70503, home MAC, hidver) is filled before
  // each test. The plug-in config and list are reset so versions recorded by one test never leak
  // into the next.
  void SetUp() override {
    tavo_log_level_set(TAVO_LOG_INFO);
    snprintf(tavo_dev_info.default_key, sizeof tavo_dev_info.default_key, "%s", kKey);
    snprintf(tavo_dev_info.mid_str, sizeof tavo_dev_info.mid_str, "%s", "70503");
    snprintf(tavo_dev_info.home_mac_str, sizeof tavo_dev_info.home_mac_str, "%s", kHomeMac);
    snprintf(tavo_dev_info.hidver, sizeof tavo_dev_info.hidver, "%s", "V1.100");
    lib = root.mkdirs("/data/domuso/data/lib");
    work = root.mkdirs("/work");
    tavo_so_config_reset();
    tavo_so_list_reset();
  }
  void TearDown() override {
    tavo_so_config_reset();
    tavo_so_list_reset();
  }
  // A gzip tar of the files named (paths relative to dir).
  std::string pack(const std::string& name, const std::string& dir, const std::string& members) {
    // Only the output and folder are quoted; members stays unquoted so that several
    // space-separated names can be passed at once.
    const std::string out = work + "/" + name;
    sh("tar -czf " + tavo_shell_quote(out) + " -C " + tavo_shell_quote(dir) + " " + members);
    return out;
  }
  // A single-library package lib<mid>.tar.gz holding lib<mid>.so.
  std::string lib_package(const std::string& mid, const std::string& content) {
    // The .so holds arbitrary text, not a loadable library; the install tests only compare file
    // contents.
    const std::string dir = work + "/src_" + mid;
    sh("mkdir -p " + dir);
    write_all(dir + "/lib" + mid + ".so", content);
    return pack("lib" + mid + ".tar.gz", dir, "lib" + mid + ".so");
  }
  void seed(const std::string& so_config) {
    write_all(root.path() + "/data/domuso/data/so_config.json", so_config);
    // This assertion fails only seed itself; the test goes on with whatever config was loaded
    // before.
    ASSERT_EQ(tavo_so_config_load(), 0);
  }
  std::string version_of(const char* mid) {
    char v[32] = {0};
    // An empty string on lookup failure makes a missing module fail the caller's comparison
    // instead of returning an uninitialised buffer.
    return get_soVersion_by_mid(mid, v, sizeof v) == 0 ? v : "";
  }
  std::string announce(const std::string& mid, const std::string& version, const std::string& url,
                       const std::string& extention = "") {
    cjson_ptr info(cJSON_CreateObject());
    cJSON_AddStringToObject(info.get(), "mid", mid.c_str());
    cJSON_AddStringToObject(info.get(), "code", "480917203366");
    cJSON* so = cJSON_AddObjectToObject(info.get(), "so");
    cJSON_AddStringToObject(so, "fileHttps", url.c_str());
    cJSON_AddStringToObject(so, "version", version.c_str());
    if (!extention.empty()) cJSON_AddStringToObject(so, "extention", extention.c_str());
    return tavo_cloud::announcement_seal(tavo_json_print(info.get()), kKey);
  }
  std::string serve(const std::string& path, const std::string& file, const std::string& md5 = "") {
    // The file's bytes are published at path, and its MD5 goes in the m query. A caller-supplied
    // md5, such as 32 zeros, announces a checksum the body cannot match.
    const std::string body = read_all(file);
    server.put(path, {body, "", ""});
    // http_port() is read after start, so the URL carries the port the server actually bound.
    return "http://127.0.0.1:" + std::to_string(server.http_port()) + path +
           "?m=" + (md5.empty() ? tavo_cloud::md5_hex(body) : md5);
  }

  tavo_test::TempRoot root;
  tavo_cloud::DownloadServer server;
  std::string lib, work;
};

TEST_F(SoBoard, HostileArchivesChangeNothing) {
  const std::string src = work + "/hostile";
  // One source tree supplies every hostile member: a plain file f, a symlink to /etc/passwd, a
  // hard link to f, and a FIFO.
  sh("mkdir -p " + src + "/sub && echo x > " + src + "/f && ln -s /etc/passwd " + src + "/link && ln " + src + "/f " +
     src + "/hard && mkfifo " + src + "/fifo");
  struct {
    const char* name;
    std::string create;
  } const rows[] = {
      {"dotdot", "cd " + src + "/sub && tar -czPf " + work + "/dotdot.tgz ../f"},
      {"absolute", "tar -czPf " + work + "/absolute.tgz " + src + "/f"},
      {"symlink", "tar -czf " + work + "/symlink.tgz -C " + src + " f link"},
      {"hardlink", "tar -czf " + work + "/hardlink.tgz -C " + src + " f hard"},
      {"fifo", "tar -czf " + work + "/fifo.tgz -C " + src + " f fifo"},
      {"garbage", "echo not-an-archive > " + work + "/garbage.tgz"},
  };
  for (const auto& r : rows) {
    sh(r.create);
    const std::string target = root.path() + "/target_" + r.name;
    EXPECT_EQ(tavo_archive_extract_safe(work + "/" + r.name + ".tgz", target), -1) << r.name;
    // Even the harmless f must be absent: a refused archive leaves nothing behind, neither in the
    // target nor beside it.
    EXPECT_FALSE(exists(target + "/f")) << r.name;
    EXPECT_FALSE(exists(root.path() + "/f")) << r.name;
  }
  // A plain archive of files and folders goes in whole.
  sh("tar -czf " + work + "/good.tgz -C " + src + " f sub");
  EXPECT_EQ(tavo_archive_extract_safe(work + "/good.tgz", root.path() + "/good"), 0);
  EXPECT_EQ(read_all(root.path() + "/good/f"), "x\n");
}

TEST_F(SoBoard, AnnouncementDownloadsVerifiesInstallsAndRecords) {
  ASSERT_TRUE(server.start(0, -1, work + "/server"));
  seed(R"({"70504":{"ver":"1.0.0"}})");
  write_all(lib + "/lib70504.so", "old");
  const std::string topic = "firmware/70504_480917203366/7";

  // A package whose MD5 differs from the address's is not unpacked.
  const std::string bad = serve("/so/bad/lib70504.tar.gz", lib_package("70504", "bad"), std::string(32, '0'));
  EXPECT_EQ(so_version_info_handle(topic.c_str(), announce("70504", "1.0.1", bad).c_str()), -1);
  EXPECT_EQ(read_all(lib + "/lib70504.so"), "old");
  EXPECT_EQ(version_of("70504"), "1.0.0");

  const std::string good = serve("/so/lib70504.tar.gz", lib_package("70504", "new"));
  EXPECT_EQ(so_version_info_handle(topic.c_str(), announce("70504", "1.0.1", good).c_str()), 0);
  EXPECT_EQ(read_all(lib + "/lib70504.so"), "new");
  EXPECT_EQ(version_of("70504"), "1.0.1");
  cjson_ptr saved = tavo_json_parse(read_all(root.path() + "/data/domuso/data/so_config.json").c_str());
  // The new version must also be written back to so_config.json on disk, not only held in memory.
  EXPECT_STREQ(tavo_json_str(cJSON_GetObjectItem(saved.get(), "70504"), "ver"), "1.0.1");

  // The same version again, or an older one, fetches nothing.
  const int gets = server.count("GET /so/lib70504.tar.gz");
  EXPECT_EQ(so_version_info_handle(topic.c_str(), announce("70504", "1.0.1", good).c_str()), 0);
  EXPECT_EQ(so_version_info_handle(topic.c_str(), announce("70504", "V0.9.9", good).c_str()), 0);
  EXPECT_EQ(server.count("GET /so/lib70504.tar.gz"), gets);
  // A module id that would name a file elsewhere is refused before any use.
  EXPECT_EQ(so_version_info_handle(topic.c_str(), announce("../x", "9.0.0", good).c_str()), -1);
  EXPECT_EQ(server.count("GET /so/lib70504.tar.gz"), gets);
}

#ifdef TAVO_PLUGIN_DIR
// The converter a device's frames go through is the installed one from the
// next conversion on: the plug's library is replaced by the echo model's.
TEST_F(SoBoard, InstalledConverterIsUsedFromTheNextConversion) {
  ASSERT_TRUE(server.start(0, -1, work + "/server"));
  seed(R"({"70504":{"ver":"1.0.0"}})");
  // The slot starts out holding a converter that does not echo, and the echo model is packed under
  // the same file name. An echo after the update therefore shows the new library was loaded in
  // place.
  sh(std::string("cp ") + TAVO_PLUGIN_DIR + "/lib70205.so " + lib + "/lib70504.so");
  const std::string dir = work + "/echo";
  sh(std::string("mkdir -p ") + dir + " && cp " + TAVO_PLUGIN_DIR + "/lib00000.so " + dir + "/lib70504.so");
  const std::string url = serve("/so/lib70504.tar.gz", pack("lib70504.tar.gz", dir, "lib70504.so"));
  char out[TAVO_CONVERTER_OUT_SIZE];
  const char* frame = "{\"probe\":1}";
  const bool echoed_before = hex_to_json("70504", frame, out) >= 0 && strcmp(out, frame) == 0;
  EXPECT_FALSE(echoed_before);
  EXPECT_EQ(so_version_info_handle("firmware/70504_480917203366/2", announce("70504", "1.0.1", url).c_str()), 0);
  ASSERT_GE(hex_to_json("70504", frame, out), 0);
  EXPECT_STREQ(out, frame);
}
#endif

TEST_F(SoBoard, SpecialVersionTakesOnlyNewerExtensionAnnouncements) {
  ASSERT_TRUE(server.start(0, -1, work + "/server"));
  // specialVer 5 is seeded. The trailing topic number acts as the special version: topic 9 without
  // rules and topic 5 with rules (not above 5) both return 0 but download nothing. Topic 6 with
  // rules matching the home MAC installs the package and records 6.
  seed(R"({"70504":{"ver":"1.0.0","specialVer":"5"}})");
  const std::string url = serve("/so/lib70504.tar.gz", lib_package("70504", "special"));
  const std::string rules = R"({"supportMac":["0a0b0c0d0e0f1111"]})";
  EXPECT_EQ(so_version_info_handle("firmware/70504_480917203366/9", announce("70504", "2.0.0", url).c_str()), 0);
  EXPECT_EQ(so_version_info_handle("firmware/70504_480917203366/5", announce("70504", "2.0.0", url, rules).c_str()), 0);
  EXPECT_EQ(server.count("GET /so/lib70504.tar.gz"), 0);
  EXPECT_EQ(so_version_info_handle("firmware/70504_480917203366/6", announce("70504", "2.0.0", url, rules).c_str()), 0);
  EXPECT_EQ(read_all(lib + "/lib70504.so"), "special");
  char special[16] = {0};
  ASSERT_EQ(get_soSpecialVer_by_mid("70504", special, sizeof special), 0);
  EXPECT_STREQ(special, "6");
  EXPECT_EQ(version_of("70504"), "2.0.0");
}

TEST_F(SoBoard, BundleInstallsNewerLibrariesAndTheModelConfiguration) {
  ASSERT_TRUE(server.start(0, -1, work + "/server"));
  seed(R"({"70504":{"ver":"1.0.0"},"70505":{"ver":"3.0.0"}})");
  write_all(lib + "/lib70505.so", "kept");
  const std::string cfg = work + "/cfg";
  sh("mkdir -p " + cfg);
  // The bundle's own config sets the per-module versions. 70504 1.1.0 is above the local 1.0.0, so
  // it is installed. 70505 2.0.0 is below 3.0.0, so the local file is kept. 70506 has no local
  // entry, so it is installed.
  write_all(cfg + "/so_config.json", R"({"70504":{"ver":"1.1.0"},"70505":{"ver":"2.0.0"},"70506":{"ver":"1.0.0"}})");
  write_all(cfg + "/mid_config.json", R"({"70504":{"name":"plug"}})");
  const std::string bundle = work + "/bundle";
  sh("mkdir -p " + bundle);
  sh("tar -czf " + bundle + "/cfg.tar.gz -C " + cfg + " so_config.json mid_config.json");
  for (const char* mid : {"70504", "70505", "70506"}) sh("cp " + lib_package(mid, std::string("v-") + mid) + " " + bundle);
  const std::string url = serve("/so/70503.tar.gz",
                                pack("70503.tar.gz", bundle, "cfg.tar.gz lib70504.tar.gz lib70505.tar.gz lib70506.tar.gz"));
  // The announcement is for the device's own mid 70503, whose package is a bundle of the config
  // archive and the per-module packages. 70503 itself is recorded at the announced 1.0.1.
  EXPECT_EQ(so_version_info_handle("firmware/70503_480917203366/1", announce("70503", "1.0.1", url).c_str()), 0);
  EXPECT_EQ(read_all(lib + "/lib70504.so"), "v-70504");
  EXPECT_EQ(read_all(lib + "/lib70505.so"), "kept");  // the local one is newer
  EXPECT_EQ(read_all(lib + "/lib70506.so"), "v-70506");  // none before
  EXPECT_EQ(version_of("70504"), "1.1.0");
  EXPECT_EQ(version_of("70505"), "3.0.0");
  EXPECT_EQ(version_of("70506"), "1.0.0");
  EXPECT_EQ(version_of("70503"), "1.0.1");
  // mid_config.json is copied byte for byte from the bundle.
  EXPECT_EQ(read_all(root.path() + "/data/domuso/data/mid_config.json"), R"({"70504":{"name":"plug"}})");
}

TEST_F(SoBoard, NumberListSubscribesEachNumberOnce) {
  ASSERT_EQ(so_mqtt_sub_list_add("70503"), 0);
  // A path-like number is refused, so only "70503" is queued.
  EXPECT_EQ(so_mqtt_sub_list_add("../70503"), -1);
  char topics[8][64];
  // Taking drains the pending topics, so a later take reports only topics added since.
  ASSERT_EQ(so_mqtt_sub_topics_take(topics, 8), 1);
  EXPECT_STREQ(topics[0], "firmware/70503_480917203366/number");
  const std::string list = tavo_cloud::announcement_seal("[3,7,3]", kKey);
  // The sealed list [3,7,3] yields two topics, with the duplicate 3 collapsed. Handling the same
  // list again adds nothing, so the next take returns 0.
  EXPECT_EQ(so_number_list_handle("firmware/70503_480917203366/number", list.c_str()), 0);
  ASSERT_EQ(so_mqtt_sub_topics_take(topics, 8), 2);
  EXPECT_STREQ(topics[0], "firmware/70503_480917203366/3");
  EXPECT_STREQ(topics[1], "firmware/70503_480917203366/7");
  EXPECT_EQ(so_number_list_handle("firmware/70503_480917203366/number", list.c_str()), 0);
  EXPECT_EQ(so_mqtt_sub_topics_take(topics, 8), 0);
  // Not sealed with the default key, or not a list: nothing changes.
  EXPECT_EQ(so_number_list_handle("firmware/70503_480917203366/number", "[9]"), -1);
  EXPECT_EQ(so_number_list_handle("firmware/70503_480917203366/number",
                                  tavo_cloud::announcement_seal(R"({"a":9})", kKey).c_str()), -1);
  EXPECT_EQ(so_mqtt_sub_topics_take(topics, 8), 0);
}

}  // namespace
