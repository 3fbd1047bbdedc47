// Backup and restore on a simulated board with real tar, openssl and md5sum,
// the board's SD card stub and the simulated maintenance service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_backend.h"
#include "common/tavo_backend_internal.h"
#include "common/tavo_sd_service.h"
#include "platform/tavo_board.h"
#include "tavo_info_board.h"
#include "tavo_sim_maint.h"

namespace fs = std::filesystem;
using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;

namespace {

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kMac = "02a0b1c2d3e4";

std::mutex g_mutex;
std::vector<std::string> g_published;
std::vector<std::pair<int, int>> g_cloud_results;
std::atomic<int> g_restore_status{0};
std::string g_dis_host = "dis.example";

int key_hook(char* out, std::size_t n) { return snprintf(out, n, "%s", kKey) > 0 ? 0 : -1; }
int mac_hook(char* out, std::size_t n) { return snprintf(out, n, "%s", kMac) > 0 ? 0 : -1; }
int dis_hook(char* out, std::size_t n) { return snprintf(out, n, "%s", g_dis_host.c_str()) > 0 ? 0 : -1; }
int one() { return 1; }
int restore_get() { return g_restore_status.load(); }
void restore_set(int s) { g_restore_status = s; }
void publish_hook(const char* what, const char* result) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_published.push_back(std::string(what) + " " + result);
}
void cloud_hook(int code, int id) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_cloud_results.emplace_back(code, id);
}
void no_sleep(unsigned) {}

std::vector<std::string> published() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_published;
}

int sh(const std::string& cmd) { return system(cmd.c_str()); }
std::string q(const std::string& s) { return tavo_shell_quote(s); }

// A database by its rows: a consistent copy is equal in content, not in
// every header byte.
std::string db_dump(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "db:";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "SELECT k || '=' || v FROM kv ORDER BY k", [](void* o, int, char** v, char**) {
      *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "") + ";";
      return 0;
    }, &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// Every file below a folder by relative path, with its content (links as
// "-> target").
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".db") == 0) out[rel] = db_dump(it->path().string());
    else if (it->is_regular_file()) out[rel] = read_all(it->path().string());
    else out[rel] = "<dir>";
  }
  return out;
}

bool wait_until(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace

class Backup : public testing::Test {
 protected:
  void SetUp() override {
    board = std::make_unique<tavo_test::InfoBoard>();
    tavo_backend_reset();
    tavo_sleep_set_hook(no_sleep);
    g_published.clear();
    g_cloud_results.clear();
    g_restore_status = 0;
    g_dis_host = "dis.example";
    tavo_backend_hooks_t h{};
    h.default_key = key_hook;
    h.host_mac = mac_hook;
    h.dis_host = dis_hook;
    h.active_status = one;
    h.cloud_backup_sw = one;
    h.restore_status_get = restore_get;
    h.restore_status_set = restore_set;
    h.publish_result = publish_hook;
    h.cloud_backup_result = cloud_hook;
    tavo_backend_hooks_set(h);
    fill_data();
  }
  void TearDown() override {
    tavo_backend_reset();
    tavo_sleep_set_hook(nullptr);
  }

  std::string at(const std::string& p) const { return board->at(p); }
  std::string data() const { return at("/data/domuso"); }
  std::string card() const { return at("/sim/sdcard"); }

  // A home's data directory: parameters, model configuration, databases,
  // plug-ins, a link, and what stays out of archives (logs, a socket).
  void fill_data() {
    write_all(data() + "/tavo_params.json", "{\"t\":\"params\",\"homeId\":\"h1\"}");
    write_all(data() + "/data/mid_config.json", "{\"mid\":[1,2,3]}");
    write_all(data() + "/data/lib/lib70101.so", std::string(70000, 'x'));
    write_all(data() + "/configs/so_config.json", "{\"so\":[]}");
    fs::create_directories(data() + "/init");
    write_all(data() + "/init/start.sh", "echo start\n");
    fs::create_symlink("mid_config.json", data() + "/data/mid_link");
    write_all(data() + "/logs/daemon.log", "log line\n");
    db_put(data() + "/sqlite2.db", "scene", "a");
    db_put(data() + "/data/fastcon_dev.db", "lamp", "on");
  }
  static void db_put(const std::string& path, const char* k, const char* v) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT);") +
                            "INSERT OR REPLACE INTO kv VALUES('" + k + "','" + v + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<std::string> card_archives() const { return tavo_backend::archive_list(card()); }

  // An outer archive holding the tree at `tree` (its folder "domuso" staged
  // as the board does) with extra tar options for the inner layer, built by
  // hand as a person with the board's tools would.
  std::string hand_archive(const std::string& name, const std::string& inner_tar_cmd, bool good_md5 = true) {
    const std::string w = at("/tmp/hand");
    sh("rm -rf " + q(w) + " && mkdir -p " + q(w + "/home/root/backup"));
    EXPECT_EQ(sh("cd " + q(w) + " && " + inner_tar_cmd + " | openssl des3 -salt -pbkdf2 -k " + kKey +
                 " -out home/root/backup/backup.tar 2>/dev/null"),
              0);
    std::string md5 = good_md5 ? "$(md5sum home/root/backup/backup.tar | cut -d' ' -f1)" : "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(sh("cd " + q(w) + " && echo \"" + md5 + "  /home/root/backup/backup.tar\" > home/root/backup/backup.tar.md5"), 0);
    const std::string outer = card() + "/" + name;
    EXPECT_EQ(sh("cd " + q(w) + " && tar -cf " + q(outer) + " home/root/backup/backup.tar home/root/backup/backup.tar.md5"), 0);
    return outer;
  }

  std::unique_ptr<tavo_test::InfoBoard> board;
};

// A backup to the card, changed data, a restore: everything the archive
// holds is back as it was, logs stay as they are now, and the archive opens
// by hand with tar and openssl.
TEST_F(Backup, CardRoundTripRestoresExactlyAndOpensByHand) {
  const auto before = snapshot(data());
  ASSERT_EQ(tavo_sd_backup_handle(), 0);
  EXPECT_EQ(published(), std::vector<std::string>{"sdBackup success"});
  const auto names = card_archives();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(snapshot(at("/home/root/backup")).empty()) << "work folder emptied";

  // By hand: outer members, the md5sum line, decryption with the default key.
  const std::string hand = at("/tmp/byhand");
  fs::create_directories(hand);
  ASSERT_EQ(sh("tar -xf " + q(card() + "/" + names[0]) + " -C " + q(hand)), 0);
  const std::string md5 = read_all(hand + "/home/root/backup/backup.tar.md5");
  EXPECT_TRUE(std::regex_match(md5, std::regex("[0-9a-f]{32}  /home/root/backup/backup\\.tar\n"))) << md5;
  ASSERT_EQ(sh("cd " + q(hand) + " && openssl des3 -d -pbkdf2 -salt -k " + kKey +
               " -in home/root/backup/backup.tar | tar xf - && test -f home/root/backup/domuso/data/mid_config.json"),
            0);

  write_all(data() + "/tavo_params.json", "{\"t\":\"params\",\"homeId\":\"changed\"}");
  write_all(data() + "/data/new_file", "not in the archive");
  fs::remove(data() + "/configs/so_config.json");
  db_put(data() + "/data/fastcon_dev.db", "lamp", "off");
  write_all(data() + "/logs/daemon.log", "newer log\n");
  board->clear_commands();

  ASSERT_EQ(host_restore_oper(names[0].c_str(), true), 0);
  auto after = snapshot(data());
  EXPECT_EQ(after["logs/daemon.log"], "newer log\n");
  after["logs/daemon.log"] = before.at("logs/daemon.log");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(board->commands("systemctl stop redis").empty());
}

// The card keeps the newest archives: four there, the oldest goes, four remain.
TEST_F(Backup, CardRotationKeepsFour) {
  for (const char* n : {"1700000100_backup.tar", "1700000200_backup.tar", "1700000300_backup.tar", "1700000400_backup.tar"}) {
    write_all(card() + "/" + n, "old");
  }
  write_all(card() + "/notes.txt", "not an archive");
  ASSERT_EQ(tavo_sd_backup_handle(), 0);
  const auto names = card_archives();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "1700000200_backup.tar");
  EXPECT_TRUE(exists(card() + "/notes.txt"));
}

// The services keep writing the data directory while a backup stages it:
// files that come and go (the file channel's "configStatus_*" removed, a
// database's rollback journal, a parameter file's ".tmp" renamed over it)
// are left out or taken whole, never a failed backup. Hundreds of files
// going at once keep the window between listing a folder and copying one of
// its files wide open.
TEST_F(Backup, DataChangingDuringStagingStillBacksUp) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open((data() + "/data/fastcon_dev.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    for (int i = 0; !stop; ++i) {
      const std::string n = std::to_string(i);
      sqlite3_exec(db, ("INSERT OR REPLACE INTO kv VALUES('lamp','" + n + "');").c_str(), nullptr, nullptr, nullptr);
      const std::string text = "{\"t\":\"params\",\"n\":" + n + "}";
      tavo_file_write_atomic(data() + "/data/tavo_params.json", text.data(), text.size());
      for (int k = 0; k < 300; ++k) write_all(data() + "/data/configStatus_" + std::to_string(k), text);
      for (int k = 0; k < 300; ++k) fs::remove(data() + "/data/configStatus_" + std::to_string(k));
    }
    sqlite3_close(db);
  });
  int failed = 0;
  for (int i = 0; i < 8; ++i) failed += tavo_sd_backup_handle() != 0;
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0) << ::testing::PrintToString(published());
}

// A card that cannot be used or written gives "fail" and leaves no copy.
TEST_F(Backup, CardRefusedOrFullFails) {
  for (const char* mode : {"sd_refuse", "sd_full"}) {
    SCOPED_TRACE(mode);
    board->sim(mode, "");
    g_published.clear();
    EXPECT_EQ(tavo_sd_backup_handle(), -1);
    EXPECT_EQ(published(), std::vector<std::string>{"sdBackup fail"});
    board->sim_off(mode);
    EXPECT_TRUE(card_archives().empty());
  }
}

// An archive that does not restore to what was staged is never kept: an
// encryption step that loses the end of its output is caught by the trial.
TEST_F(Backup, TrialRestoreRejectsBrokenArchive) {
  write_all(at("/bin/openssl"),
            "#!/bin/sh\nPATH=$(echo \"$PATH\" | sed 's|^[^:]*:||') openssl \"$@\" || exit $?\n"
            "case \" $* \" in *\" -d \"*) ;; *) for a; do out=$a; done; truncate -s -9 \"$out\";; esac\n");
  fs::permissions(at("/bin/openssl"), fs::perms::owner_all);
  EXPECT_EQ(tavo_sd_backup_handle(), -1);
  EXPECT_EQ(published(), std::vector<std::string>{"sdBackup fail"});
  EXPECT_TRUE(card_archives().empty());
  EXPECT_TRUE(snapshot(at("/home/root/backup")).empty());
}

// Archive members are read before anything is unpacked: only members below
// the expected folder, links that stay inside it.
TEST_F(Backup, MemberCheckRefusesEscapes) {
  const std::string w = at("/tmp/members");
  fs::create_directories(w + "/home/root/backup/domuso/sub");
  write_all(w + "/home/root/backup/domuso/sub/f", "x");
  fs::create_symlink("../sub/f", w + "/home/root/backup/domuso/sub/ok_link");
  struct row {
    const char* what;
    std::string make;  // run in w, writes t.tar
    bool ok;
  } rows[] = {
      {"plain tree", "tar -cf t.tar home/root/backup/domuso", true},
      {"long names", "mkdir -p home/root/backup/domuso/" + std::string(120, 'a') + " && tar -cf t.tar home/root/backup/domuso", true},
      {"dot-dot", "tar -cPf t.tar --transform 's,^home/root/backup/domuso/sub/f,home/root/backup/domuso/../../../../etc/x,' home/root/backup/domuso/sub/f", false},
      {"absolute", "tar -cPf t.tar --transform 's,^home,/home,' home/root/backup/domuso/sub/f", false},
      {"elsewhere", "tar -cf t.tar --transform 's,domuso,other,' home/root/backup/domuso/sub/f", false},
      {"absolute link", "ln -sfn /etc home/root/backup/domuso/l && tar -cf t.tar home/root/backup/domuso/l", false},
      {"escaping link", "ln -sfn ../../x home/root/backup/domuso/l && tar -cf t.tar home/root/backup/domuso/l", false},
      {"fifo", "rm -f home/root/backup/domuso/l && mkfifo home/root/backup/domuso/p && tar -cf t.tar home/root/backup/domuso/p", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(sh("cd " + q(w) + " && rm -f t.tar && " + r.make + " 2>/dev/null"), 0);
    EXPECT_EQ(tavo_backend::tar_members_check(w + "/t.tar", "home/root/backup/domuso").empty(), r.ok)
        << tavo_backend::tar_members_check(w + "/t.tar", "home/root/backup/domuso");
    sh("cd " + q(w) + " && rm -f home/root/backup/domuso/p");
  }
}

// Hostile or broken archives from the card change nothing in the data
// directory and stop before Redis is stopped.
TEST_F(Backup, HostileOrBadChecksumRestoreChangesNothing) {
  const std::string victim = at("/tmp/victim");
  struct row {
    const char* what;
    std::string inner;
    bool good_md5;
  } rows[] = {
      {"checksum mismatch", "mkdir -p home/root/backup/domuso && echo x > home/root/backup/domuso/tavo_params.json && tar -cf - home/root/backup/domuso", false},
      {"dot-dot member", "mkdir -p d && echo x > d/x && tar -cPf - --transform 's,^d/x,home/root/backup/domuso/../../../../../tmp/victim,' d/x", true},
      {"absolute member", "mkdir -p d && echo x > d/x && tar -cPf - --transform 's,^d/x," + victim + ",' d/x", true},
      {"link out", "mkdir -p home/root/backup/domuso && ln -s / home/root/backup/domuso/data && tar -cf - home/root/backup/domuso", true},
  };
  const auto before = snapshot(data());
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    board->clear_commands();
    fs::remove_all(card());
    fs::create_directories(card());
    hand_archive("1800000000_backup.tar", r.inner, r.good_md5);
    EXPECT_EQ(host_restore_oper("1800000000_backup.tar", true), -1);
    EXPECT_EQ(snapshot(data()), before);
    EXPECT_FALSE(exists(victim));
    EXPECT_TRUE(board->commands("systemctl stop redis").empty());
  }
}

// Names from the card reach the tools only in the archive's own form.
TEST_F(Backup, ArchiveNamesOfOtherFormsAreIgnored) {
  write_all(card() + "/1;touch x_backup.tar", "a");
  write_all(card() + "/../1_backup.tar", "a");
  write_all(card() + "/12_backup.tar.old", "a");
  EXPECT_TRUE(card_archives().empty());
  EXPECT_EQ(host_restore_oper("1;touch x_backup.tar", true), -1);
  EXPECT_EQ(host_restore_oper("../1_backup.tar", false), -1);
}

// A second restore while one runs is refused, and so is one while the
// host's restore status is set; the first ends and the status is cleared.
TEST_F(Backup, SecondRestoreIsRefusedWhileOneRuns) {
  testing::internal::CaptureStdout();
  g_restore_status = 1;
  EXPECT_EQ(tavo_sd_restore_nblocking(1, 0), -1);
  g_restore_status = 0;
  sd_class_t* sd = tavo_sd_class_get();
  sem_wait(&sd->sem);  // the first restore waits at the card
  ASSERT_EQ(tavo_sd_restore_nblocking(1, 0), 0);
  EXPECT_EQ(tavo_sd_restore_nblocking(1, 0), -1);
  sem_post(&sd->sem);
  ASSERT_TRUE(wait_until([] { return published().size() == 1; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("restore busy"), std::string::npos) << out;
  EXPECT_NE(out.find("it's restoring now!!"), std::string::npos) << out;
  EXPECT_EQ(published()[0], "restore fail");  // the card holds no archive
}

// The cloud: an upload is tried three times at most; a stored archive comes
// back from the environment the request names, and restores.
TEST_F(Backup, CloudUploadRetriesAndRestoreUsesNamedEnvironment) {
  tavo_maint::Server cloud;
  ASSERT_TRUE(cloud.start(0));
  const std::string base = "http://127.0.0.1:" + std::to_string(cloud.port());
  write_all(at("/usr/local/etc/tavo_maint.json"),
            std::string("{\"thirdId\":") + tavo_maint::kThirdId + ",\"partnerKey\":\"" + tavo_maint::kPartnerKey +
                "\",\"platformKey\":\"" + tavo_maint::kPlatformKey + "\",\"dev\":\"" + base + "/dev\",\"test\":\"" +
                base + "/test\",\"prod\":\"" + base + "/prod\"}");
  cloud.fail_uploads(5);
  EXPECT_EQ(host_data_file_upload_block(true, 0), -1);
  EXPECT_EQ(cloud.upload_attempts(), 3);
  EXPECT_TRUE(cloud.archives().empty());

  cloud.fail_uploads(1);
  g_dis_host = "kfdis.example";  // development by the distribution server
  ASSERT_EQ(host_data_file_upload_block(true, 0), 0) << cloud.last_error();
  EXPECT_EQ(cloud.last_env(), "dev");
  ASSERT_EQ(cloud.archives().size(), 1u);
  EXPECT_EQ(cloud.archives()[0].mac, kMac);
  const auto before = snapshot(data());

  write_all(data() + "/data/mid_config.json", "changed");
  const std::string restore = at("/home/root/restore");
  ASSERT_EQ(tavo_backend::cloud_download(cloud.archives()[0].id, "test", restore + "/1900000000_backup.tar"), 0);
  EXPECT_EQ(cloud.last_env(), "test");
  ASSERT_EQ(host_restore_oper("1900000000_backup.tar", false), 0);
  EXPECT_EQ(snapshot(data()), before);

  EXPECT_EQ(tavo_backend::cloud_download(999, "test", restore + "/1_backup.tar"), -1);
  EXPECT_FALSE(exists(restore + "/1_backup.tar"));
}

// A restore killed at any moment of its copy back leaves a whole "data/":
// the old one or the new one, never a mix.
TEST_F(Backup, KillDuringCopyBackLeavesOldOrNewData) {
  for (int k = 0; k < 60; ++k) write_all(data() + "/data/lib/plugin" + std::to_string(k), std::string(20000, 'a' + k % 26));
  ASSERT_EQ(tavo_sd_backup_handle(), 0);
  const std::string name = card_archives().at(0);
  const auto old_data = snapshot(data() + "/data");
  fs::remove_all(data() + "/data/lib");
  write_all(data() + "/data/mid_config.json", "newer");
  const auto live_data = snapshot(data() + "/data");
  bool completed = false;
  for (int delay_us = 0; !completed && delay_us < 3000000; delay_us = delay_us * 2 + 2000) {
    SCOPED_TRACE(delay_us);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(host_restore_oper(name.c_str(), true) == 0 ? 0 : 1);
    usleep(static_cast<useconds_t>(delay_us));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    completed = WIFEXITED(status);
    const auto now = snapshot(data() + "/data");
    EXPECT_TRUE(now == old_data || now == live_data) << "data/ mixed after a kill at " << delay_us << " us";
    tavo_backend::dir_empty(at("/home/root/restore"));
    if (now == old_data) break;  // restored whole: nothing more to cut
  }
}

// The weekly cloud backup starts once in its slot's minute (host time UTC+8)
// and again a week later; values out of range are refused.
TEST_F(Backup, WeeklyCloudBackupSlot) {
  // 1700000000 is Wednesday 2023-11-15 06:13:20 at UTC+8.
  const time_t t = 1700000000;
  write_all(at("/usr/local/etc/tavo_maint.json"), "{}");  // no service: the backup fails at once
  EXPECT_EQ(tavo_cloud_backup_slot_check(t), 0) << "no slot yet";
  for (const auto& bad : {std::vector<int>{7, 6, 13}, {3, 24, 13}, {3, 6, 60}, {-1, 6, 13}})
    EXPECT_EQ(modify_timer_time(bad[0], bad[1], bad[2]), -1);
  ASSERT_EQ(modify_timer_time(3, 6, 13), 0);
  EXPECT_EQ(tavo_cloud_backup_slot_check(t - 60), 0);
  EXPECT_EQ(tavo_cloud_backup_slot_check(t), 1);
  EXPECT_EQ(tavo_cloud_backup_slot_check(t + 30), 0) << "the same minute runs once";
  ASSERT_TRUE(wait_until([] { return published().size() == 1; }));
  EXPECT_EQ(published()[0], "backup fail");
  EXPECT_EQ(tavo_cloud_backup_slot_check(t + 86400), 0);
  EXPECT_EQ(tavo_cloud_backup_slot_check(t + 7 * 86400), 1);
  ASSERT_TRUE(wait_until([] { return published().size() == 2; }));
}
