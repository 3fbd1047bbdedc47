#include "common/tavo_sys.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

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
  exit(1);
}

void tavo_reboot() {
  tavo_system("sync");
  sleep(8);
  tavo_system("reboot");
}

void tavo_system_env_save() {
  char cmd[256];
  // The own process's status is read from the real /proc; the copies land on
  // the board's /home/root.
  snprintf(cmd, sizeof cmd, "cp /proc/%d/status %s", static_cast<int>(getpid()),
           tavo_shell_quote(tavo_path("/home/root/pid_status")).c_str());
  tavo_system(cmd);
  snprintf(cmd, sizeof cmd, "cp /proc/stat  %s", tavo_shell_quote(tavo_path("/home/root/cpu_stat")).c_str());
  tavo_system(cmd);
  snprintf(cmd, sizeof cmd, "cp /proc/meminfo  %s", tavo_shell_quote(tavo_path("/home/root/mem_stat")).c_str());
  tavo_system(cmd);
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
