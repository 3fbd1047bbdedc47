// Backup and restore through the daemon: the hub's "/key" "backup" uploads a
// proven archive to the simulated maintenance service, the cloud's
// "restore/cloud/touch" brings it back into the data directory and reboots,
// and a failed restore leaves a host that answers and a Redis that runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_sim_maint.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kHomeMac = "0a0b0c0d0e0f2323";
const std::string kHomeKey = "BackupHomeKey-01";

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string get(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files a backup holds (logs, sockets and the watchdog folder aside).
std::map<std::string, std::string> held(const std::string& data) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), data).string();
    if (rel.rfind("logs", 0) == 0 || rel.rfind("select.sock", 0) == 0 || rel.rfind("SoftWDT", 0) == 0 || rel.rfind("deviceStatus", 0) == 0) continue;
    if (it->is_regular_file() && !it->is_symlink()) out[rel] = get(it->path().string());
  }
  return out;
}

class BackupDaemon : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    if (HasFatalFailure()) return;
    put(board("/data/domuso/data/tavo_params.json"),
        R"({"homeMac":")" + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
    put(board("/data/domuso/data/mid_config.json"), R"({"mid":["70100"]})");
    put(board("/data/domuso/data/fastcon_scene.json"), std::string(40000, 's'));
    put(board("/data/domuso/data/lib/lib70100.so"), std::string(90000, 'p'));
    put(board("/data/domuso/configs/so_config.json"), R"({"so":[{"mid":"70100"}]})");
    ASSERT_TRUE(cloud.start());
    start_daemon(kFastBoard);
    ASSERT_TRUE(wait_for_log("clientid [master_control] sub 38 successfully", 60s)) << daemon_log();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&login, &err)) << err;
    login.home_key = kHomeKey;
    watch = std::make_unique<tavo_bus::Client>(login, "backup_watch");
    ASSERT_TRUE(watch->connect());
    ASSERT_TRUE(watch->subscribe({"/host", "restore/cloud/result"}));
    pub = std::make_unique<tavo_bus::Client>(login, "backup_pub");
    ASSERT_TRUE(pub->connect());
  }
  void TearDown() override {
    pub.reset();
    watch.reset();
    cloud.stop();
    BoardFixture::TearDown();
    // The next board is another root.
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // An event as the cloud side puts it on the bus: the default key.
  void send(const std::string& topic, const std::string& plaintext) {
    const std::string payload = R"({"mac":")" + kHomeMac + R"(","sub":"","mid":"","plaintext":)" + plaintext + "}";
    tavo_bus::Login l = login;
    l.home_mac = "-";
    ASSERT_TRUE(pub->publish(topic, tavo_bus::build_envelope(payload, 1, "cloudservice", login.host_mac, l)));
  }

  // The next body on `topic` holding `needle`, within the time-out.
  std::string wait_body(const std::string& topic, const std::string& needle, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      tavo_bus::Message m;
      if (!watch->next(&m, 200) || m.topic != topic) continue;
      const tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login);
      if (o.ok && o.payload.find(needle) != std::string::npos) return o.payload;
    }
    return std::string();
  }

  // The request thread takes app packets again: one sent now and then shows
  // up in its log within the time-out.
  bool answers_again() {
    auto app = tavo_app::Client::udp("127.0.0.1");
    tavo_app::Envelope plain;
    plain.key_type = 2;
    const std::size_t from = daemon_log().size();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      app->send(R"({"t":"after-restore-ping"})", plain);
      if (wait_for_log("after-restore-ping", 1s, from)) return true;
    }
    return false;
  }

  tavo_maint::Server cloud;
  tavo_bus::Login login;
  std::unique_ptr<tavo_bus::Client> watch, pub;
};

TEST_F(BackupDaemon, CloudBackupRestoresExactlyAndAFailedRestoreLeavesAWorkingHost) {
  const std::string data = board("/data/domuso");
  // Enrolled, with the cloud backup switched on, as the cloud tells the host.
  send("/host", R"({"cols":["active"],"dat":[1]})");
  send("/appInsInfo", R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":0}})");
  ASSERT_TRUE(wait_for_log("jrestart is null", 20s)) << daemon_log();
  const auto before = held(data);

  send("/key", R"({"cols":["key"],"dat":["backup"]})");
  EXPECT_NE(wait_body("/host", R"("backup")").find("success"), std::string::npos) << daemon_log();
  ASSERT_EQ(cloud.archives().size(), 1u) << cloud.last_error() << daemon_log();
  EXPECT_EQ(cloud.upload_attempts(), 1);
  EXPECT_TRUE(fs::is_empty(board("/home/root/backup")));

  put(data + "/data/mid_config.json", "changed after the backup");
  put(data + "/data/added_later", "gone after the restore");
  put(data + "/logs/kept.log", "a log stays");

  // The cloud asks for the archive back from its test environment. The
  // outcome goes out before the broker is stopped for its database; the
  // board then reboots.
  const int id = cloud.archives()[0].id;
  std::size_t from = daemon_log().size();
  send("restore/cloud/touch", R"({"id":)" + std::to_string(id) + R"(,"hostMac":")" + login.host_mac +
                                  R"(","download_env":"test"})");
  EXPECT_TRUE(wait_for_log(R"("plaintext":{"cols":["restore"],"dat":["success"]})", 60s, from)) << daemon_log().substr(from);
  EXPECT_TRUE(wait_for_log(R"("r":200,"fileId":")" + std::to_string(id), 20s, from)) << daemon_log().substr(from);
  EXPECT_EQ(cloud.last_env(), "test");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (command_log().find("reboot") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(command_log().find("reboot"), std::string::npos) << command_log();
  EXPECT_NE(command_log().find("systemctl stop mosquitto"), std::string::npos);
  // The parameter file is the daemon's own to rewrite after a restore (the
  // activation flag is cleared); everything else is as it was backed up.
  auto after = held(data);
  auto expected = before;
  for (auto* m : {&after, &expected}) {
    for (auto it = m->begin(); it != m->end();) it = it->first.find("params") != std::string::npos ? m->erase(it) : std::next(it);
  }
  EXPECT_EQ(after, expected);
  EXPECT_NE(get(data + "/data/tavo_params.json").find(kHomeKey), std::string::npos);
  EXPECT_EQ(get(data + "/logs/kept.log"), "a log stays");

  // The reboot: the board's broker comes back and the daemon starts on the
  // restored data.
  stop_daemon();
  watch.reset();
  pub.reset();
  ASSERT_EQ(board_tool("systemctl start mosquitto"), 0);
  ASSERT_EQ(board_tool("systemctl start redis"), 0);
  from = daemon_log().size();
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("clientid [master_control] sub 38 successfully", 60s, from)) << daemon_log().substr(from);
  watch = std::make_unique<tavo_bus::Client>(login, "backup_watch");
  ASSERT_TRUE(watch->connect());
  ASSERT_TRUE(watch->subscribe({"/host", "restore/cloud/result"}));
  pub = std::make_unique<tavo_bus::Client>(login, "backup_pub");
  ASSERT_TRUE(pub->connect());

  // A restore of a broken archive: the host pauses its requests while it
  // tries, reports the failure, and goes on answering with Redis running.
  const int broken = cloud.put(login.host_mac, "not an archive");
  send("restore/cloud/touch", R"({"id":)" + std::to_string(broken) + R"(,"hostMac":")" + login.host_mac +
                                  R"(","download_env":"test"})");
  EXPECT_NE(wait_body("restore/cloud/result", R"("r":500)"), "") << daemon_log();
  EXPECT_EQ(board_tool("systemctl is-active redis"), 0);
  EXPECT_TRUE(answers_again()) << daemon_log();

  // A request naming another host is not this host's to act on.
  send("restore/cloud/touch", R"({"id":)" + std::to_string(id) + R"(,"hostMac":"0000deadbeef","download_env":"test"})");
  EXPECT_TRUE(wait_for_log("is not this host", 20s)) << daemon_log();
}

}  // namespace

namespace {

// The key's card gestures: a card backup proven and kept, then a restore of
// a newer archive that turns out broken. While the restore holds the host,
// requests wait; once it fails they are answered again, and the data
// directory is as it was.
TEST_F(BackupDaemon, CardBackupThenBrokenCardRestorePausesRequestsAndResumes) {
  const std::string data = board("/data/domuso");
  const std::string card = board("/sim/sdcard");
  send("/key", R"({"cols":["key"],"dat":["sdBackup"]})");
  ASSERT_TRUE(wait_for_log(R"("plaintext":{"cols":["sdBackup"],"dat":["success"]})", 60s)) << daemon_log();
  std::size_t archives = 0;
  for (const auto& e : fs::directory_iterator(card)) archives += e.path().string().find("_backup.tar") != std::string::npos;
  EXPECT_EQ(archives, 1u);
  const auto before = held(data);

  put(card + "/9999999999_backup.tar", "not an archive");
  put(board("/sim/hold_mount"), "");
  std::size_t from = daemon_log().size();
  send("/key", R"({"cols":["key"],"dat":["sdRestore"]})");
  ASSERT_TRUE(wait_for_log("waitting restore file name : 9999999999_backup.tar", 30s, from)) << daemon_log().substr(from);
  auto app = tavo_app::Client::udp("127.0.0.1");
  tavo_app::Envelope plain;
  plain.key_type = 2;
  // The request thread was waiting for an item when the restore began: it
  // takes this one, then waits for the restore before the next.
  app->send(R"({"t":"first-restore-ping"})", plain);
  ASSERT_TRUE(wait_for_log("first-restore-ping", 20s, from)) << daemon_log().substr(from);
  app->send(R"({"t":"held-restore-ping"})", plain);
  EXPECT_FALSE(wait_for_log("held-restore-ping", 1s, from)) << "handled while the restore holds the host";
  fs::remove(board("/sim/hold_mount"));
  EXPECT_TRUE(wait_for_log(R"("plaintext":{"cols":["restore"],"dat":["fail"]})", 60s, from)) << daemon_log().substr(from);

  EXPECT_TRUE(answers_again()) << daemon_log().substr(from);
  EXPECT_TRUE(wait_for_log("held-restore-ping", 5s)) << "the held request was lost";
  EXPECT_EQ(board_tool("systemctl is-active redis"), 0);
  auto after = held(data);
  auto expected = before;
  EXPECT_EQ(after, expected);
}

}  // namespace
