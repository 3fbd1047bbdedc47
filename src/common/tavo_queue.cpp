#include "common/tavo_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"

// The queues carry addresses of records the sender filled: the kernel orders
// the sender's writes before the receiver's reads, but ThreadSanitizer does
// not see through msgsnd/msgrcv and would report every record as a race.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace {
char g_queue_order;
}
#define TAVO_QUEUE_RELEASE() __tsan_release(&g_queue_order)
#define TAVO_QUEUE_ACQUIRE() __tsan_acquire(&g_queue_order)
#else
#define TAVO_QUEUE_RELEASE() ((void)0)
#define TAVO_QUEUE_ACQUIRE() ((void)0)
#endif

int tavo_queue_init() {
  std::string path = tavo_path(TAVO_QUEUE_PATH);
  if (access(path.c_str(), F_OK) == 0) {
    tavo_system("rm -rf " + tavo_shell_quote(path));
  }
  printf("echo 163840 > /proc/sys/kernel/msgmnb \n");
  // The per-queue byte limit is a kernel setting of the board; on a simulated
  // board root it lands in the root's own proc folder.
  return tavo_system("echo 163840 > " + tavo_shell_quote(tavo_path("/proc/sys/kernel/msgmnb"))) == 0 ? 0 : -1;
}

int tavo_queue_create(const char* path, int proj_id) {
  if (path == nullptr) return -1;
  if (access(path, F_OK) != 0) {
    TAVO_LOGW("'%s' is not exist!\n", path);
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      TAVO_LOGW("create '%s' path is fail!\n", path);
      return -1;
    }
  } else if (access(path, R_OK | W_OK) != 0) {
    TAVO_LOGW("'%s' has insufficient permissions!\n", path);
    return -1;
  }
  key_t key = ftok(path, proj_id);
  // Without a key of its own every caller would share the one queue of key -1.
  int id = key == static_cast<key_t>(-1) ? -1 : msgget(key, IPC_CREAT | 0666);
  if (id < 0) {
    TAVO_LOGW("%s queue is fail! key %d is existing\n", path, static_cast<int>(key));
    return -1;
  }
  TAVO_LOGI("%s queue is success! queue_id : %d\n", path, id);
  return id;
}

int tavo_queue_send(int id, const void* msg, std::size_t size, int flags) {
  if (msg == nullptr) return -1;
  TAVO_QUEUE_RELEASE();
  if (msgsnd(id, msg, size, flags) < 0) {
    TAVO_LOGW("id %d queue send is fail! The possible cause is that the queue is full\n", id);
    return -1;
  }
  return 0;
}

int tavo_queue_recv(int id, void* msg, std::size_t size, int flags) {
  if (id == -1) {
    TAVO_LOGI("tavo master control queue id is -1,maybe initialization is not complete\n");
    return -1;
  }
  if (msg == nullptr) return -1;
  for (;;) {
    ssize_t n = msgrcv(id, msg, size, 0, flags);
    if (n >= 0) {
      TAVO_QUEUE_ACQUIRE();
      return 0;
    }
    int err = errno;
    // A signal landing on a blocked receiver is not a queue fault.
    if (err == EINTR) continue;
    std::string top = tavo_shell_quote(tavo_path("/data/domuso/logs/top.log"));
    std::string ipcs = tavo_shell_quote(tavo_path("/data/domuso/logs/ipcs.log"));
    tavo_system("date >> " + top + "; top -b -n 1 >> " + top);
    tavo_system("date >> " + ipcs + "; ipcs -q >> " + ipcs);
    TAVO_LOGW("id %d queue recv is fail!\n", id);
    TAVO_LOGW("Error type: %s , code:%d\n\n", strerror(err), err);
    char record[128];
    int len = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(err), err);
    std::string error_log = tavo_path("/data/domuso/data/error.log");
    tavo_record_log(error_log.c_str(), record, static_cast<std::size_t>(len));
    tavo_system_env_save();
    if ((flags & IPC_NOWAIT) == 0) TAVO_LOGW("tavo_queue_recv failed,maybe the queue is error.\n");
    return -1;
  }
}

int tavo_queue_delete(int id) {
  if (msgctl(id, IPC_RMID, nullptr) < 0) {
    TAVO_LOGW("if %d queue delete is fail!\n", id);
    return -1;
  }
  return 0;
}
