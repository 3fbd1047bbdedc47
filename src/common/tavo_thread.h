#pragma once
// The one way a service runs its threads: a tavo_thread_group per service.
//
// Every service thread of the daemon, and every new one, is started through
// its service's group, so that each has
//   - a name: start(body, name) logs it as every thread start does and gives
//     it to the thread (pthread_setname_np, cut to the 15 characters Linux
//     keeps), so top, gdb and the sanitizers' reports show which thread is
//     which;
//   - a stop signal: the body loops while `stopping()` is false and includes
//     `stop_fd()` in whatever it waits on (select, poll), or sleeps through
//     `pause()`, so that a stop wakes it at once instead of after its sleep;
//   - a join for tests: stop(timeout) raises the signal and waits until every
//     thread of the group has returned from its body (the threads are
//     detached, as the board's threads always were; the group counts them);
//     join(timeout) waits the same way without the signal, for one-shot
//     threads that end by themselves;
//   - a reset: reset() lowers the signal and drops the claim, so a test can
//     start the service afresh in the same process.
//
// A service's threads run for the life of the process on the board; the stop
// exists for tests and for a failed start. The usual shape:
//
//   tavo_thread_group g_threads;               // one per service, process-wide
//   int service_start() {
//     if (!g_threads.claim()) return 0;        // started already
//     if (g_threads.start(service_task, "service_task") != 0) {
//       g_threads.reset();                     // a later call may try again
//       return -1;
//     }
//     return 0;
//   }
//   void* service_task(void*) {
//     while (g_threads.pause(1000)) { ...one pass... }
//     return nullptr;
//   }
//   void service_reset() { g_threads.stop(); g_threads.reset(); ...state... }
//
// tavo_thread_new below is only for the few threads that are joined rather
// than stopped (the tick and the event loop, which own their own wake-up).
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
  // Starts one detached thread running body(arg), named for the log and for
  // the system (first 15 characters); the group counts it until the body
  // returns. 0, or -1 when the thread could not be created.
  int start(void* (*body)(void*), const char* name, void* arg = nullptr);
  // Asks every thread of the group to end and waits up to `timeout` for them.
  // True when all are gone. The stop stays raised until reset().
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits up to `timeout` for every thread of the group to return, without
  // asking them to stop: for threads that end by themselves (a one-shot job
  // such as a subscription). True when none is left.
  bool join(std::chrono::milliseconds timeout = std::chrono::seconds(10));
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
