// Restoring: an archive from the card or the cloud comes from outside, so
// both of its tar layers are read member by member before anything is
// unpacked, the inner archive's checksum must hold, and the data directory is
// touched only once a whole restored tree is in hand. The data folder is
// swapped in by one rename, so a power cut leaves the old or the new one.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_backend.h"
#include "common/tavo_backend_internal.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_sd_service.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"

namespace fs = std::filesystem;

// Claim and release pair. A successful claim is released by the restore thread on every path, or
// at once when the thread cannot start.
bool tavo_backend_restore_claim();
void tavo_backend_restore_release();

namespace {

constexpr const char* kDataDir = "/data/domuso";
// Every member of the outer tar must lie below this folder. The decrypted inner tar must lie below
// kInnerPrefix.
constexpr const char* kOuterPrefix = "home/root/backup";
constexpr const char* kInnerPrefix = "home/root/backup/domuso";
constexpr const char* kInnerRel = "/home/root/backup/backup.tar";
constexpr const char* kMd5Rel = "/home/root/backup/backup.tar.md5";
// The restored data folder is assembled beside the live one under this name.
constexpr const char* kDataNew = ".data.restore";

// Written whole by tavo_backend_cloud_restore_set; readers take copies under the lock.
std::mutex g_cloud_mutex;  // leaf lock: guards g_cloud only
cloud_restore_data_t g_cloud{};

// ---- tar members ---------------------------------------------------------------

unsigned long long tar_number(const unsigned char* f, std::size_t n) {
  // A size or checksum field. Base-256 is used when the high bit is set; otherwise the field is
  // octal, ending at a nul or space. For example, "0000644 " gives 420. Any other character gives
  // ~0, which callers reject.
  if (f[0] & 0x80) {  // base-256
    unsigned long long v = f[0] & 0x7f;
    for (std::size_t k = 1; k < n; ++k) v = (v << 8) | f[k];
    return v;
  }
  unsigned long long v = 0;
  for (std::size_t k = 0; k < n && f[k] != '\0' && f[k] != ' '; ++k) {
    if (f[k] < '0' || f[k] > '7') return ~0ull;
    v = v * 8 + (f[k] - '0');
  }
  return v;
}

std::string field(const unsigned char* f, std::size_t n) {
  // Takes up to n bytes and stops at the first nul. A full field with no nul keeps all n bytes.
  return std::string(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), n));
}

// Components of a relative path, "." dropped; false for an absolute path
// or a "..".
bool components(const std::string& path, std::vector<std::string>* out) {
  // For example, "./home//root/." gives {home, root}. "a/../b" is refused, and a path of only "."
  // yields no components and returns false.
  if (path.empty() || path[0] == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string c = path.substr(start, end - start);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(c);
    start = end + 1;
  }
  return !out->empty();
}

bool below(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  // Compares element by element, so the prefix folder itself counts as below.
  if (parts.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (parts[k] != prefix[k]) return false;
  }
  return true;
}

// A symbolic link's target, taken from the folder that holds the link, must
// stay below the prefix at every step.
bool link_inside(const std::vector<std::string>& link, const std::string& target,
                 const std::vector<std::string>& prefix) {
  if (target.empty() || target[0] == '/') return false;
  // The walk starts from the link's folder. For a link at P/a/l, with P being the four
  // inner-prefix parts, "../b" pops to P and then pushes b, so it is accepted. "../../x" would pop
  // past P at the second "..", so it is refused.
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string c = target.substr(start, end - start);
    if (c == "..") {
      if (at.size() <= prefix.size()) return false;
      at.pop_back();
    } else if (!c.empty() && c != ".") {
      at.push_back(c);
    }
    start = end + 1;
  }
  return below(at, prefix);
}

// The values a pax header sets for the next member.
void pax_read(const std::string& data, std::string* path, std::string* linkpath) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return;
    // A pax record is "L key=value\n", where L counts the whole record including its digits and
    // newline. The substr drops the space and the final newline. A bad length stops parsing and
    // keeps the values found so far. Keys other than path and linkpath are ignored.
    const unsigned long len = strtoul(data.c_str() + pos, nullptr, 10);
    if (len == 0 || pos + len > data.size()) return;
    const std::string rec = data.substr(sp + 1, pos + len - sp - 2);
    const std::size_t eq = rec.find('=');
    if (eq != std::string::npos) {
      if (rec.compare(0, eq, "path") == 0) *path = rec.substr(eq + 1);
      if (rec.compare(0, eq, "linkpath") == 0) *linkpath = rec.substr(eq + 1);
    }
    pos += len;
  }
}

// ---- copying back ------------------------------------------------------------------

int copy_file_atomic(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return -1;
  // Reads the whole file into memory. It keeps the source's permission bits, falling back to 0644
  // when none are read.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  const fs::file_status st = fs::status(from, ec);
  const unsigned mode = static_cast<unsigned>(st.permissions()) & 0777;
  return tavo_file_write_atomic(to.string(), data.data(), data.size(), mode != 0 ? mode : 0644);
}

// Lays a restored entry over the data directory: files replaced one by one
// by rename, folders merged, links recreated.
int copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  // A link replaces whatever is at the target and is recreated as a link, not followed.
  if (fs::is_symlink(st)) {
    fs::remove_all(to, ec);
    fs::copy_symlink(from, to, ec);
    return ec ? -1 : 0;
  }
  if (fs::is_directory(st)) {
    // A link or non-folder at the target is removed first, so the merge writes into a real folder
    // and never through a link.
    if (fs::is_symlink(fs::symlink_status(to, ec)) || (fs::exists(to, ec) && !fs::is_directory(to, ec))) fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
      if (copy_over(e.path(), to / e.path().filename()) != 0) return -1;
    }
    return 0;
  }
  if (fs::is_regular_file(st)) {
    if (fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
    return copy_file_atomic(from, to);
  }
  // Entries that are not links, folders or regular files are skipped without error.
  return 0;
}

// Exchanges two names in one step; where the file system cannot, the old
// folder is moved aside first (a cut between the two renames leaves the new
// folder under its staging name, taken up by the next restore).
int swap_in(const fs::path& fresh, const fs::path& live) {
  std::error_code ec;
  // With no live folder there is nothing to exchange, so a plain rename suffices.
  if (!fs::exists(fs::symlink_status(live, ec))) {
    fs::rename(fresh, live, ec);
    return ec ? -1 : 0;
  }
  // After the exchange, `fresh` names the old folder, which is then deleted.
  if (syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(fresh, ec);
    return 0;
  }
  // Fallback path. A leftover aside folder is cleared first. If the new folder cannot be moved in,
  // the old one is renamed back.
  const fs::path aside = live.parent_path() / ".data.old";
  fs::remove_all(aside, ec);
  fs::rename(live, aside, ec);
  if (ec) return -1;
  fs::rename(fresh, live, ec);
  if (ec) {
    fs::rename(aside, live, ec);
    return -1;
  }
  fs::remove_all(aside, ec);
  return 0;
}

// Replaces what a restore brings back: the "sqlite2*" databases, the whole
// "data/" folder and every restored entry over the data directory. Logs, the
// watchdog folder, the broker's socket and anything else there stay.
int copy_back(const fs::path& restored) {
  const fs::path live = tavo_path(kDataDir);
  std::error_code ec;
  const fs::path fresh = live / kDataNew;
  // Order: stage the restored "data/" beside the live folder first, so a staging failure leaves
  // the data directory untouched. Then drop sqlite2* entries the archive lacks, lay the other
  // entries over, and swap "data/" last.
  fs::remove_all(fresh, ec);
  if (fs::is_directory(restored / "data", ec) && copy_over(restored / "data", fresh) != 0) {
    fs::remove_all(fresh, ec);
    return -1;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(live, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("sqlite2", 0) == 0 && !fs::exists(fs::symlink_status(restored / n, ec))) fs::remove_all(e.path(), ec);
  }
  for (const fs::directory_entry& e : fs::directory_iterator(restored, ec)) {
    // Already staged whole; it is not merged, so files only in the live "data/" do not survive.
    if (e.path().filename() == "data") continue;
    if (copy_over(e.path(), live / e.path().filename()) != 0) return -1;
  }
  if (fs::exists(fresh, ec)) {
    // Flushes the staged tree before the rename makes it live.
    tavo_run({"sync"});
    if (swap_in(fresh, live / "data") != 0) return -1;
  } else {
    // An archive without "data/" leaves the live "data/" empty rather than old.
    tavo_backend::dir_empty((live / "data").string());
  }
  tavo_run({"sync"});
  return 0;
}

std::string cloud_env() {
  std::lock_guard<std::mutex> lk(g_cloud_mutex);
  return g_cloud.download_env;
}

int cloud_id() {
  std::lock_guard<std::mutex> lk(g_cloud_mutex);
  return g_cloud.id;
}

void mosquitto_db_bring_back(const fs::path& restored) {
  // Stops the broker, then copies the restored broker database over the live one. Runs after
  // copy_back has swapped "data/", just before the reboot.
  tavo_run({"systemctl", "stop", "mosquitto"});
  tavo_backend::pause_seconds(1);
  std::error_code ec;
  const fs::path db = restored / "data" / "mosquitto.db";
  if (fs::exists(db, ec)) copy_file_atomic(db, fs::path(tavo_path(kDataDir)) / "data" / "mosquitto.db");
  tavo_backend::pause_seconds(1);
}

// Heap-allocated by tavo_sd_restore_nblocking; the thread copies it and deletes it.
struct restore_args {
  int touch;
  int type;
};

void* host_restore_oper_thread(void* arg) {
  const restore_args a = *static_cast<restore_args*>(arg);
  delete static_cast<restore_args*>(arg);
  const tavo_backend_hooks_t h = tavo_backend::hooks();
  // The request as it stood when this restore started: a later request
  // (refused while this one runs) does not change what is reported.
  const int id = cloud_id();
  const std::string env = cloud_env();
  const std::string restore_dir = tavo_path(TAVO_RESTORE_DIR);
  create_directories(restore_dir.c_str());
  int rc = -1;
  if (a.type == 1) {
    if (tavo_sd_check() != 0) {
      TAVO_LOGW("haven't sd card\n");
    } else {
      // archive_list orders oldest first, so back() is the newest archive on the card.
      const std::vector<std::string> names = tavo_backend::archive_list(tavo_path(TAVO_SD_MOUNT_DIR));
      if (names.empty()) {
        TAVO_LOGW("there is no backup file in sd card\n");
      } else {
        TAVO_LOGI("waitting restore file name : %s\n", names.back().c_str());
        // Set before the long work, so tavo_sd_restore_nblocking refuses a second request through
        // restore_status_get.
        if (h.restore_status_set != nullptr) h.restore_status_set(1);
        rc = host_restore_oper(names.back().c_str(), true);
      }
    }
  } else if (a.type == 2) {
    char name[64] = {0};
    // The download is saved under a freshly made archive name so archive_list and archive_name_ok
    // accept it. The folder is emptied first, so the only archive found is this one.
    if (host_backup_file_name_create(name, sizeof name) == 0) {
      tavo_backend::dir_empty(restore_dir);
      // Only a cloud-requested restore (touch 1) names the environment; other touches pass null,
      // which picks it from the distribution host.
      if (tavo_backend::cloud_download(id, a.touch == 1 ? env.c_str() : nullptr, restore_dir + "/" + name) == 0) {
        const std::vector<std::string> names = tavo_backend::archive_list(restore_dir);
        if (!names.empty()) {
          if (h.restore_status_set != nullptr) h.restore_status_set(1);
          rc = host_restore_oper(names.back().c_str(), false);
        }
      }
    }
  }
  // Released before reporting, whatever the outcome.
  tavo_backend_restore_release();
  if (rc != 0) {
    if (h.publish_result != nullptr) h.publish_result("restore", "fail");
    // Reports use the id captured at the start. A touch-2 failure sends state (0,1), then (3,0)
    // after 3 s.
    if (a.touch == 1 && h.cloud_backup_result != nullptr) h.cloud_backup_result(500, id);
    if (a.touch == 2 && h.update_host_mqtt_status != nullptr) {
      h.update_host_mqtt_status(0, 1);
      tavo_backend::pause_seconds(3);
      h.update_host_mqtt_status(3, 0);
    }
  } else {
    if (h.publish_result != nullptr) h.publish_result("restore", "success");
    if (a.touch == 1 && h.cloud_backup_result != nullptr) h.cloud_backup_result(200, id);
    if (a.touch == 2 && h.update_host_mqtt_status != nullptr) h.update_host_mqtt_status(2, 1);
    // On success the restore status stays set, activation is cleared, and the broker database is
    // copied after a 3 s pause. The work folder is emptied and the host reboots. The lines after
    // the if/else run only on failure, or if tavo_reboot returns.
    if (h.restore_status_set != nullptr) h.restore_status_set(1);
    if (h.activation_clear != nullptr) h.activation_clear();
    tavo_backend::pause_seconds(3);
    mosquitto_db_bring_back(fs::path(restore_dir) / "home/root/backup/domuso");
    tavo_backend::dir_empty(restore_dir);
    tavo_reboot();
  }
  tavo_backend::dir_empty(restore_dir);
  if (h.restore_status_set != nullptr) h.restore_status_set(0);
  return nullptr;
}

}  // namespace

namespace tavo_backend {

std::string tar_members_check(const std::string& tar_path, const std::string& prefix_text) {
  std::vector<std::string> prefix;
  // The prefix comes from fixed constants, so the result of components is not checked.
  components(prefix_text, &prefix);
  std::ifstream in(tar_path, std::ios::binary);
  if (!in) return "cannot read " + tar_path;
  std::string long_name, long_link, pax_path, pax_link;
  unsigned char h[512];
  int members = 0;
  for (;;) {
    // Ends at the end of the file or at an all-zero block. At least one accepted member is
    // required.
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return members > 0 ? std::string() : "not a tar archive";
    bool zero = true;
    for (unsigned char c : h) zero = zero && c == 0;
    if (zero) return members > 0 ? std::string() : "empty archive";
    unsigned long long sum = 0;
    // The header checksum adds all 512 bytes, with the 8 checksum bytes counted as spaces.
    for (int k = 0; k < 512; ++k) sum += (k >= 148 && k < 156) ? ' ' : h[k];
    if (tar_number(h + 148, 8) != sum) return "bad header checksum";
    const unsigned long long size = tar_number(h + 124, 12);
    if (size == ~0ull) return "bad member size";
    const char type = static_cast<char>(h[156]);
    // Data is padded to whole blocks. For example, size 1000 gives 1024.
    const unsigned long long padded = (size + 511) / 512 * 512;
    // GNU long name/link ('L'/'K') and pax ('x') headers, up to 1 MiB, set values for the next
    // member only. They are cleared once that member is read.
    if (type == 'L' || type == 'K' || type == 'x') {
      if (size > 1 << 20) return "oversized extended header";
      std::string data(padded, '\0');
      if (!in.read(data.data(), static_cast<std::streamsize>(padded))) return "truncated archive";
      data.resize(size);
      if (type == 'L') long_name = std::string(data.c_str());
      else if (type == 'K') long_link = std::string(data.c_str());
      else pax_read(data, &pax_path, &pax_link);
      continue;
    }
    std::string name = field(h, 100);
    // The POSIX form keeps a prefix; GNU's form uses the space otherwise.
    if (memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != '\0') name = field(h + 345, 155) + "/" + name;
    std::string link = field(h + 157, 100);
    if (!long_name.empty()) name = long_name;
    if (!long_link.empty()) link = long_link;
    // Precedence: pax values over GNU long values over the header fields.
    if (!pax_path.empty()) name = pax_path;
    if (!pax_link.empty()) link = pax_link;
    long_name.clear(), long_link.clear(), pax_path.clear(), pax_link.clear();
    std::vector<std::string> parts;
    if (!components(name, &parts) || !below(parts, prefix)) return "member outside the archive's folder: " + name;
    switch (type) {
      // Regular files ('0', nul, '7') and folders ('5') need only the location check above.
      case '0': case '\0': case '7': case '5':
        break;
      case '2':
        if (!link_inside(parts, link, prefix)) return "link leaves the archive's folder: " + name + " -> " + link;
        break;
      case '1': {
        std::vector<std::string> target;
        // A hard link's target must also name a path below the prefix, read from the archive root.
        if (!components(link, &target) || !below(target, prefix)) return "hard link outside the archive's folder: " + name;
        break;
      }
      default:
        return std::string("member of refused type '") + type + "': " + name;
    }
    ++members;
    // Only regular files have data to skip; folders and links are followed directly by the next
    // header.
    if (type != '5' && type != '2' && type != '1' && !in.seekg(static_cast<std::streamoff>(padded), std::ios::cur)) {
      return "truncated archive";
    }
  }
}

std::string unpacked_tree(const std::string& work) { return work + "/" + kInnerPrefix; }

int archive_unpack(const std::string& outer, const std::string& work, const std::string& key) {
  // Order: check the outer members, extract, verify the MD5, decrypt, check the inner members, and
  // extract again. Nothing is unpacked before its members pass. --no-same-owner keeps the
  // archive's owner ids off the files.
  std::string why = tar_members_check(outer, kOuterPrefix);
  if (!why.empty()) {
    TAVO_LOGW("archive %s refused: %s\n", outer.c_str(), why.c_str());
    return -1;
  }
  if (tavo_run({"tar", "--no-same-owner", "-xf", outer, "-C", work}) != 0) {
    TAVO_LOGW("tar -xf %s -C %s failed\n", outer.c_str(), work.c_str());
    return -1;
  }
  const std::string inner = work + kInnerRel, md5 = work + kMd5Rel;
  std::ifstream in(md5);
  std::string line;
  if (!in || !std::getline(in, line)) {
    TAVO_LOGW("%s isn't exit\n", md5.c_str());
    return -1;
  }
  // The checksum is the first word of md5sum's line; the name after it is
  // not trusted: the restored archive is checked by its own path.
  const std::string expected = line.substr(0, line.find_first_of(" \t"));
  char actual[33] = {0};
  // The checksum must be exactly 32 lowercase hex digits, the form md5sum writes.
  if (expected.size() != 32 || expected.find_first_not_of("0123456789abcdef") != std::string::npos ||
      file_md5sum_get(inner.c_str(), actual) != 0 || expected != actual) {
    TAVO_LOGW("md5 verify %s fail\n", md5.c_str());
    return -1;
  }
  const std::string plain = work + "/backup.plain.tar";
  // Paths are shell-quoted. The key reaches openssl through descriptor 3 via run_with_pass.
  const std::string cmd = "openssl des3 -d -pbkdf2 -salt -pass fd:3 -in " + tavo_shell_quote(inner) + " -out " + tavo_shell_quote(plain);
  std::error_code ec;
  if (run_with_pass(cmd, key) != 0) {
    TAVO_LOGW("decrypt %s failed\n", inner.c_str());
    fs::remove(plain, ec);
    return -1;
  }
  // The encrypted inner archive is removed once decrypted, and the plain tar right after its
  // extraction.
  fs::remove(inner, ec);
  why = tar_members_check(plain, kInnerPrefix);
  if (!why.empty()) {
    TAVO_LOGW("archive %s refused: %s\n", inner.c_str(), why.c_str());
    fs::remove(plain, ec);
    return -1;
  }
  const int rc = tavo_run({"tar", "--no-same-owner", "-xf", plain, "-C", work});
  fs::remove(plain, ec);
  // The restored tree must be a real folder, not a link.
  if (rc != 0 || !fs::is_directory(fs::symlink_status(unpacked_tree(work), ec))) {
    TAVO_LOGW("%s isn't exit\n", unpacked_tree(work).c_str());
    return -1;
  }
  return 0;
}

std::string tree_compare(const std::string& expected, const std::string& actual) {
  std::error_code ec;
  // Recursive walk. Every expected entry must match, then the actual tree may hold no extra names.
  // For example, an added file yields "unexpected: …". Entries of other types match by type alone.
  const fs::file_status es = fs::symlink_status(expected, ec), as = fs::symlink_status(actual, ec);
  if (es.type() != as.type()) return "type differs: " + actual;
  if (fs::is_symlink(es)) {
    return fs::read_symlink(expected, ec) == fs::read_symlink(actual, ec) ? std::string() : "link differs: " + actual;
  }
  if (fs::is_regular_file(es)) {
    if (fs::file_size(expected, ec) != fs::file_size(actual, ec)) return "size differs: " + actual;
    char a[33] = {0}, b[33] = {0};
    if (file_md5sum_get(expected.c_str(), a) != 0 || file_md5sum_get(actual.c_str(), b) != 0 || strcmp(a, b) != 0) {
      return "content differs: " + actual;
    }
    return std::string();
  }
  if (!fs::is_directory(es)) return std::string();
  for (const fs::directory_entry& e : fs::directory_iterator(expected, ec)) {
    const std::string d = tree_compare(e.path().string(), actual + "/" + e.path().filename().string());
    if (!d.empty()) return d;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(actual, ec)) {
    if (!fs::exists(fs::symlink_status(fs::path(expected) / e.path().filename(), ec))) return "unexpected: " + e.path().string();
  }
  return std::string();
}

}  // namespace tavo_backend

int host_restore_oper(const char* name, bool from_sd) {
  // archive_name_ok accepts only digits then "_backup.tar", so the name cannot carry a path into
  // the joins below.
  if (name == nullptr || !tavo_backend::archive_name_ok(name)) {
    TAVO_LOGW("restore file name is illegal\n");
    return -1;
  }
  const std::string key = tavo_backend::default_key();
  const std::string work = tavo_path(TAVO_RESTORE_DIR);
  create_directories(work.c_str());
  if (from_sd && sd_read(name, static_cast<int>(strlen(name)), TAVO_RESTORE_DIR) != 0) {
    TAVO_LOGW("sd_restore_service failed\n");
    return -1;
  }
  const std::string outer = work + "/" + name;
  std::error_code ec;
  if (!fs::exists(outer, ec)) {
    TAVO_LOGW("%s isn't exit\n", outer.c_str());
    return -1;
  }
  // What an earlier restore left behind is not part of this archive.
  for (const fs::directory_entry& e : fs::directory_iterator(work, ec)) {
    if (e.path().filename() != name) fs::remove_all(e.path(), ec);
  }
  if (key.empty() || tavo_backend::archive_unpack(outer, work, key) != 0) return -1;
  // Redis is stopped before the data directory is replaced, and started again only on failure. On
  // success it stays stopped, and the restore thread reboots afterward.
  tavo_run({"systemctl", "stop", "redis"});
  if (copy_back(tavo_backend::unpacked_tree(work)) != 0) {
    TAVO_LOGW("restore fail!\n");
    tavo_run({"systemctl", "start", "redis"});
    return -1;
  }
  if (!fs::is_directory(tavo_path(kDataDir), ec)) {
    TAVO_LOGW("restore fail!\n");
    tavo_run({"systemctl", "start", "redis"});
    return -1;
  }
  TAVO_LOGI("restore success!\n");
  return 0;
}

int tavo_backend_cloud_restore_set(const cloud_restore_data_t& data) {
  // Read only when a restore thread starts, so a change here affects the next restore.
  std::lock_guard<std::mutex> lk(g_cloud_mutex);
  g_cloud = data;
  return 0;
}

int tavo_sd_restore_nblocking(int type, int touch) {
  // Checks run in order: no backup or restore running, no restore status set, then the claim. The
  // claim comes last, so a refused request never holds it.
  if (tavo_backup_status_get() != IDLE) {
    TAVO_LOGW("restore busy\n");
    return -1;
  }
  const tavo_backend_hooks_t h = tavo_backend::hooks();
  if (h.restore_status_get != nullptr && h.restore_status_get() != 0) {
    TAVO_LOGW("it's restoring now!!\n");
    return -1;
  }
  if (!tavo_backend_restore_claim()) {
    TAVO_LOGW("restore busy\n");
    return -1;
  }
  pthread_t tid;
  auto* args = new restore_args{touch, type};
  // If the thread cannot start, the arguments are freed and the claim is released, so the next
  // request is not blocked.
  if (tavo_pthread_create_detach(&tid, nullptr, host_restore_oper_thread, args, "host_restore_oper_thread") != 0) {
    delete args;
    tavo_backend_restore_release();
    return -1;
  }
  return 0;
}
