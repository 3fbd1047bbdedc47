// Backing up: the staging copy of the data directory, the two archives, the
// trial restore that proves an archive before anyone is told it exists, the
// SD card's rotation and the cloud backup thread.
#include "common/tavo_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_backend_internal.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_sd_service.h"
#include "common/tavo_sys.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Plain shared words, as the callers expect: each keeps a second request out.
std::atomic<int> backing_status{BACKUP_IDLE};
std::atomic<int> host_bk_status{IDLE};
std::atomic<int> host_back_touch_way{DEFAULT};
std::atomic<bool> g_uploading{false};
std::atomic<int> g_backup_kind{0};

// Lock order: g_work_mutex, then the SD card's lock, then the leaf locks.
// One backup at a time uses the work directory "/home/root/backup/" (an SD
// backup and a cloud upload would otherwise empty it under each other).
std::mutex g_work_mutex;
std::mutex g_hooks_mutex;  // leaf lock: guards g_hooks only
tavo_backend_hooks_t g_hooks{};

constexpr const char* kDataDir = "/data/domuso";
constexpr const char* kStaging = "/home/root/backup/domuso";
constexpr const char* kInner = "/home/root/backup/backup.tar";
constexpr const char* kInnerMd5 = "/home/root/backup/backup.tar.md5";
constexpr const char* kTrial = "/home/root/backup/trial";
// Sub-directories of the data directory that go into an archive (its logs,
// watchdog folder and the broker's socket stay out).
const char* const kStagedDirs[] = {"init", "data", "configs"};
// Room kept free beyond what a backup needs.
constexpr unsigned long long kSpaceMargin = 1ull << 20;

void publish(const char* what, bool ok) {
  const tavo_backend_hooks_t h = tavo_backend::hooks();
  if (h.publish_result != nullptr) h.publish_result(what, ok ? "success" : "fail");
}

bool is_sqlite_file(const fs::path& p) {
  char head[16] = {0};
  std::ifstream in(p, std::ios::binary);
  return in.read(head, sizeof head) && memcmp(head, "SQLite format 3", 16) == 0;
}

// The journal of a database staged through SQLite's backup API stays out:
// a copied hot journal would roll the consistent copy back on first open.
bool is_sqlite_side_file(const fs::path& p) {
  const std::string n = p.filename().string();
  for (const char* s : {"-journal", "-wal", "-shm"}) {
    const std::size_t k = strlen(s);
    if (n.size() > k && n.compare(n.size() - k, k, s) == 0) return true;
  }
  return false;
}

// A consistent copy of a live database: SQLite's backup API reads it under
// the database's own locks, so a table written meanwhile is never torn.
int sqlite_copy(const fs::path& from, const fs::path& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(src, 5000);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (b == nullptr) {
      rc = SQLITE_ERROR;
    } else {
      do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
      } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
      rc = sqlite3_backup_finish(b);
    }
  }
  if (rc != SQLITE_OK) TAVO_LOGW("database %s not copied: %s\n", from.c_str(), sqlite3_errstr(rc));
  sqlite3_close(dst);
  sqlite3_close(src);
  return rc == SQLITE_OK ? 0 : -1;
}

// An entry listed a moment ago that is gone now (the services keep writing
// the data directory: a parameter file's ".tmp" is renamed over it) was not
// data when the copy was made; it is left out rather than failing the backup.
bool gone(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) return false;
  TAVO_LOGI("%s left the data directory while it was staged\n", p.c_str());
  return true;
}

// Copies one entry of the data directory into the staging copy: folders
// recursively, links as links, databases through SQLite; sockets and other
// special files are not data.
int stage_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (gone(from)) return 0;
  if (ec) {
    TAVO_LOGW("%s cannot be staged: %s\n", from.c_str(), ec.message().c_str());
    return -1;
  }
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
  } else if (fs::is_directory(st)) {
    fs::create_directories(to, ec);
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
      if (stage_entry(e.path(), to / e.path().filename()) != 0) return -1;
    }
  } else if (fs::is_regular_file(st)) {
    if (is_sqlite_side_file(from)) return 0;
    if (is_sqlite_file(from)) return sqlite_copy(from, to) == 0 || gone(from) ? 0 : -1;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec && gone(from)) {
    fs::remove_all(to, ec);
    return 0;
  }
  if (ec) TAVO_LOGW("copy %s failed: %s\n", from.c_str(), ec.message().c_str());
  return ec ? -1 : 0;
}

unsigned long long tree_size(const fs::path& p) {
  std::error_code ec;
  unsigned long long total = 0;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (fs::is_regular_file(st)) return fs::file_size(p, ec);
  if (!fs::is_directory(st)) return 0;
  for (const fs::directory_entry& e : fs::directory_iterator(p, ec)) total += tree_size(e.path());
  return total;
}

// What goes into an archive: the regular top-level files and the three
// sub-directories.
std::vector<fs::path> staged_sources() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path data = tavo_path(kDataDir);
  for (const fs::directory_entry& e : fs::directory_iterator(data, ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) out.push_back(e.path());
  }
  for (const char* d : kStagedDirs) {
    if (fs::is_directory(data / d, ec)) out.push_back(data / d);
  }
  return out;
}

// Staging, both archives and the trial restore fit beside each other:
// staging, inner, outer, the unpacked trial and its decrypted stream.
bool space_enough(const std::vector<fs::path>& sources) {
  unsigned long long need = 0;
  for (const fs::path& p : sources) need += tree_size(p);
  need = need * 5 + kSpaceMargin;
  struct statvfs vs{};
  if (statvfs(tavo_path(TAVO_BACKUP_DIR).c_str(), &vs) != 0) return false;
  const unsigned long long avail = static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize;
  if (avail >= need) return true;
  TAVO_LOGW("no space for backup: need %llu bytes, %llu free\n", need, avail);
  return false;
}

int stage_data() {
  const fs::path staging = tavo_path(kStaging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  for (const fs::path& p : staged_sources()) {
    if (stage_entry(p, staging / p.filename()) != 0) return -1;
  }
  return ec ? -1 : 0;
}

// The trial restore: the new archive is unpacked as a restore would, into a
// scratch folder, and must give back the staging copy file for file.
int trial_restore(const std::string& outer, const std::string& key) {
  const std::string scratch = tavo_path(kTrial);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  int rc = tavo_backend::archive_unpack(outer, scratch, key);
  if (rc == 0) {
    const std::string diff = tavo_backend::tree_compare(tavo_path(kStaging), tavo_backend::unpacked_tree(scratch));
    if (!diff.empty()) {
      TAVO_LOGW("backup trial restore differs: %s\n", diff.c_str());
      rc = -1;
    }
  } else {
    TAVO_LOGW("backup trial restore failed\n");
  }
  fs::remove_all(scratch, ec);
  return rc;
}

int write_md5_line(const std::string& inner, const std::string& md5_path) {
  char digest[33] = {0};
  if (file_md5sum_get(inner.c_str(), digest) != 0) return -1;
  // The line md5sum prints on the board: the inner archive by its board path.
  const std::string line = std::string(digest) + "  " + kInner + "\n";
  return tavo_file_write_atomic(md5_path, line.data(), line.size());
}

}  // namespace

namespace tavo_backend {

tavo_backend_hooks_t hooks() {
  std::lock_guard<std::mutex> lk(g_hooks_mutex);
  return g_hooks;
}

std::string default_key() {
  const tavo_backend_hooks_t h = hooks();
  char key[64] = {0};
  if (h.default_key == nullptr || h.default_key(key, sizeof key) != 0) return std::string();
  return key;
}

int run_with_pass(const std::string& cmdline, const std::string& pass) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const std::string line = pass + "\n";
  // A pass phrase is far below a pipe's buffer: written whole before the
  // reader starts.
  const bool written = write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fds[1]);
  // Descriptor 3 of the child: moved away from 3 first so the dup clears
  // close-on-exec whatever number the pipe got.
  const int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  if (!written || rd < 0) {
    if (rd >= 0) close(rd);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, rd, 3);
  const char* argv[] = {"sh", "-c", cmdline.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(rd);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool archive_name_ok(const std::string& name) {
  const std::string suffix = TAVO_BACKUP_SUFFIX;
  if (name.size() <= suffix.size() || name.size() > 64) return false;
  const std::size_t digits = name.size() - suffix.size();
  if (name.compare(digits, suffix.size(), suffix) != 0) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<long>(digits),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> archive_list(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (archive_name_ok(n) && e.is_regular_file(ec)) names.push_back(n);
  }
  // By the leading time as a number: shorter digit runs are older.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

void dir_empty(const std::string& dir) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

void pause_seconds(unsigned seconds) { tavo_sleep(seconds); }

}  // namespace tavo_backend

void tavo_backend_hooks_set(const tavo_backend_hooks_t& h) {
  std::lock_guard<std::mutex> lk(g_hooks_mutex);
  g_hooks = h;
}

int host_backup_file_name_create(char* name, std::size_t size) {
  if (name == nullptr || size <= 32) {
    TAVO_LOGW("src is null or size is too small\n");
    return -1;
  }
  snprintf(name, size, "%ld%s", static_cast<long>(tavo_clock_now()), TAVO_BACKUP_SUFFIX);
  return 0;
}

int host_file_compress(const char* name) {
  if (name == nullptr || !tavo_backend::archive_name_ok(name)) {
    TAVO_LOGW("backup file name is illegal\n");
    return -1;
  }
  const std::string key = tavo_backend::default_key();
  if (key.empty()) {
    TAVO_LOGW("default key is not set\n");
    return -1;
  }
  const std::string work = tavo_path(TAVO_BACKUP_DIR);
  create_directories(work.c_str());
  // Core dumps are not data; an old work directory is not either.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(tavo_path(kDataDir), ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".core") == 0) fs::remove_all(e.path(), ec);
  }
  tavo_backend::dir_empty(work);
  if (!space_enough(staged_sources())) return -1;
  if (stage_data() != 0) {
    TAVO_LOGW("%s created error\n", kStaging);
    tavo_backend::dir_empty(work);
    return -1;
  }
  const std::string inner = tavo_path(kInner), md5 = tavo_path(kInnerMd5);
  const std::string outer = work + name;
  // Members as on the board whatever the root: "home/root/backup/...".
  const std::string root = tavo_path("/");
  const std::string cmd = "tar -cf - -C " + tavo_shell_quote(root) + " home/root/backup/domuso/ | openssl des3 -salt -pbkdf2 -pass fd:3 -out " +
                          tavo_shell_quote(inner);
  int rc = tavo_backend::run_with_pass(cmd, key);
  if (rc != 0 || !fs::exists(inner, ec)) {
    TAVO_LOGW("back up time out.....\n");
    tavo_backend::dir_empty(work);
    return -1;
  }
  if (write_md5_line(inner, md5) != 0 || !fs::exists(md5, ec)) {
    TAVO_LOGW("%s is not exist\n", md5.c_str());
    tavo_backend::dir_empty(work);
    return -1;
  }
  rc = tavo_run({"tar", "-cf", outer, "-C", root, "home/root/backup/backup.tar", "home/root/backup/backup.tar.md5"});
  if (rc != 0 || !fs::exists(outer, ec)) {
    TAVO_LOGW("%s created error\n", outer.c_str());
    tavo_backend::dir_empty(work);
    return -1;
  }
  fs::remove(inner, ec);
  fs::remove(md5, ec);
  // Proven before anyone is told: the archive must restore to the staging copy.
  if (trial_restore(outer, key) != 0) {
    fs::remove(outer, ec);
    fs::remove_all(tavo_path(kStaging), ec);
    return -1;
  }
  fs::remove_all(tavo_path(kStaging), ec);
  return 0;
}

int host_backup_oper(const char* name) {
  if (host_file_compress(name) != 0) return -1;
  const int rc = sd_write(name, static_cast<int>(strlen(name)), TAVO_BACKUP_DIR);
  tavo_backend::dir_empty(tavo_path(TAVO_BACKUP_DIR));
  if (rc != 0) return -1;
  TAVO_LOGI("backup successful\n");
  tavo_backend::pause_seconds(3);
  return 0;
}

int tavo_sd_backup_handle() {
  int rc = -1;
  std::unique_lock<std::mutex> work(g_work_mutex);
  if (tavo_sd_check() == 0) {
    const std::string card = tavo_path(TAVO_SD_MOUNT_DIR);
    std::vector<std::string> names = tavo_backend::archive_list(card);
    while (names.size() > TAVO_SD_BACKUPS_KEPT) {
      std::error_code ec;
      fs::remove(card + "/" + names.front(), ec);
      const std::size_t before = names.size();
      names = tavo_backend::archive_list(card);
      if (names.size() >= before) {
        TAVO_LOGW("the numbers isn't reduce after remove\n");
        break;
      }
    }
    char name[64] = {0};
    if (host_backup_file_name_create(name, sizeof name) == 0) {
      TAVO_LOGI("waitting backup file name : %s\n", name);
      rc = host_backup_oper(name);
    }
  } else {
    TAVO_LOGW("haven't sd card\n");
  }
  work.unlock();
  publish("sdBackup", rc == 0);
  return rc;
}

backup_state_t get_backup_status() { return static_cast<backup_state_t>(backing_status.load()); }

back_status_t tavo_backup_status_get() { return static_cast<back_status_t>(host_bk_status.load()); }

int tavo_backup_touch_way_set(int way) {
  if (way != DEFAULT && way != AUTO) {
    TAVO_LOGW("value is error\n");
    return -1;
  }
  host_back_touch_way = way;
  return 0;
}

int tavo_backup_touch_way_get() { return host_back_touch_way.load(); }

int host_data_file_upload_block(bool compress, int /*touch*/) {
  bool expected = false;
  if (!g_uploading.compare_exchange_strong(expected, true)) {
    TAVO_LOGW("It's uploading!!!\n");
    return -1;
  }
  struct release {
    ~release() { g_uploading = false; }
  } release_upload;
  const tavo_backend_hooks_t h = tavo_backend::hooks();
  if (h.active_status != nullptr && h.active_status() != 1) {
    TAVO_LOGW("host is not active\n");
    return -1;
  }
  const int sw = h.cloud_backup_sw != nullptr ? h.cloud_backup_sw() : 1;
  if (sw == 0) {
    TAVO_LOGW("host cloudBckupSw is %d\n", sw);
    return -1;
  }
  const std::string work = tavo_path(TAVO_BACKUP_DIR);
  std::lock_guard<std::mutex> work_lock(g_work_mutex);
  if (compress) {
    char name[64] = {0};
    if (host_backup_file_name_create(name, sizeof name) != 0 || host_file_compress(name) != 0) {
      TAVO_LOGW("compress failed!\n");
      return -1;
    }
  }
  const std::vector<std::string> names = tavo_backend::archive_list(work);
  if (names.empty() || tavo_backend::cloud_upload(work + names.back()) != 0) {
    TAVO_LOGW("webBackup failed\n");
    return -1;
  }
  TAVO_LOGI("webBackup success\n");
  return 0;
}

namespace {

void* host_backup_oper_thread(void* /*arg*/) {
  int expected = BACKUP_IDLE;
  if (!backing_status.compare_exchange_strong(expected, BACKUP_BUSY)) {
    expected = BACKUP_FREE;
    if (!backing_status.compare_exchange_strong(expected, BACKUP_BUSY)) {
      TAVO_LOGW("host is backuping,not handling\n");
      return nullptr;
    }
  }
  const int rc = host_data_file_upload_block(true, g_backup_kind.load());
  host_bk_status = IDLE;
  publish("backup", rc == 0);
  backing_status = BACKUP_FREE;
  tavo_backend::dir_empty(tavo_path(TAVO_BACKUP_DIR));
  return nullptr;
}

}  // namespace

int tavo_backup_nblocking(int kind) {
  if (backing_status.load() == BACKUP_BUSY) {
    TAVO_LOGW("host is backuping,not handling\n");
    return -1;
  }
  g_backup_kind = kind;
  pthread_t tid;
  return tavo_pthread_create_detach(&tid, nullptr, host_backup_oper_thread, nullptr, "host_backup_oper_thread");
}

namespace {

void* host_sd_backup_thread(void* /*arg*/) {
  tavo_sd_backup_handle();
  return nullptr;
}

}  // namespace

int tavo_sd_backup_nblocking() {
  pthread_t tid;
  return tavo_pthread_create_detach(&tid, nullptr, host_sd_backup_thread, nullptr, "host_sd_backup_thread");
}

namespace {

// The weekly slot, one word (-1: none): weekday * 1440 + hour * 60 + minute.
std::atomic<int> g_slot{-1};
// The minute (Unix time / 60) last served, so a slot runs once.
std::atomic<long long> g_slot_served{-1};
constexpr long kLocalOffset = 8 * 3600;  // the host's local time, UTC+8

void cloud_backup_slot_timer(void* /*ctx*/) { tavo_cloud_backup_slot_check(tavo_clock_now()); }

}  // namespace

int modify_timer_time(int weekday, int hour, int minute) {
  if (weekday < 0 || weekday > 6 || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    TAVO_LOGW("cloud backup time is error: week%d- hour%d-minutes%d\n", weekday, hour, minute);
    return -1;
  }
  g_slot = weekday * 1440 + hour * 60 + minute;
  TAVO_LOGI("cloud backup time: week%d- hour%d-minutes%d\n", weekday, hour, minute);
  if (tavo_timer_find("cloud_backup_timer") < 0) tavo_timer_create("cloud_backup_timer", cloud_backup_slot_timer, 60000, nullptr, 1);
  return 0;
}

int tavo_cloud_backup_slot_check(time_t now) {
  const int slot = g_slot.load();
  if (slot < 0) return 0;
  const long long local = static_cast<long long>(now) + kLocalOffset;
  // 1970-01-01 was a Thursday (weekday 4).
  const long long minute_of_week = ((local / 86400 + 4) % 7) * 1440 + (local % 86400) / 60;
  if (minute_of_week != slot) return 0;
  const long long minute = local / 60;
  if (g_slot_served.exchange(minute) == minute) return 0;
  TAVO_LOGI("weekly cloud backup\n");
  tavo_backup_nblocking(AUTO);
  return 1;
}

void tavo_backend_reset() {
  backing_status = BACKUP_IDLE;
  host_bk_status = IDLE;
  host_back_touch_way = DEFAULT;
  g_uploading = false;
  g_slot = -1;
  g_slot_served = -1;
  tavo_backend_hooks_set(tavo_backend_hooks_t{});
}

// host_bk_status is claimed here and released by the restore thread.
bool tavo_backend_restore_claim() {
  int expected = IDLE;
  return host_bk_status.compare_exchange_strong(expected, RESTORE);
}

void tavo_backend_restore_release() { host_bk_status = IDLE; }
