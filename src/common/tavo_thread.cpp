#include "common/tavo_thread.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/tavo_sys.h"
#include "common/tavo_text.h"

namespace {

// Linux keeps 15 characters of a thread's name and refuses a longer one
// outright, so the name is cut rather than lost.
constexpr std::size_t kSystemNameMax = 15;

struct thread_start_t {
  tavo_thread_group* group;
  void* (*body)(void*);
  void* arg;
  char name[kSystemNameMax + 1];
};

}  // namespace

tavo_thread_group::~tavo_thread_group() {
  // Process-wide groups live until exit; a group on the stack must have been
  // stopped by its owner before it goes.
  if (stop_fd_ >= 0) close(stop_fd_);
}

bool tavo_thread_group::claim() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void* tavo_thread_group::run(void* arg) {
  thread_start_t start = *static_cast<thread_start_t*>(arg);
  delete static_cast<thread_start_t*>(arg);
  // Named from inside: the thread is detached and may already be gone by the
  // time its starter could name it.
  if (start.name[0] != '\0') pthread_setname_np(pthread_self(), start.name);
  void* result = start.body(start.arg);
  start.group->exited();
  return result;
}

int tavo_thread_group::start(void* (*body)(void*), const char* name, void* arg) {
  stop_fd();  // created before any thread may wait on it
  auto* start = new (std::nothrow) thread_start_t{this, body, arg, {}};
  if (start == nullptr) return -1;
  tavo_text_copy(start->name, name);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ++live_;
  }
  pthread_t tid;
  if (tavo_pthread_create_detach(&tid, nullptr, run, start, name) != 0) {
    delete start;
    exited();
    return -1;
  }
  return 0;
}

void tavo_thread_group::exited() {
  std::lock_guard<std::mutex> lk(mutex_);
  --live_;
  cv_.notify_all();
}

bool tavo_thread_group::stop(std::chrono::milliseconds timeout) {
  int fd = stop_fd();
  std::unique_lock<std::mutex> lk(mutex_);
  stopping_ = true;
  if (fd >= 0) {
    uint64_t one = 1;
    // A counter that is already raised stays readable: nothing to add.
    if (write(fd, &one, sizeof one) < 0) {
    }
  }
  return cv_.wait_for(lk, timeout, [this] { return live_ == 0; });
}

bool tavo_thread_group::join(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mutex_);
  return cv_.wait_for(lk, timeout, [this] { return live_ == 0; });
}

void tavo_thread_group::reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  uint64_t v;
  while (stop_fd_ >= 0 && read(stop_fd_, &v, sizeof v) > 0) {
  }
  stopping_ = false;
  claimed_ = false;
}

bool tavo_thread_group::stopping() const { return stopping_.load(); }

int tavo_thread_group::stop_fd() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (stop_fd_ < 0) stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return stop_fd_;
}

bool tavo_thread_group::pause(int ms) {
  pollfd p{stop_fd(), POLLIN, 0};
  int n;
  do {
    n = poll(&p, p.fd >= 0 ? 1 : 0, ms);
  } while (n < 0 && errno == EINTR);
  return !stopping();
}

int tavo_thread_group::live() {
  std::lock_guard<std::mutex> lk(mutex_);
  return live_;
}
