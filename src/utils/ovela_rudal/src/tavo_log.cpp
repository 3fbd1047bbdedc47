#include "utils/ovela_rudal/src/tavo_log.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"

std::atomic<int> log_level{LOGLEVEL_LED | LOGLEVEL_MQTT};

namespace {
tavo_thread_group g_log_level_threads;
}  // namespace

void set_LOGLEVEL(int level) {
  log_level.store(level);
  printf("log_level is %d\n", level);
}

int log_level_text_parse(const char* text) {
  if (text == nullptr) return 0;
  // Text that does not start with a number counts as 0. A number too large
  // for the mask is held at the largest one rather than wrapping around.
  long parsed = strtol(text, nullptr, 10);
  return parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
}

void log_level_file_poll(int fd) {
  char buf[33] = {0};
  lseek(fd, 0, SEEK_SET);
  ssize_t n = read(fd, buf, 32);
  if (n <= 0) return;
  buf[n] = '\0';
  tavo_log_write(false, "get char done read_ret:%s\n", buf);
  int level = log_level_text_parse(buf);
  printf("level :%d\n", level);
  if (level >= 0) {
    log_level.store(level);
    printf("log level: %d\n", level);
  }
  // Each value an operator writes is applied once.
  if (ftruncate(fd, 0) != 0) perror("ftruncate");
  lseek(fd, 0, SEEK_SET);
}

void* log_level_update(void* /*arg*/) {
  std::string path = tavo_path("/data/domuso/loglevel.config");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    tavo_log_write(false, "%s open failed!\n", path.c_str());
    return nullptr;
  }
  while (g_log_level_threads.pause(10000)) log_level_file_poll(fd);
  close(fd);
  return nullptr;
}

int server_log_module() {
  if (!g_log_level_threads.claim()) return 0;
  if (g_log_level_threads.start(log_level_update, "log_level_update") != 0) {
    g_log_level_threads.reset();
    return -1;
  }
  return 0;
}
