// Firmware download against the simulated download server, on a simulated
// board whose installer and reboot are stubs that record their calls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tavo_info_board.h"
#include "tavo_ota.h"
#include "tavo_sim_download.h"

using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;

namespace {

// Also the name of the file written under the compress folder.
constexpr const char* kPackageName = "480917203366+QMR22C7.tar.gz";

class Ota : public tavo_test::InfoBoardTest {
 protected:
  void SetUp() override {
    InfoBoardTest::SetUp();
    // The simulated server keeps its data under /sim/server, and the board is pointed at it.
    ASSERT_TRUE(server.start(0, 0, board->at("/sim/server")));
    ASSERT_TRUE(server.configure_board(board->root()));
    body = std::string(300000, 'f') + "end";
    // The package is published at /fw/300003, with its size in the path. The third field is left
    // empty here, and the checksum test fills it with 32 characters.
    server.put("/fw/" + std::to_string(body.size()), {body, kPackageName, ""});
    url = "https://localhost:" + std::to_string(server.https_port()) + "/fw/" + std::to_string(body.size());
    ASSERT_EQ(system(("mkdir -p " + tavo_shell_quote(board->at("/data/domuso/compress"))).c_str()), 0);
    // Command records start empty, so installs() and reboots() count only this test's calls.
    board->clear_commands();
  }
  std::string package() const { return board->at("/data/domuso/compress/") + kPackageName; }
  int installs() const { return static_cast<int>(board->commands("tavo_hc_ota ota").size()); }
  int reboots() const { return static_cast<int>(board->commands("reboot").size()); }

  tavo_cloud::DownloadServer server;
  std::string body, url;
};

TEST_F(Ota, CutTransferResumesFromTheBytesOnDiskAndStartsTheInstallerOnce) {
  write_all(board->at("/data/domuso/compress/stale"), "earlier order");
  server.cut_next(1);
  // The transfer is cut once. The retry asks for "bytes=150001-", since 300003/2 = 150001. The
  // whole file must still equal the body and the installer must run once.
  tavo_ota(url.c_str());
  EXPECT_EQ(read_all(package()), body);
  EXPECT_EQ(installs(), 1);
  EXPECT_EQ(reboots(), 0);
  // Any other file left in the compress folder from before is removed.
  EXPECT_FALSE(exists(board->at("/data/domuso/compress/stale")));  // a new order starts empty
  EXPECT_FALSE(exists(package() + ".md5"));
  EXPECT_FALSE(exists(board->at("/data/domuso/compress/header")));
  const std::string path = "/fw/" + std::to_string(body.size());
  EXPECT_EQ(server.count("GET " + path + " bytes=" + std::to_string(body.size() / 2) + "-"), 1);
  EXPECT_FALSE(is_upgrading.load());
}

TEST_F(Ota, ServerWithoutRangesStartsEveryAttemptFromEmpty) {
  server.ranges(false);
  // The server offers no ranges, so the retry downloads from the start in a second full GET and no
  // request carries bytes=.
  server.cut_next(1);
  tavo_ota(url.c_str());
  EXPECT_EQ(read_all(package()), body);
  EXPECT_EQ(installs(), 1);
  const std::string path = "/fw/" + std::to_string(body.size());
  EXPECT_EQ(server.count("GET " + path), 2);
  EXPECT_EQ(server.count("GET " + path + " bytes="), 0);
}

// A server that offers ranges but answers a resumed request with the whole
// package: the file starts again instead of growing past the package.
TEST_F(Ota, WholeAnswerToAResumedRequestRestartsTheFile) {
  // The server offers ranges but ignores them, so a resumed request receives the whole package and
  // the file restarts from empty.
  server.ranges_ignored(true);
  server.cut_next(1);
  tavo_ota(url.c_str());
  EXPECT_EQ(read_all(package()), body);
  EXPECT_EQ(installs(), 1);
  EXPECT_EQ(reboots(), 0);
  EXPECT_EQ(server.count("HEAD "), 2);  // the cut attempt and the one that completed: no failed pass
}

TEST_F(Ota, UrlWithoutSizeIsRefusedAtOnceWithoutReboot) {
  write_all(board->at("/data/domuso/compress/") + kPackageName, "kept");
  const std::string bad = "https://localhost:" + std::to_string(server.https_port()) + "/fw/package.tar.gz";
  // A path without a size sends no request at all. The existing package is kept and "upgrade
  // refused" is written to download_error.
  tavo_ota(bad.c_str());
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(reboots(), 0);
  EXPECT_EQ(installs(), 0);
  EXPECT_EQ(read_all(package()), "kept");
  EXPECT_NE(read_all(board->at("/data/domuso/compress/download_error")).find("upgrade refused"), std::string::npos);
}

TEST_F(Ota, ChecksumThatNeverMatchesEndsInRebootWithThePackageRemoved) {
  server.put("/fw/" + std::to_string(body.size()), {body, kPackageName, std::string(32, 'a')});
  tavo_ota(url.c_str());
  EXPECT_EQ(installs(), 0);
  EXPECT_EQ(reboots(), 1);
  EXPECT_FALSE(exists(package()));
  // Five HEAD requests mean five download attempts. After the last mismatch the package is removed
  // and the board reboots without installing.
  EXPECT_EQ(server.count("HEAD "), 5);
  const std::string errors = read_all(board->at("/data/domuso/compress/download_error"));
  EXPECT_NE(errors.find("OTA pack downloaded error!"), std::string::npos);
}

TEST_F(Ota, SecondOrderDuringADownloadIsIgnored) {
  // The server is slowed so the first download is still running when the second order arrives. The
  // second order returns 0 but starts nothing, so there is one HEAD and one install.
  server.rate(200000);
  ASSERT_EQ(tavo_ota_thread(url.c_str()), 0);
  EXPECT_TRUE(is_upgrading.load());
  EXPECT_EQ(tavo_ota_thread(url.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms, for at most 60 seconds, until the first download clears is_upgrading.
  while (is_upgrading.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(is_upgrading.load());
  EXPECT_EQ(installs(), 1);
  EXPECT_EQ(server.count("HEAD "), 1);
}

TEST_F(Ota, StartUpCheckKeepsOnlyAVerifiedPackage) {
  const std::string md5 = package() + ".md5";
  // Without a package, or without its .md5 file, verify returns -1 and removes the package.
  EXPECT_EQ(ota_package_verify(), -1);
  write_all(package(), body);
  EXPECT_EQ(ota_package_verify(), -1);  // no checksum file: removed
  EXPECT_FALSE(exists(package()));
  write_all(package(), body);
  // The checksum file holds the hex digest, two spaces and the package path. Content that matches
  // is kept and returns 0; content that differs removes both files.
  write_all(md5, tavo_cloud::md5_hex(body) + "  " + package() + "\n");
  EXPECT_EQ(ota_package_verify(), 0);
  EXPECT_TRUE(exists(package()));
  write_all(package(), body + "x");
  EXPECT_EQ(ota_package_verify(), -1);
  EXPECT_FALSE(exists(package()));
  EXPECT_FALSE(exists(md5));
}

TEST_F(Ota, VersionCheckAcceptsOnlyFourCharacters) {
  struct {
    std::string reply;
    const char* want;
  } const rows[] = {
      {R"({"r":200,"ver":"1.11"})", "1.11"},
      {R"({"r":200,"ver":"1.110"})", nullptr},
      {R"({"r":500,"ver":"1.11"})", nullptr},
      {R"({"r":200})", nullptr},
      {"not json", nullptr},
  };
  // A version is accepted only when r is 200 and ver is exactly four characters long. "1.110" has
  // five, so it is refused, as are a 500 reply, a missing ver and text that is not JSON.
  for (const auto& r : rows) {
    server.version_reply(r.reply);
    const char* got = tavo_ota_version_check();
    if (r.want == nullptr) EXPECT_EQ(got, nullptr) << r.reply;
    else EXPECT_STREQ(got, r.want) << r.reply;
  }
}

}  // namespace
