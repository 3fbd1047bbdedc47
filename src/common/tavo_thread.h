#pragma once
// Bookkeeping for the detached threads of one service, so that the service
// starts once however often its starter is called, and a test can stop its
// threads, wait until they are gone and start the service afresh.
//
// A service's threads run for the life of the process on the board; the stop
// exists for tests and for a failed start. Each thread body loops while
// `stopping()` is false and includes `stop_fd()` in whatever it waits on
// (select, poll), or sleeps through `pause()`, so that a stop wakes it at
// once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/tavo_log.h"

// Starts a joinable thread running fn(args...). Null, with a log line naming
// it, when the system refuses a thread (a std::thread would throw, and an
// exception nobody catches ends the process): the caller goes on without the
// service and says so.
template <typename Fn, typename... Args>
std::thread* tavo_thread_new(const char* name, Fn&& fn, Args&&... args) {
  try {
    return new std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    TAVO_LOGW("create %s thread failed!!!\n\n", name);
    return nullptr;
  }
}

class tavo_thread_group {
 public:
  tavo_thread_group() = default;
  ~tavo_thread_group();
  tavo_thread_group(const tavo_thread_group&) = delete;
  tavo_thread_group& operator=(const tavo_thread_group&) = delete;

  // Marks the service as started: true for the first caller, false while it
  // is claimed (already running, or being started by another caller).
  bool claim();
  // Starts one detached thread running body(arg), named for the log; the
  // group counts it until the body returns. 0, or -1 when the thread could
  // not be created.
  int start(void* (*body)(void*), const char* name, void* arg = nullptr);
  // Asks every thread of the group to end and waits up to `timeout` for them.
  // True when all are gone. The stop stays raised until reset().
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lowers the stop and drops the claim: the service may start again.
  void reset();

  // Raised by stop().
  bool stopping() const;
  // Readable once stop() is called, until reset(): for select and poll.
  int stop_fd();
  // Sleeps `ms`, cut short by a stop. False when the group is stopping.
  bool pause(int ms);
  // Threads still running.
  int live();

 private:
  static void* run(void* arg);
  void exited();

  std::mutex mutex_;
  std::condition_variable cv_;
  int live_ = 0;
  bool claimed_ = false;
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // eventfd, created on first use
};
