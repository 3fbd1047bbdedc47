#pragma once
// Scoped hold of a binary semaphore used as a mutex (the lists' guards).
#include <cerrno>
#include <semaphore.h>

class tavo_sem_guard {
 public:
  explicit tavo_sem_guard(sem_t* sem) : sem_(sem) {
    // A signal landing on the waiter is not a reason to go in unguarded.
    while (sem_wait(sem_) != 0 && errno == EINTR) {
    }
  }
  ~tavo_sem_guard() { sem_post(sem_); }
  tavo_sem_guard(const tavo_sem_guard&) = delete;
  tavo_sem_guard& operator=(const tavo_sem_guard&) = delete;

 private:
  sem_t* sem_;
};
