// Connections to the board's Unix-domain event broker: subscriptions,
// queries and the publisher thread.
#include "utils/ovela_rudal/src/tavo_event.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_sys.h"
#include "platform/tavo_board.h"
#include "utils/ovela_rudal/src/tavo_log.h"

// Reach it through publish_list(), so that its one-time set-up has happened.
queue_msg_list publish_msg{};

namespace {

// Tries for each of socket, bind and connect in uds_client_build.
constexpr int kBuildAttempts = 5;
// poll timeout for each wait, so the subscription and query loops wake at least every 3 s.
constexpr int kSelectWaitMs = 3000;
// Closed or failed reads in a row before a subscription reconnects or a query ends; any read with
// data resets the count.
constexpr int kMaxCloses = 10;
// Failed builds in a row before the publisher ends the process; a good build resets the count.
constexpr int kPublisherMaxFailures = 20;
// Pause after each published text, which caps the publisher at about 28 texts a second.
constexpr useconds_t kPublishPauseUs = 35 * 1000;
constexpr useconds_t kPublishIdleUs = 100 * 1000;

std::string broker_path() { return tavo_path(UDS_BROKER_PATH); }

// The request of a subscription or a query: {"type","topicFilter","cmd"}.
std::string build_request(const char* type, const char* topic, const char* cmd) {
  if (type == nullptr || topic == nullptr) return {};
  cjson_ptr req(cJSON_CreateObject());
  if (req == nullptr || cJSON_AddStringToObject(req.get(), "type", type) == nullptr ||
      cJSON_AddStringToObject(req.get(), "topicFilter", topic) == nullptr ||
      cJSON_AddStringToObject(req.get(), "cmd", cmd) == nullptr) {
    return {};
  }
  return tavo_json_print(req.get());
}

// A null flag never asks to stop, so a subscription without one runs forever.
bool flag_set(const event_exit_flag_t* flag) { return flag != nullptr && flag->load() == 1; }

// One bounded wait for data, then one read. ready: poll's result.
long wait_and_read(int fd, char* buf, std::size_t size, int* ready) {
  // A return of 0 means either a timeout or the peer closing; ready tells them apart. ready <= 0
  // is a timeout or poll error, and ready > 0 with 0 is the close. A read interrupted by a signal
  // is retried, and other read errors return a negative count.
  pollfd p{fd, POLLIN, 0};
  *ready = poll(&p, 1, kSelectWaitMs);
  if (*ready <= 0) return 0;
  ssize_t n;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// The length is the offset of sun_path plus the path bytes, without the terminator. Example: on
// Linux, a 24-byte path gives 2 + 24 = 26. Empty paths are refused.
bool uds_addr_make(const char* path, sockaddr_un* addr, socklen_t* len) {
  std::size_t n = strlen(path);
  if (n == 0 || n >= sizeof(addr->sun_path)) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path, n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

// Loops over partial sends until every byte is out; a zero length returns 0 without sending.
long uds_send_all(int fd, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

// Meaningful only with wait_and_read's results: a timeout (ready 0) with nread 0 is not a close.
bool is_uds_closed(int ready, long nread) {
  if (ready > 0 && nread == 0) {
    TAVO_MLOG(LOGLEVEL_EVENT, "errno is %d\n", errno);
    return true;
  }
  return false;
}

int uds_client_build(const char* path) {
  if (path == nullptr) return -1;
  char client_path[sizeof(sockaddr_un::sun_path) + 32];
  // The client name carries the thread id, so each thread binds its own address file. A thread
  // that builds twice reuses the name, which is why bind is preceded by unlink.
  snprintf(client_path, sizeof client_path, "%s_%d", path, static_cast<int>(syscall(SYS_gettid)));
  sockaddr_un client_addr{};
  sockaddr_un server_addr{};
  socklen_t client_len = 0;
  socklen_t server_len = 0;
  if (!uds_addr_make(client_path, &client_addr, &client_len) || !uds_addr_make(path, &server_addr, &server_len)) {
    TAVO_MLOG(LOGLEVEL_EVENT, "unix domain socket path too long: %s\n", client_path);
    return -1;
  }

  int fd = -1;
  // Each stage retries on its own: socket and bind wait 5 s between tries and connect waits 1 s. A
  // missing broker alone therefore costs about 5 s, and the worst case is about 55 s.
  for (int i = 0; i < kBuildAttempts && fd < 0; i++) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      TAVO_MLOG(LOGLEVEL_EVENT, "unix domain socket create failed,will try again after 5 seconds !!!\n");
      tavo_sleep(5);
    }
  }
  if (fd < 0) return -1;

  bool bound = false;
  for (int i = 0; i < kBuildAttempts && !bound; i++) {
    // A leftover file with this name would make bind fail, so it is removed before every try.
    unlink(client_path);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&client_addr), client_len) == 0;
    if (!bound) {
      TAVO_MLOG(LOGLEVEL_EVENT, "unix domain socket bind failed,will try again after 5 seconds !!!\n");
      tavo_sleep(5);
    }
  }
  if (!bound) {
    close(fd);
    return -1;
  }

  for (int i = 0; i < kBuildAttempts; i++) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&server_addr), server_len) == 0) return fd;
    TAVO_MLOG(LOGLEVEL_EVENT, "unix domain socket connect to [%s]failed:%d,will try again after 1 seconds !!!\n", path,
              errno);
    tavo_sleep(1);
  }
  // Also removes the bound address file, which a plain close would leave behind.
  uds_client_close(fd);
  return -1;
}

// Reads the address back from the socket, so callers need not keep the path. Unnamed or abstract
// addresses, whose first byte is zero, are not unlinked.
void uds_client_close(int fd) {
  if (fd < 0) return;
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && len > offsetof(sockaddr_un, sun_path) &&
      addr.sun_path[0] != '\0') {
    // sun_path need not be terminated, so strnlen bounds the name to the returned length.
    std::string name(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
    unlink(name.c_str());
  }
  close(fd);
}

// Clears the flag first, so only a stop requested after the call starts ends it. Reconnects
// forever: a failed build waits 10 s, and more than kMaxCloses closed reads in a row build a new
// socket and send the request again.
int event_subscribe(const char* type, const char* topic, event_subscribe_cb_t callback, event_exit_flag_t* exit_flag) {
  std::string request = build_request(type, topic, "sub");
  if (request.empty()) return -1;
  if (exit_flag != nullptr) exit_flag->store(0);
  const std::string path = broker_path();
  // One byte more than a read takes, so each read can be zero-terminated for logging.
  std::vector<char> buf(UDS_RECV_BUF_SIZE + 1);

  for (;;) {
    int fd = uds_client_build(path.c_str());
    if (fd < 0) {
      TAVO_MLOG(LOGLEVEL_EVENT, "socket create fail,which topic is %s !!!\n", topic);
      TAVO_MLOG(LOGLEVEL_EVENT, "if the scripter isn't exit,will try again after 10 seconds!\n");
      if (flag_set(exit_flag)) return 0;
      tavo_sleep(10);
      continue;
    }
    TAVO_MLOG(LOGLEVEL_EVENT, "the topic [%s] socket is create successfully!!!\n", topic);
    // A failed send shows up below as the peer closing, and the request goes again.
    (void)uds_send_all(fd, request.data(), request.size());

    // The gatherer and the close count start fresh on each connection.
    uds_chunk_gather gather;
    int closes = 0;
    for (;;) {
      if (flag_set(exit_flag)) {
        uds_client_close(fd);
        return 0;
      }
      int ready = 0;
      long n = wait_and_read(fd, buf.data(), UDS_RECV_BUF_SIZE, &ready);
      if (ready > 0) {
        if (n > 0) {
          buf[static_cast<std::size_t>(n)] = '\0';
          TAVO_MLOG(LOGLEVEL_EVENT, "topic[%s]:receive %ld bytes data:%s\n", topic, n, buf.data());
          closes = 0;
          // A full read, or a message already longer than one read, goes straight to the next read
          // without dispatching. Example: a 6000-byte message arrives as reads of 5120 and 880.
          // After the 880, add still returns true because 6000 > 5120. The message is dispatched
          // after the next wait times out.
          if (gather.add(buf.data(), static_cast<std::size_t>(n))) continue;
        } else if (is_uds_closed(ready, n) || n < 0) {
          // A read error is a dead connection too; counting it keeps the loop from spinning on it.
          if (++closes > kMaxCloses) break;
        }
      }
      // Reached after a short read, a timeout or a close, so a gathered message leaves once no
      // further full read follows it.
      if (gather.pending()) {
        std::string message = gather.take();
        TAVO_MLOG(LOGLEVEL_EVENT, "receive all data length is %d,data :%s!!!!!\n", static_cast<int>(message.size()),
                  message.c_str());
        if (event_recv_dispatch(topic, message, callback) < 0) {
          uds_client_close(fd);
          return -1;
        }
      }
      // When stopping, the loop skips the pause and returns from its top.
      if (flag_set(exit_flag)) continue;
      usleep(1000);
    }
    // Reached only through the break above; the old socket is closed before a new one is built.
    TAVO_MLOG(LOGLEVEL_EVENT, "detecting the remote socket is closed,will restart [%s] now!!!!!\n", topic);
    uds_client_close(fd);
  }
}

// Reads until the broker has closed more than kMaxCloses times in a row. Timeouts only log and
// wait again, without counting. When nothing was read, the result is an empty malloc'd string, not
// null.
char* event_select(const char* type, const char* topic, int* length) {
  // The length stays 0 on every path that returns null.
  if (length != nullptr) *length = 0;
  std::string request = build_request(type, topic, "select");
  if (request.empty()) return nullptr;
  TAVO_MLOG(LOGLEVEL_EVENT, "select topic:%s\n", topic);
  int fd = uds_client_build(broker_path().c_str());
  if (fd < 0) {
    TAVO_MLOG(LOGLEVEL_EVENT, "socket create fail,which topic is %s !!!\n", topic);
    return nullptr;
  }
  if (uds_send_all(fd, request.data(), request.size()) < 0) {
    uds_client_close(fd);
    return nullptr;
  }
  std::vector<char> buf(UDS_RECV_BUF_SIZE + 1);
  std::string all;
  int nodes = 0;
  int closes = 0;
  while (closes <= kMaxCloses) {
    int ready = 0;
    long n = wait_and_read(fd, buf.data(), UDS_RECV_BUF_SIZE, &ready);
    if (ready <= 0) {
      TAVO_MLOG(LOGLEVEL_EVENT, "select timeout!!!!\n");
    } else if (n > 0) {
      all.append(buf.data(), static_cast<std::size_t>(n));
      nodes++;
      closes = 0;
    } else {
      TAVO_MLOG(LOGLEVEL_EVENT, "server socket is closed!!!!\n");
      closes++;
    }
  }
  uds_client_close(fd);
  TAVO_MLOG(LOGLEVEL_EVENT, "reveice msg list node is %d\n", nodes);
  TAVO_MLOG(LOGLEVEL_EVENT, "reveice message count is %d bytes!\n", static_cast<int>(all.size()));
  // Received zero bytes are copied too, so length, not strlen, gives the full count.
  char* out = static_cast<char*>(malloc(all.size() + 1));
  TAVO_CHECK_MALLOC(out, all.size() + 1);
  memcpy(out, all.data(), all.size());
  out[all.size()] = '\0';
  if (length != nullptr) *length = static_cast<int>(all.size());
  return out;
}

// ---------------------------------------------------------------------------
// Publisher

namespace {

// Guards the publish list's one-time set-up.
std::once_flag g_list_once;
// Makes "look at the head's length, then take the head" one step against
// producers putting a longer text at the head in between.
std::mutex g_publish_mutex;
// Serializes event_brocker_init and event_brocker_reset. g_stop asks the thread to end; the thread
// clears g_running as it exits, and reset waits for that.
std::mutex g_thread_mutex;
bool g_thread_started = false;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
std::atomic<void (*)(const char*)> g_exit_hook{nullptr};

// Every use of the list passes through here, so whichever thread comes first sets it up. A failed
// set-up ends the process.
queue_msg_list* publish_list() {
  std::call_once(g_list_once, [] {
    if (queueMsgListInit(&publish_msg) != 0) tavo_progress_exit("publish message list init failed!!!");
  });
  return &publish_msg;
}

// The head text, or false when the list is empty. buf grows to the largest text seen.
bool take_head(std::vector<char>& buf) {
  // Taking the head reads its length, grows buf to fit and takes the text, all in one hold of the
  // lock. A failed take also gives false.
  std::lock_guard<std::mutex> lock(g_publish_mutex);
  uint64_t need = getTheQueMsgNodeHeadDataLeng(publish_list());
  if (need == 0) return false;
  if (buf.size() < need) buf.resize(need);
  return getTheQueMsgLengInList(publish_list(), buf.data(), static_cast<long>(buf.size())) == 0;
}

// When a hook is set, the publisher loop breaks after the hook returns, closes its socket and
// clears g_running.
void publisher_exit(const char* words) {
  auto hook = g_exit_hook.load();
  if (hook != nullptr) {
    hook(words);
    return;
  }
  tavo_progress_exit(words);
}

// Seconds a send may block before it fails.
constexpr long kPublishWriteTimeoutS = 5;

// Keeps one connection for the thread's whole life. The connection is built lazily, rebuilt after
// a failed write, and closed once g_stop is seen. Texts are written back to back with no
// separator.
void* event_publish_thread(void* /*arg*/) {
  const std::string path = broker_path();
  std::vector<char> buf(UDS_RECV_BUF_SIZE);
  int failures = 0;
  int fd = -1;
  while (!g_stop.load()) {
    if (fd < 0) {
      fd = uds_client_build(path.c_str());
      if (fd < 0) {
        TAVO_MLOG(LOGLEVEL_EVENT, "event publish thread create fail !!!\n");
        // Each failed build already spends seconds retrying. When only connect fails, 21 builds at
        // about 6 s each means the process ends after roughly two minutes.
        if (++failures > kPublisherMaxFailures) {
          printf("[%s %d][%s] uds_client_build create failed more than 20 times, exit\n", __func__, __LINE__,
                 __func__);
          publisher_exit("uds_client_build create failed more than 20 times");
          break;
        }
        tavo_sleep(1);
        continue;
      }
      failures = 0;
      // A broker that stops reading must not hold the publisher for ever: a
      // write that times out goes the way of a closed link (the text is put
      // back and sent whole on a new connection).
      const timeval limit{kPublishWriteTimeoutS, 0};
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        TAVO_MLOG(LOGLEVEL_EVENT, "send time-out not set, errno %d\n", errno);
      }
    }
    // The head has left the list; from here the text lives only in buf until it is sent or put
    // back.
    if (!take_head(buf)) {
      usleep(kPublishIdleUs);
      continue;
    }
    // Sends up to the first zero byte, not the buffer size, since buf may be larger than the text.
    std::size_t len = strlen(buf.data());
    long written = uds_send_all(fd, buf.data(), len);
    if (written < 0) {
      TAVO_MLOG(LOGLEVEL_EVENT, "write failed,maybe the socke link was close.release and build again\n");
      // The text goes back where it was and leaves first on the new connection,
      // so a broker restart loses nothing that was queued.
      {
        std::lock_guard<std::mutex> lock(g_publish_mutex);
        insertQueMsgLengToListHead(publish_list(), buf.data(), len);
      }
      uds_client_close(fd);
      fd = -1;
      // A broken write does not count toward the build limit.
      failures = 0;
      continue;
    }
    TAVO_MLOG(LOGLEVEL_EVENT, "publish message : %s\nwrite:%ld\n", buf.data(), written);
    usleep(kPublishPauseUs);
  }
  uds_client_close(fd);
  g_running.store(false);
  return nullptr;
}

}  // namespace

// Cuts the text at its first zero byte within length, and inserts under g_publish_mutex, the lock
// the publisher takes the head under. Non-status texts go to the head, so the newest of them
// leaves first.
int event_publish(const char* message, int length) {
  // Called before the argument checks, so even a rejected call sets up the list.
  queue_msg_list* list = publish_list();
  if (message == nullptr || length <= 0) return -1;
  std::size_t len = strnlen(message, static_cast<std::size_t>(length));
  std::lock_guard<std::mutex> lock(g_publish_mutex);
  // Status reports wait behind control and other events.
  if (strstr(message, "/status") != nullptr) {
    if (insertQueMsgLengToList(list, message, len) != 0) {
      TAVO_MLOG(LOGLEVEL_EVENT, "insert message to publish message list fail,list node numbers is %d!!!\n",
                getTheQueMsgNodeNumInList(list));
      return -1;
    }
    return 0;
  }
  if (insertQueMsgLengToListHead(list, message, len) != 0) {
    TAVO_MLOG(LOGLEVEL_EVENT, "insert message to publish message head list fail,list node numbers is %d!!!\n",
              getTheQueMsgNodeNumInList(list));
    return -1;
  }
  return 0;
}

// The cleanup, the list set-up and the thread start happen only while no thread is recorded as
// started. A failed start leaves g_thread_started false, so a later call tries again.
int event_brocker_init() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread_started) return 0;
  // Client addresses left by an earlier run of the process.
  tavo_system("rm -f " + tavo_shell_quote(broker_path()) + "_*");
  TAVO_MLOG(LOGLEVEL_EVENT, "remove done!\n");
  publish_list();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
  g_stop.store(false);
  // Set before the thread starts, so a reset right after init waits for the thread.
  g_running.store(true);
  int rc = tavo_pthread_create_detach(nullptr, &attr, event_publish_thread, nullptr, "event_publish_thread");
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_running.store(false);
    printf("publish thread is fail!\n");
    return -1;
  }
  g_thread_started = true;
  printf("publish thread is success!\n");
  return 0;
}

// Same as event_brocker_init.
int server_event_brocker() { return event_brocker_init(); }

// Atomic, so the hook can be swapped while the publisher runs.
void event_publish_set_exit_hook(void (*hook)(const char*)) { g_exit_hook.store(hook); }

// Polls every 1 ms until the thread clears g_running; if no thread runs, it returns at once.
// Queued texts are dropped.
void event_brocker_reset() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  g_stop.store(true);
  while (g_running.load()) usleep(1000);
  g_thread_started = false;
  g_stop.store(false);
  // Clearing also takes the list's semaphore down: set it up again for the next user.
  clearQueueMsgList(publish_list());
  queueMsgListInit(&publish_msg);
}
