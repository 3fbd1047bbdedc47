#include "common/tavo_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

std::atomic<int> tavo_cmd_standby{0};

namespace {
// The identity unit's factory wipe, filled at start (it sits above this one).
std::atomic<int (*)()> g_host_reset_wipe{nullptr};
}  // namespace

void tavo_host_reset_wipe_set(int (*wipe)()) { g_host_reset_wipe = wipe; }

void tavo_set_standby_flag(int level) { tavo_cmd_standby = level; }

int tavo_get_standby_flag() { return tavo_cmd_standby; }

int tavo_pthread_create_detach(pthread_t* tid, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                               const char* name) {
  pthread_t local;
  pthread_t* id = tid != nullptr ? tid : &local;
  int rc = pthread_create(id, attr, start, arg);
  if (rc != 0) {
    TAVO_LOGW("create %s thread failed!!!\n\n", name);
    return rc;
  }
  pthread_detach(*id);
  TAVO_LOGI("create %s thread success,pid is [%ld]\n", name, static_cast<long>(*id));
  return rc;
}

void tavo_progress_exit(const char* last_words) {
  TAVO_LOGW(">>>>>>>>>%s<<<<<<<<<<<<\n", last_words != nullptr ? last_words : "");
  fflush(stdout);
  fflush(stderr);
  // The service threads are still running: exit() would tear down the
  // process-wide objects under them and can hang there, leaving a daemon
  // that said it stopped still holding its ports.
  _exit(1);
}

void tavo_reboot() {
  tavo_system("sync");
  tavo_sleep(8);
  tavo_system("reboot");
}

void tavo_system_env_save() {
  // The own process's status is read from the real /proc; the copies land on
  // the board's /home/root. Run as argv: a board root of any length or
  // content reaches cp whole.
  tavo_run({"cp", "/proc/" + std::to_string(getpid()) + "/status", tavo_path("/home/root/pid_status")});
  tavo_run({"cp", "/proc/stat", tavo_path("/home/root/cpu_stat")});
  tavo_run({"cp", "/proc/meminfo", tavo_path("/home/root/mem_stat")});
}

void tavo_soft_wdt_feed(void* /*timer*/) {
  std::string cmd = "echo 1 > " + tavo_shell_quote(tavo_path("/data/domuso/SoftWDT/tavo_hc_ovela.hb"));
  tavo_system(cmd);
  TAVO_LOGI("feed watchdog\n");
}

void tavo_display_sys_free() {
  struct sysinfo si{};
  if (sysinfo(&si) != 0) return;
  unsigned long unit = si.mem_unit ? si.mem_unit : 1;
  TAVO_LOGW("total:%ld; .free:%ld; .share: %ld; .high:%ld; .uptime:%ld\n",
            static_cast<long>(si.totalram * unit / 1024), static_cast<long>(si.freeram * unit / 1024),
            static_cast<long>(si.sharedram * unit / 1024), static_cast<long>(si.totalhigh * unit / 1024),
            static_cast<long>(si.uptime));
}

int tavo_set_systime_zone(const char* zone) {
  if (zone == nullptr) return -1;
  return tavo_run({"timedatectl", "set-timezone", zone}) == 0 ? 0 : -1;
}

namespace {

// First 32 characters of "md5sum <file>", empty when the command says nothing.
std::string md5_of(const std::string& path) {
  std::string out;
  tavo_popen_read("md5sum " + tavo_shell_quote(path) + " 2>/dev/null", out, 128);
  printf("%s md5sum is %s\n", path.c_str(), out.c_str());
  return out.size() >= 32 ? out.substr(0, 32) : std::string();
}

}  // namespace

void uImage_Verify() {
  std::string image = tavo_path("/data/domuso/uImage");
  std::string boot_dir = tavo_path("/run/media/mmcblk1p1/");
  if (access(image.c_str(), F_OK) != 0) return;
  printf("Have uImage in /data/domuso,need to update it!!!!!!!!!!!!!!\n");
  std::string pending = md5_of(image);
  std::string current = md5_of(boot_dir + "uImage");
  // Without both checksums nothing is decided: neither update nor delete.
  if (pending.empty() || current.empty()) return;
  if (pending != current) {
    printf("different uImage update it \n");
    tavo_system("mv " + tavo_shell_quote(image) + " " + tavo_shell_quote(boot_dir));
    tavo_system("sync");
    for (int left = 29; left >= 0; --left) {
      printf(" %d seconds  left on the sync done !\n", left);
      tavo_sleep(1);
    }
    tavo_system("reboot");
  } else {
    printf("uImage is same ,delete it!\n");
    tavo_system("rm " + tavo_shell_quote(image));
  }
}

void tavo_host_reset(void (*pre_reset)(), void (*post_reset)(), int reboot_flag, const char* record) {
  TAVO_LOGW("the Home Host is ready to reset!!!!!!!!!!!!!!\n");
  if (pre_reset != nullptr) {
    TAVO_LOGI("Handle pre-events\n");
    pre_reset();
  }
  if (record != nullptr) {
    std::string log = tavo_path("/data/domuso/data/system_oper.log");
    tavo_record_log(log.c_str(), record, strlen(record));
  }
  if (auto wipe = g_host_reset_wipe.load()) wipe();
  else TAVO_LOGW("no wipe installed: stored state kept\n");
  if (post_reset != nullptr) {
    TAVO_LOGI("Handle post-events\n");
    post_reset();
  }
  if ((reboot_flag & 0xff) != 0) {
    TAVO_LOGW("ready to reboot\n");
    tavo_reboot();
  }
}
