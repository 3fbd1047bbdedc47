#include "common/tavo_log_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"

namespace {

tavo_thread_group g_log_cut_threads;

const char* const kLogDir = "/data/domuso/logs/";
const char* const kBackupDir = "/data/domuso/logs/backup";

int backup_file_count(const std::string& dir) {
  std::string out;
  tavo_popen_read("ls -l " + tavo_shell_quote(dir) + " | grep '^-' | wc -l", out, 64);
  // No answer at all is taken as a full folder: better to wait than to flood.
  if (out.empty()) return TAVO_LOG_CUT_MAX_FILES;
  return atoi(out.c_str());
}

std::string block_path(const std::string& dir, const char* name) {
  std::string stamp;
  tavo_popen_read("date \"+%Y-%m-%dT%H-%M-%S\"", stamp, 64);
  while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
  std::string base(name);
  base = base.size() > 4 ? base.substr(0, base.size() - 4) : std::string();
  char text[256];
  snprintf(text, sizeof text, "%s-%s", base.c_str(), stamp.c_str());
  std::string path = dir + "/" + text + ".log";
  // Several blocks are cut within one second; a later one must not replace an
  // earlier one, so it gets a counter.
  for (int n = 1; access(path.c_str(), F_OK) == 0 && n < 1000; ++n) {
    path = dir + "/" + text + "_" + std::to_string(n) + ".log";
  }
  return path;
}

}  // namespace

void tavo_log_cut_backup_dir() {
  std::string dir = tavo_path(kBackupDir);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) {
    int err = errno;  // the first log line may change errno
    TAVO_LOGW("%s path is not found\n\n", dir.c_str());
    TAVO_LOGW("error is %s\n\n", strerror(err));
    TAVO_LOGI("Create backup directory %s\n", dir.c_str());
    tavo_system("mkdir " + tavo_shell_quote(dir));
    sleep(1);
  } else {
    TAVO_LOGI("backup directory exist --- %s\n", dir.c_str());
  }
}

int tavo_log_cut(tavo_log_cut_file_t* file) {
  std::string path = tavo_path(kLogDir) + file->name;
  std::string dir = tavo_path(kBackupDir);
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    TAVO_LOGW("Open [%s] file failed!\n", path.c_str());
    return -1;
  }
  struct stat st{};
  long size = fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  if (size < file->offset) {
    TAVO_LOGW("log file---[%s][%ld] rewriting...\n\n", path.c_str(), size);
    file->offset = 0;
  }
  if (size == file->offset) {
    TAVO_LOGI("%s [%ld]size is equal to last size\n", path.c_str(), size);
    fclose(f);
    return 1;
  }
  if (size - file->offset > TAVO_LOG_CUT_BLOCK) {
    long blocks = (size - file->offset) / TAVO_LOG_CUT_BLOCK;
    long done = 0;
    std::vector<char> buf(TAVO_LOG_CUT_BLOCK);
    for (long i = 0; i < blocks; ++i) {
      while (backup_file_count(dir) >= TAVO_LOG_CUT_MAX_FILES) {
        TAVO_LOGW("%s path  file number is more than %d characters\n", dir.c_str(), TAVO_LOG_CUT_MAX_FILES);
        sleep(5);
      }
      std::string out_path = block_path(dir, file->name);
      FILE* out = fopen(out_path.c_str(), "wb");
      if (out == nullptr) {
        int err = errno;
        TAVO_LOGW("Open [%s] file failed!\n\n", out_path.c_str());
        TAVO_LOGW("error is %s\n\n", strerror(err));
        break;
      }
      fseek(f, file->offset + i * TAVO_LOG_CUT_BLOCK, SEEK_SET);
      std::size_t got = fread(buf.data(), 1, buf.size(), f);
      fwrite(buf.data(), 1, got, out);
      fclose(out);
      TAVO_LOGI("@@@@@@@@%s file upload completely\n", out_path.c_str());
      ++done;
    }
    // Only what was really copied counts as cut, so a failed block is tried
    // again on the next pass.
    file->offset += done * TAVO_LOG_CUT_BLOCK;
  } else {
    TAVO_LOGI("[%s] is not enough for 5KB;file size is [%ld],last cut size is [%ld]\n", path.c_str(), size,
              file->offset);
  }
  fclose(f);
  return 0;
}

void* start_log_cut(void* /*arg*/) {
  tavo_log_cut_backup_dir();
  tavo_log_cut_file_t files[] = {
      {"tavo_hc_demo_tavo.log", 0},
      {"tavo_hc_cmd-linux-arm.log", 0},
      {"tavo_hc_ota.log", 0},
      {"tavo_hc_test.log", 0},
  };
  while (!g_log_cut_threads.stopping()) {
    bool waited = false;
    for (auto& file : files) {
      int rc = tavo_log_cut(&file);
      if (rc < 0) exit(1);
      if (rc == 0) {
        g_log_cut_threads.pause(5000);  // an unchanged file goes straight to the next one
        waited = true;
      }
    }
    // When no file changed at all the pass never waited: without a pause the
    // thread would spin at full speed, printing a line per file each time.
    if (!waited) g_log_cut_threads.pause(5000);
  }
  return nullptr;
}

int log_cut_service() {
  if (!g_log_cut_threads.claim()) return 0;
  if (g_log_cut_threads.start(start_log_cut, "start_log_cut") != 0) {
    g_log_cut_threads.reset();
    return -1;
  }
  return 0;
}
