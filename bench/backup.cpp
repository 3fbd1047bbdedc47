// bench_backup [MiB]: a data directory of MiB mebibytes (50 by default) on a
// simulated board: the time of a backup with its trial restore, of the trial
// restore alone (so the backup without it is the difference), of a restore,
// and of plain "tar | openssl des3" of the same folder in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/tavo_backend.h"
#include "common/tavo_backend_internal.h"
#include "platform/tavo_board.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "0123456789abcdef";

int key_hook(char* out, std::size_t n) { return snprintf(out, n, "%s", kKey) > 0 ? 0 : -1; }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void fill(const std::string& path, std::size_t bytes, std::mt19937_64& rng) {
  fs::create_directories(fs::path(path).parent_path());
  std::string data(bytes, '\0');
  for (std::size_t k = 0; k + 8 <= bytes; k += 8) {
    const uint64_t v = rng();
    memcpy(&data[k], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? atol(argv[1]) : 50;
  char tmpl[] = "/tmp/tavo_bench_backup_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string q = tavo_shell_quote(root);
  tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot") + " " + q + " >/dev/null");
  tavo_system("touch " + q + "/sim/services_off");
  setenv("TAVO_ROOT", root.c_str(), 1);
  tavo_board_init();
  tavo_sleep_set_hook([](unsigned) {});
  tavo_backend_hooks_t h{};
  h.default_key = key_hook;
  tavo_backend_hooks_set(h);

  // Four fifths in 2 MiB plug-in files, the rest in 64 KiB configuration files.
  std::mt19937_64 rng(7);
  const std::string data = root + "/data/domuso";
  const std::size_t total = static_cast<std::size_t>(mib) << 20;
  std::size_t made = 0;
  for (int k = 0; made < total * 4 / 5; ++k, made += 2u << 20) fill(data + "/data/lib/lib" + std::to_string(k) + ".so", 2u << 20, rng);
  for (int k = 0; made < total; ++k, made += 64u << 10) fill(data + "/configs/c" + std::to_string(k) + ".json", 64u << 10, rng);
  std::printf("bench_backup: %ld MiB data directory in %s\n", mib, root.c_str());

  const char* name = "1700000000_backup.tar";
  auto t0 = Clock::now();
  if (host_file_compress(name) != 0) {
    std::printf("backup failed\n");
    return 1;
  }
  const double with_trial = since(t0);
  const std::string outer = root + "/home/root/backup/" + name;

  // The trial alone: unpack the archive as a restore would and compare it
  // file by file with the folder it was made from.
  const std::string scratch = root + "/home/root/trial_bench";
  fs::create_directories(scratch);
  t0 = Clock::now();
  const int unpacked = tavo_backend::archive_unpack(outer, scratch, kKey);
  const std::string diff = tavo_backend::tree_compare(data + "/data", tavo_backend::unpacked_tree(scratch) + "/data");
  const double trial = since(t0);
  fs::remove_all(scratch);

  fs::copy_file(outer, root + "/home/root/restore/" + name);
  t0 = Clock::now();
  const int restored = host_restore_oper(name, false);
  const double restore = since(t0);

  t0 = Clock::now();
  tavo_system("tar -cf - -C " + q + " data/domuso | openssl des3 -salt -pbkdf2 -pass pass:" + kKey + " -out " + q +
              "/plain.tar.des3");
  const double plain = since(t0);

  std::printf("  backup with trial restore     %7.2f s\n", with_trial);
  std::printf("  trial restore alone           %7.2f s (%s)\n", trial, unpacked == 0 && diff.empty() ? "identical" : diff.c_str());
  std::printf("  backup without trial restore  %7.2f s (the difference)\n", with_trial - trial);
  std::printf("  restore                       %7.2f s (%s)\n", restore, restored == 0 ? "ok" : "failed");
  std::printf("  plain tar | openssl des3      %7.2f s\n", plain);
  tavo_system("rm -rf " + q);
  return 0;
}
