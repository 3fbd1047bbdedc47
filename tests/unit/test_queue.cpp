#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_timer.h"
#include "tavo_test_support.h"
#include "tavo_request.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// Puts the log level back when a test that changed it ends.
struct LogLevelKeep {
  int level = tavo_log_level_get();
  ~LogLevelKeep() { tavo_log_level_set(level); }
};
}  // namespace

TEST(Queue, InitClearsFolderAndRoundTripsFullMessages) {
  tavo_test::TempRoot root;
  root.mkdirs("/tmp/queue/stale");
  root.mkdirs("/proc/sys/kernel");
  ASSERT_EQ(tavo_queue_init(), 0);
  EXPECT_FALSE(tavo_test::exists(root.path() + "/tmp/queue/stale"));
  EXPECT_EQ(tavo_test::read_all(root.path() + "/proc/sys/kernel/msgmnb"), "163840\n");

  std::string path = tavo_path(TAVO_QUEUE_PATH);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int id = tavo_queue_create(path.c_str(), 10);
  ASSERT_GE(id, 0);
  EXPECT_EQ(tavo_queue_create(path.c_str(), 10), id);  // same key, same queue
  // Only this process's user may read or post.
  struct msqid_ds ds {};
  ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  msgbuf_t out{};
  out.mtype = 1;
  for (int i = 0; i < TAVO_QUEUE_MSG_SIZE; ++i) out.mtext[i] = static_cast<char>(i);
  ASSERT_EQ(tavo_queue_send(id, &out, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  msgbuf_t in{};
  ASSERT_EQ(tavo_queue_recv(id, &in, TAVO_QUEUE_MSG_SIZE, 0), 0);
  EXPECT_EQ(memcmp(in.mtext, out.mtext, TAVO_QUEUE_MSG_SIZE), 0);
  EXPECT_EQ(tavo_queue_delete(id), 0);
}

TEST(Queue, ReceiveErrorWritesItsRecords) {
  tavo_test::TempRoot root;
  root.mkdirs("/data/domuso/data");
  root.mkdirs("/data/domuso/logs");
  root.mkdirs("/home/root");
  std::string path = root.mkdirs("/tmp/queue");
  int id = tavo_queue_create(path.c_str(), 12);
  ASSERT_GE(id, 0);
  ASSERT_EQ(tavo_queue_delete(id), 0);
  LogLevelKeep keep;
  tavo_log_level_set(TAVO_LOG_INFO);
  msgbuf_t in{};
  CaptureStdout();
  EXPECT_EQ(tavo_queue_recv(id, &in, TAVO_QUEUE_MSG_SIZE, 0), -1);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("queue recv is fail!"), std::string::npos);
  EXPECT_NE(out.find("tavo_queue_recv failed,maybe the queue is error."), std::string::npos);
  EXPECT_NE(tavo_test::read_all(root.path() + "/data/domuso/data/error.log").find("]Error type: "), std::string::npos);
  EXPECT_TRUE(tavo_test::exists(root.path() + "/data/domuso/logs/ipcs.log"));
  EXPECT_TRUE(tavo_test::exists(root.path() + "/home/root/pid_status"));

  CaptureStdout();
  EXPECT_EQ(tavo_queue_recv(-1, &in, TAVO_QUEUE_MSG_SIZE, 0), -1);
  EXPECT_NE(GetCapturedStdout().find("tavo master control queue id is -1"), std::string::npos);
}

TEST(Queue, UnusablePathIsRefused) {
  tavo_test::TempRoot root;
  LogLevelKeep keep;
  tavo_log_level_set(TAVO_LOG_WARN);
  tavo_test::write_all(root.path() + "/a", "a file, not a folder");
  std::string path = root.path() + "/a/b/c";
  CaptureStdout();
  EXPECT_EQ(tavo_queue_create(path.c_str(), 10), -1);
  EXPECT_NE(GetCapturedStdout().find("create '" + path + "' path is fail!"), std::string::npos);
}

// Each start makes the queue folder anew, which changes the queue keys: the
// queues of the run before are removed rather than left in the kernel. A
// board without /tmp still gets its queue folder.
TEST(Queue, InitRemovesThePreviousRunsQueuesAndMakesTheFolder) {
  tavo_test::TempRoot root;
  root.mkdirs("/proc/sys/kernel");
  ASSERT_EQ(tavo_queue_init(), 0);  // no /tmp at all
  std::string path = tavo_path(TAVO_QUEUE_PATH);
  ASSERT_TRUE(tavo_test::exists(path));
  int request = tavo_queue_create(path.c_str(), TAVO_QUEUE_PROJ_REQUEST);
  int event = tavo_queue_create(path.c_str(), TAVO_QUEUE_PROJ_EVENT);
  int other = tavo_queue_create(path.c_str(), 12);  // not one of ours
  ASSERT_TRUE(request >= 0 && event >= 0 && other >= 0);
  ASSERT_EQ(tavo_queue_init(), 0);
  struct msqid_ds ds {};
  EXPECT_NE(msgctl(request, IPC_STAT, &ds), 0);
  EXPECT_NE(msgctl(event, IPC_STAT, &ds), 0);
  EXPECT_EQ(msgctl(other, IPC_STAT, &ds), 0);
  EXPECT_EQ(tavo_queue_delete(other), 0);
}

class EventLoop : public testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/tmp");
    tavo_timer_reset();
    tavo_log_level_set(TAVO_LOG_WARN);
    seen.clear();
  }
  void TearDown() override {
    tavo_event_loop_deinit();
    tavo_timer_reset();
  }
  LogLevelKeep keep_;
  static int handler(uint32_t event, void* ctx) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(event, ctx);
    return event == 9999 ? -1 : 0;
  }
  static size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }
  static void wait_for(size_t n, int tries = 100) {
    for (int i = 0; i < tries && count() < n; ++i) usleep(20 * 1000);
  }
  tavo_test::TempRoot root_;
  static std::mutex mu;
  static std::vector<std::pair<uint32_t, void*>> seen;
};
std::mutex EventLoop::mu;
std::vector<std::pair<uint32_t, void*>> EventLoop::seen;

TEST_F(EventLoop, InitOnceAndEventsReachHandlerInOrder) {
  EXPECT_EQ(tavo_event_loop_send(TAVO_EVENT_SCAN, nullptr), -1);  // not initialised
  EXPECT_EQ(tavo_event_loop_init(nullptr), -2);
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  EXPECT_EQ(tavo_event_loop_init(handler), -1);
  int ctx = 0;
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SCAN, &ctx), 0);
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr), 0);
  wait_for(2);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(static_cast<uint32_t>(TAVO_EVENT_SCAN), static_cast<void*>(&ctx)));
  EXPECT_EQ(seen[1].first, static_cast<uint32_t>(TAVO_EVENT_CONNECT_UPLOAD));
  // A burst longer than one pass takes: every event, in the order posted.
  // (The queue holds 128 messages unless the board raised its limit.)
  std::vector<int> burst(TAVO_EVENT_LOOP_EVENTS_PER_PASS + 36);
  for (int& b : burst) ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_BIN_CMD, &b), 0);
  wait_for(2 + burst.size(), 1000);
  ASSERT_EQ(count(), 2 + burst.size());
  for (std::size_t i = 0; i < burst.size(); ++i) ASSERT_EQ(seen[2 + i].second, &burst[i]) << i;
  // The direct call runs on the caller's thread.
  EXPECT_EQ(tavo_event_loop(TAVO_EVENT_SYNC_DONE, nullptr), 0);
  EXPECT_EQ(count(), 3u + burst.size());
  EXPECT_EQ(tavo_event_loop_set(nullptr), &handler);
  EXPECT_EQ(tavo_event_loop(TAVO_EVENT_SYNC_DONE, nullptr), -1);
}

// A thread the system refuses leaves the loop uninitialised, said in the log,
// instead of ending the process; a later start succeeds.
TEST_F(EventLoop, RefusedThreadIsReportedNotFatal) {
  // An emulator reserves the guest's stack for real and does not fail fast.
  if (getenv("TAVO_UNDER_EMULATOR") != nullptr) GTEST_SKIP() << "needs the host's own thread creation";
  pthread_attr_t attr;
  pthread_attr_t keep;
  ASSERT_EQ(pthread_getattr_default_np(&keep), 0);
  pthread_attr_init(&attr);
  // No stack this large can be mapped.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
  CaptureStdout();
  const int rc = tavo_event_loop_init(handler);
  pthread_setattr_default_np(&keep);
  std::string out = GetCapturedStdout();
  pthread_attr_destroy(&attr);
  pthread_attr_destroy(&keep);
  if (rc == 0) GTEST_SKIP() << "this system maps any stack size";
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("create tavo_event_loop_task thread failed"), std::string::npos) << out;
  EXPECT_EQ(tavo_event_loop_send(TAVO_EVENT_SCAN, nullptr), -1);
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SCAN, nullptr), 0);
  wait_for(1);
  EXPECT_EQ(count(), 1u);
}

TEST_F(EventLoop, OnlyOneDelayedEventPending) {
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  ASSERT_EQ(tavo_event_loop_delay_send(TAVO_EVENT_SCAN, nullptr, 2000), 0);
  EXPECT_EQ(tavo_event_loop_delay_send(TAVO_EVENT_SYNC_DEV, nullptr, 500), -1);
  for (int i = 0; i < 19; ++i) tavo_timer_tick();
  usleep(200 * 1000);
  EXPECT_EQ(count(), 0u);
  tavo_timer_tick();  // the 20th tick: 2000 ms
  wait_for(1);
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(seen[0].first, static_cast<uint32_t>(TAVO_EVENT_SCAN));
  // The timer is gone once it fired, so the next one can be made.
  EXPECT_EQ(tavo_event_loop_delay_send(TAVO_EVENT_SYNC_DEV, nullptr, 100), 0);
  tavo_timer_tick();
  wait_for(2);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(tavo_event_loop_delay_send(4100, nullptr, 0), 0);  // no delay: at once
  wait_for(3);
  EXPECT_EQ(count(), 3u);
}

TEST_F(EventLoop, FailingHandlerIsLoggedAndLoopGoesOn) {
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  CaptureStdout();
  tavo_event_loop_send(9999, nullptr);
  tavo_event_loop_send(1, nullptr);
  wait_for(2);
  usleep(60 * 1000);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(count(), 2u);
  EXPECT_NE(out.find("Event handling failed"), std::string::npos);
}

// A queue left behind by an earlier run of the process may still hold pairs
// whose context pointers belonged to it; they never reach the handler.
TEST_F(EventLoop, PairsLeftInTheQueueByAnEarlierRunAreDropped) {
  std::string path = root_.mkdirs("/tmp/queue");
  int id = tavo_queue_create(path.c_str(), 11);
  ASSERT_GE(id, 0);
  msgbuf_t stale{};
  stale.mtype = 1;
  tavo_event_loop_data_t data{4242, reinterpret_cast<void*>(0xdead)};
  memcpy(stale.mtext, &data, sizeof data);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tavo_queue_send(id, &stale, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SCAN, nullptr), 0);
  wait_for(1);
  usleep(120 * 1000);  // room for anything else the loop might deliver
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(seen[0].first, static_cast<uint32_t>(TAVO_EVENT_SCAN));
}

// Only pairs this process posted reach the handler: a made-up message, or a
// real one delivered twice, names nothing and frees nothing.
TEST_F(EventLoop, MessagesThisProcessDidNotPostAreRefused) {
  ASSERT_EQ(tavo_event_loop_init(handler), 0);
  // A genuine message, kept to be replayed after it was delivered.
  msgbuf_t genuine{};
  genuine.mtype = 1;
  int ctx = 0;
  ASSERT_EQ(tavo_event_loop_item_encode({TAVO_EVENT_SCAN, &ctx}, genuine.mtext, sizeof genuine.mtext), 0);
  ASSERT_EQ(tavo_queue_send(g_event_queue_handle, &genuine, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  wait_for(1);
  ASSERT_EQ(count(), 1u);

  struct Forged {
    const char* what;
    std::vector<uint32_t> words;  // event, index, generation
  } forged[] = {
      {"replayed after delivery", {}},
      {"index far outside the table", {TAVO_EVENT_ROOM_LIST, 0x7fffffffu, 1}},
      {"index in the table, generation guessed", {TAVO_EVENT_ROOM_LIST, 0, 1}},
      {"the old form: event and a raw address", {TAVO_EVENT_ROOM_LIST, 0xdead, 0}},
  };
  CaptureStdout();
  for (const auto& f : forged) {
    msgbuf_t msg = genuine;
    if (!f.words.empty()) memcpy(msg.mtext, f.words.data(), f.words.size() * sizeof(uint32_t));
    ASSERT_EQ(tavo_queue_send(g_event_queue_handle, &msg, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0) << f.what;
  }
  // Also an over-long message: cut on receipt, never left to block the queue.
  std::vector<char> big(sizeof(long) + 4 * TAVO_QUEUE_MSG_SIZE, 'x');
  long type = 1;
  memcpy(big.data(), &type, sizeof type);
  ASSERT_EQ(msgsnd(g_event_queue_handle, big.data(), 4 * TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SYNC_DEV, nullptr), 0);
  wait_for(2);
  usleep(120 * 1000);
  std::string out = GetCapturedStdout();
  ASSERT_EQ(count(), 2u) << out;
  EXPECT_EQ(seen[1].first, static_cast<uint32_t>(TAVO_EVENT_SYNC_DEV));
  std::size_t refused = 0;
  for (std::size_t at = out.find("not posted by this process"); at != std::string::npos;
       at = out.find("not posted by this process", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, std::size(forged) + 1) << out;
}
