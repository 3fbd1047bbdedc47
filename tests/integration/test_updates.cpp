// Plug-in and firmware updates of the daemon through the simulated cloud: the
// cloud broker carries the announcements and the "upgrade" order, the
// simulated download server (HTTPS, trusted through the board's CA file)
// serves the packages, and the board's installer is a stub.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_cloud_sim.h"
#include "tavo_sim_download.h"
#include "tavo_test_support.h"

using namespace std::chrono_literals;
using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;

namespace {

// Written into the parameter file in SetUp; the key also seals the cloud's request envelope, and
// the MAC names the request topic.
constexpr const char* kHomeMac = "0a0b0c0d0e0f1111";
constexpr const char* kHomeKey = "HomeKey-0123456x";
// The DisServer listens here, and the parameter file's "disport" sends the daemon to it.
constexpr int kDisPort = 13152;
constexpr const char* kFirmwareName = "480917203366+QMR22C7.tar.gz";

class Updates : public BoardFixture {
 protected:
  void SetUp() override {
    // Sets up the board first, because the steps below write into its tree.
    BoardFixture::SetUp();
    ASSERT_EQ(board_tool("systemctl start cloud_mosquitto"), 0);
    dis_ = std::make_unique<tavo_cloud::DisServer>(tavo_cloud::DisInfo{}, TAVO_DEFAULT_KEY_VALUE);
    ASSERT_TRUE(dis_->start(kDisPort));
    // The HTTPS port is read back later through https_port() and is not fixed here.
    ASSERT_TRUE(server_.start(0, 0, board("/sim/download")));
    ASSERT_TRUE(server_.configure_board(root()));
    // Written before any daemon start, so the first start reads these values.
    write_all(board("/data/domuso/data/tavo_params.json"),
              std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey +
                  R"(","dishost":"localhost","disport":)" + std::to_string(kDisPort) + "}");
  }
  void TearDown() override {
    // Stops the daemon before the servers it talks to, then the base fixture.
    stop_daemon();
    server_.stop();
    dis_.reset();
    board_tool("systemctl stop cloud_mosquitto");
    BoardFixture::TearDown();
  }
  // A failed ASSERT inside a helper returns only from the helper, so the test goes on after a
  // failed command.
  void sh(const std::string& cmd) const { ASSERT_EQ(tavo_system(cmd), 0) << cmd; }
  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_.https_port()) + path;
  }
  // Waits until the cloud broker saw the host subscribe `topic`, moving the
  // board clock on so the host's 5 s subscription pass comes at once.
  bool cloud_subscribed(const std::string& topic, std::chrono::seconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      if (read_all(board("/sim/cloud_mosquitto.log")).find(topic) != std::string::npos) return true;
      // On rounds 4, 9, 14, and so on (about every half second), moves the board clock 5 s and the
      // matching count of clock ticks forward.
      if (round % 5 == 4) advance_board_clock(5, 5 * sysconf(_SC_CLK_TCK));
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<tavo_cloud::DisServer> dis_;
  tavo_cloud::DownloadServer server_;
};

TEST_F(Updates, BundleAnnouncedThroughTheCloudIsVerifiedAndInstalled) {
  write_all(board("/data/domuso/data/so_config.json"), R"({"70504":{"ver":"1.0.0"}})");
  write_all(board("/data/domuso/data/lib/lib70504.so"), "old converter");
  // The cloud's bundle for the host's own module: a configuration member
  // and one library member.
  const std::string work = board("/sim/bundle");
  sh("mkdir -p " + work + "/cfg " + work + "/lib " + work + "/pkg");
  write_all(work + "/cfg/so_config.json", R"({"70504":{"ver":"1.1.0"}})");
  write_all(work + "/cfg/mid_config.json", R"({"70504":{"kind":"plug"}})");
  write_all(work + "/lib/lib70504.so", "new converter");
  sh("tar -czf " + work + "/pkg/cfg.tar.gz -C " + work + "/cfg so_config.json mid_config.json");
  sh("tar -czf " + work + "/pkg/lib70504.tar.gz -C " + work + "/lib lib70504.so");
  // Nested archives: the outer 70503.tar.gz holds cfg.tar.gz and lib70504.tar.gz, which hold the
  // files themselves.
  sh("tar -czf " + work + "/70503.tar.gz -C " + work + "/pkg cfg.tar.gz lib70504.tar.gz");
  const std::string bundle = read_all(work + "/70503.tar.gz");
  server_.put("/so/70503.tar.gz", {bundle, "70503.tar.gz", ""});

  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  ASSERT_TRUE(cloud_subscribed("firmware/70503_480917203366/number", 30s));
  tavo_cloud::CloudClient cloud("updates_test");
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(cloud.publish("firmware/70503_480917203366/number",
                            tavo_cloud::announcement_seal("[12]", TAVO_DEFAULT_KEY_VALUE)));
  ASSERT_TRUE(cloud_subscribed("firmware/70503_480917203366/12", 30s));

  auto announce = [&](const std::string& md5) {
    const std::string info = R"({"mid":"70503","code":"480917203366","so":{"fileHttps":")" +
                             https("/so/70503.tar.gz?m=" + md5) + R"(","version":"1.0.1"}})";
    return cloud.publish("firmware/70503_480917203366/12", tavo_cloud::announcement_seal(info, TAVO_DEFAULT_KEY_VALUE));
  };
  // A package whose MD5 is not the announced one installs nothing.
  ASSERT_TRUE(announce(std::string(32, 'e')));
  ASSERT_TRUE(wait_for_log("so file md5 verify failed!", 30s));
  EXPECT_EQ(read_all(board("/data/domuso/data/lib/lib70504.so")), "old converter");

  ASSERT_TRUE(announce(tavo_cloud::md5_hex(bundle)));
  ASSERT_TRUE(wait_for_log("update 70503 so version to 1.0.1 successfully!", 30s));
  EXPECT_EQ(read_all(board("/data/domuso/data/lib/lib70504.so")), "new converter");
  EXPECT_TRUE(wait_for_log("mid configuration update successed", 5s));
  cjson_ptr versions = tavo_json_parse(read_all(board("/data/domuso/data/so_config.json")).c_str());
  // Module 70504 takes its version from the bundle's config, and 70503 takes the announced 1.0.1.
  EXPECT_STREQ(tavo_json_str(cJSON_GetObjectItem(versions.get(), "70504"), "ver"), "1.1.0");
  EXPECT_STREQ(tavo_json_str(cJSON_GetObjectItem(versions.get(), "70503"), "ver"), "1.0.1");
  // Each announcement downloaded the package, including the one that failed verification.
  EXPECT_EQ(server_.count("GET /so/70503.tar.gz"), 2);
}

TEST_F(Updates, UpgradeOrderFromTheCloudDownloadsAndStartsTheInstallerOnce) {
  const std::string firmware(200000, 'F');
  const std::string path = "/fw/" + std::to_string(firmware.size());
  server_.put(path, {firmware, kFirmwareName, ""});
  server_.cut_next(1);
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("[Subscribe]:Subscribe succeeded", 30s));
  tavo_cloud::CloudClient cloud("updates_test_fw");
  ASSERT_TRUE(cloud.connect());
  const std::string order = std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":")" + https(path) + "\"}";
  ASSERT_TRUE(cloud.publish(std::string("request/") + kHomeMac,
                            tavo_cloud::request_envelope(order, kHomeKey, "cloudsvc00000001", "")));
  ASSERT_TRUE(wait_for_log("Download ota pack successfully !!!", 30s));
  // The installer runs under flock on /run/ota.lock.
  ASSERT_TRUE(wait_for_log("execute flock -xno /run/ota.lock -c '/data/domuso/tavo_hc_ota ota'", 5s));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (command_log().find("tavo_hc_ota ota") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string commands = command_log();
  EXPECT_EQ(commands.find("tavo_hc_ota ota"), commands.rfind("tavo_hc_ota ota"));
  EXPECT_NE(commands.find("tavo_hc_ota ota"), std::string::npos);
  EXPECT_EQ(commands.find("reboot"), std::string::npos);
  // The stored package is whole despite the cut transfer.
  EXPECT_EQ(read_all(board("/data/domuso/compress/") + kFirmwareName), firmware);
  EXPECT_EQ(server_.count("GET " + path + " bytes=" + std::to_string(firmware.size() / 2) + "-"), 1);
}

TEST_F(Updates, PackageWithABadChecksumIsDeletedAtStart) {
  const std::string package = board("/data/domuso/compress/") + kFirmwareName;
  sh("mkdir -p " + board("/data/domuso/compress"));
  write_all(package, "half a package");
  // A checksum line in md5sum format that cannot match the package's content.
  write_all(package + ".md5", std::string(32, '0') + "  " + package + "\n");
  start_daemon(kFastBoard);
  // This log line comes later in startup, so by then the bad package and its checksum file must be
  // gone.
  ASSERT_TRUE(wait_for_log("combo server running....", 30s));
  EXPECT_FALSE(exists(package));
  EXPECT_FALSE(exists(package + ".md5"));
}

}  // namespace
