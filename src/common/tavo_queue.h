#pragma once
// Thin wrappers over System V message queues keyed on the board's "/tmp/queue",
// and the table of outstanding items that keeps process memory off the queues.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#define TAVO_QUEUE_MSG_SIZE 128
#define TAVO_QUEUE_PATH "/tmp/queue"
// Project ids of the host's two queues on TAVO_QUEUE_PATH.
#define TAVO_QUEUE_PROJ_REQUEST 10
#define TAVO_QUEUE_PROJ_EVENT 11
// Messages one queue holds at the byte limit tavo_queue_init sets.
#define TAVO_QUEUE_ITEMS_MAX (163840 / TAVO_QUEUE_MSG_SIZE)

typedef struct {
  long mtype;
  char mtext[TAVO_QUEUE_MSG_SIZE];
} msgbuf_t;

// Removes the queues an earlier run left on the queue folder, then the folder,
// and makes it again (its parents too). -1 when the folder cannot be made or
// the queue byte limit cannot be set.
int tavo_queue_init();
// Opens (creating) the queue of (path, project id), readable and writable by
// this process's user only. The queue id or -1.
int tavo_queue_create(const char* path, int proj_id);
int tavo_queue_send(int id, const void* msg, std::size_t size, int flags);
int tavo_queue_recv(int id, void* msg, std::size_t size, int flags);
int tavo_queue_delete(int id);

// A random start for item generations: an item of an earlier run, or one made
// up by another program, does not name a live item of this one.
uint32_t tavo_queue_generation_seed();

// Items that travel through a queue as (index, generation) instead of as
// addresses. The queue only says which item is next; the item itself never
// leaves this process, so a forged or stale message names nothing and
// frees nothing.
template <typename T>
class tavo_queue_items {
 public:
  explicit tavo_queue_items(std::size_t capacity = TAVO_QUEUE_ITEMS_MAX) : slots_(capacity) {}

  // Keeps `item` until taken; false when every slot is in use.
  bool put(const T& item, uint32_t* index, uint32_t* generation) {
    std::lock_guard<std::mutex> lk(mu_);
    if (next_gen_ == 0) next_gen_ = tavo_queue_generation_seed() | 1u;
    for (std::size_t n = 0; n < slots_.size(); ++n) {
      std::size_t i = (hint_ + n) % slots_.size();
      slot& s = slots_[i];
      if (s.used) continue;
      s.used = true;
      s.item = item;
      s.gen = next_gen_++;
      hint_ = i + 1;
      *index = static_cast<uint32_t>(i);
      *generation = s.gen;
      return true;
    }
    return false;
  }

  // Takes the live item (index, generation) when `accept` agrees with it;
  // false, with nothing taken, otherwise.
  template <typename Accept>
  bool take(uint64_t index, uint64_t generation, T* out, Accept accept) {
    std::lock_guard<std::mutex> lk(mu_);
    if (index >= slots_.size()) return false;
    slot& s = slots_[static_cast<std::size_t>(index)];
    if (!s.used || s.gen != generation || !accept(s.item)) return false;
    *out = s.item;
    s.used = false;
    s.item = T{};
    return true;
  }
  bool take(uint64_t index, uint64_t generation, T* out) {
    return take(index, generation, out, [](const T&) { return true; });
  }

  // Hands every live item to `drop` and empties the table (the queue that
  // named them is gone).
  template <typename Drop>
  void clear(Drop drop) {
    std::lock_guard<std::mutex> lk(mu_);
    for (slot& s : slots_) {
      if (s.used) drop(s.item);
      s = slot{};
    }
  }

  std::size_t capacity() const { return slots_.size(); }

 private:
  struct slot {
    T item{};
    uint32_t gen = 0;
    bool used = false;
  };
  std::mutex mu_;
  std::vector<slot> slots_;
  std::size_t hint_ = 0;
  uint32_t next_gen_ = 0;
};
