#include "common/tavo_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"

namespace {

// Makes `path` and any missing parent folders. The queue folder itself is the
// daemon's alone; parents made on the way (a board without /tmp) are the
// ordinary shared kind.
int make_folder(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 01777) != 0 && errno != EEXIST) return -1;
  }
  return mkdir(path.c_str(), mode) != 0 && errno != EEXIST ? -1 : 0;
}

// The queue of (path, proj_id) when it exists and belongs to this user.
int own_queue(const char* path, int proj_id) {
  key_t key = ftok(path, proj_id);
  if (key == static_cast<key_t>(-1)) return -1;
  int id = msgget(key, 0);
  struct msqid_ds ds {};
  if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0 || ds.msg_perm.uid != geteuid()) return -1;
  return id;
}

}  // namespace

int tavo_queue_init() {
  std::string path = tavo_path(TAVO_QUEUE_PATH);
  if (access(path.c_str(), F_OK) == 0) {
    // The keys come from the folder, which is made anew below: the queues of
    // the previous run would stay in the kernel for good, so they go first.
    for (int proj : {TAVO_QUEUE_PROJ_REQUEST, TAVO_QUEUE_PROJ_EVENT}) {
      int id = own_queue(path.c_str(), proj);
      if (id >= 0) tavo_queue_delete(id);
    }
    tavo_system("rm -rf " + tavo_shell_quote(path));
  }
  // Without its folder no queue opens, and every packet would be dropped
  // while the ports stay open.
  if (make_folder(path, 0700) != 0) {
    TAVO_LOGE("create '%s' path is fail!\n", path.c_str());
    return -1;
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
    if (make_folder(path, 0700) != 0) {
      TAVO_LOGW("create '%s' path is fail!\n", path);
      return -1;
    }
  } else if (access(path, R_OK | W_OK) != 0) {
    TAVO_LOGW("'%s' has insufficient permissions!\n", path);
    return -1;
  }
  key_t key = ftok(path, proj_id);
  // Without a key of its own every caller would share the one queue of key -1.
  // Only this process speaks on these queues: nobody else may read or post.
  int id = key == static_cast<key_t>(-1) ? -1 : msgget(key, IPC_CREAT | 0600);
  struct msqid_ds ds {};
  if (id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 &&
      (ds.msg_perm.uid != geteuid() || (ds.msg_perm.mode & 0077) != 0)) {
    // A queue of that key made before (by an older build, or by someone
    // else) is taken over and closed to others, or refused.
    ds.msg_perm.uid = geteuid();
    ds.msg_perm.gid = getegid();
    ds.msg_perm.mode = 0600;
    if (msgctl(id, IPC_SET, &ds) != 0) id = -1;
  }
  if (id < 0) {
    TAVO_LOGW("%s queue is fail! key %d is existing\n", path, static_cast<int>(key));
    return -1;
  }
  TAVO_LOGI("%s queue is success! queue_id : %d\n", path, id);
  return id;
}

int tavo_queue_send(int id, const void* msg, std::size_t size, int flags) {
  if (msg == nullptr) return -1;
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
    // An over-long message (nothing this process sends) is cut rather than
    // left at the head, where it would fail every later receive.
    ssize_t n = msgrcv(id, msg, size, 0, flags | MSG_NOERROR);
    if (n >= 0) return 0;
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

uint32_t tavo_queue_generation_seed() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // Early in boot the pool may not be ready; the clock still differs
    // between runs, which is what matters here.
    seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
  }
  return seed;
}
