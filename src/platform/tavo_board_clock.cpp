// The process clock and the board clock.
//
// On a simulated board every process of one board root shares a small clock
// file, "<root>/sim/clock": two offsets (clock ticks, seconds) and a
// generation word. The daemon maps it when the board layer starts; a test moves
// the board's clock by writing the offsets and waking every process's sleeps
// through the generation word (a futex in the shared page). The real board has
// no such file and runs on its own clock unchanged. The test process may also
// move only its own clock (tavo_clock_advance).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <unistd.h>

#include "platform/tavo_board.h"
#include "platform/tavo_board_internal.h"

namespace {

// The layout of the clock file. Lock-free atomics are address-free, so two
// processes mapping the same page agree on them.
struct SharedClock {
  std::atomic<std::int64_t> ticks;
  std::atomic<std::int64_t> seconds;
  std::atomic<std::uint32_t> generation;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

constexpr const char* kClockFile = "/sim/clock";

std::atomic<long> g_tick_offset{0};
std::atomic<long> g_second_offset{0};
std::atomic<std::uint32_t> g_local_generation{0};
// A mapping is never unmapped: another thread may be reading it when the root
// is read again (only tests do that), and one page per root is cheap.
std::atomic<SharedClock*> g_shared{nullptr};

SharedClock* map_clock(const std::string& root) {
  if (root.empty()) return nullptr;
  std::string path = root + kClockFile;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedClock))) {
    p = mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<SharedClock*>(p);
}

long shared_ticks() {
  SharedClock* c = g_shared.load(std::memory_order_acquire);
  return c != nullptr ? static_cast<long>(c->ticks.load()) : 0;
}

long shared_seconds() {
  SharedClock* c = g_shared.load(std::memory_order_acquire);
  return c != nullptr ? static_cast<long>(c->seconds.load()) : 0;
}

long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

// How far the clock has been moved, in milliseconds: by ticks or by seconds,
// whichever moved further (a test moves one or both).
struct Moved {
  long ticks;
  long seconds;
};

Moved moved_now() { return {g_tick_offset.load() + shared_ticks(), g_second_offset.load() + shared_seconds()}; }

long moved_ms_since(const Moved& from) {
  Moved now = moved_now();
  long hz = tavo_clock_ticks_per_second();
  long by_ticks = hz > 0 ? (now.ticks - from.ticks) * 1000L / hz : 0;
  long by_seconds = (now.seconds - from.seconds) * 1000L;
  long m = by_ticks > by_seconds ? by_ticks : by_seconds;
  return m > 0 ? m : 0;
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t seen, long ms, bool shared) {
  timespec rel{ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, seen, &rel,
          nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word, bool shared) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

void wake_sleepers() {
  g_local_generation.fetch_add(1);
  futex_wake_all(&g_local_generation, false);
  if (SharedClock* c = g_shared.load(std::memory_order_acquire)) {
    c->generation.fetch_add(1);
    futex_wake_all(&c->generation, true);
  }
}

}  // namespace

void board_clock_attach(const std::string& root) {
  g_shared.store(map_clock(root), std::memory_order_release);
}

long tavo_clock_ticks() {
  struct tms t{};
  return static_cast<long>(times(&t)) + g_tick_offset.load() + shared_ticks();
}

long tavo_clock_ticks_per_second() { return sysconf(_SC_CLK_TCK); }

time_t tavo_clock_now() { return time(nullptr) + g_second_offset.load() + shared_seconds(); }

void tavo_clock_advance(long ticks, long seconds) {
  g_tick_offset += ticks;
  g_second_offset += seconds;
  wake_sleepers();
}

void tavo_clock_reset() {
  g_tick_offset = 0;
  g_second_offset = 0;
  wake_sleepers();
}

void tavo_clock_sleep_ms(long ms) {
  if (ms <= 0) return;
  const long start = monotonic_ms();
  const Moved from = moved_now();
  for (;;) {
    SharedClock* c = g_shared.load(std::memory_order_acquire);
    std::atomic<std::uint32_t>* word = c != nullptr ? &c->generation : &g_local_generation;
    // Read the generation before the clock, so a move between the two wakes
    // the wait below at once instead of being missed.
    std::uint32_t seen = word->load();
    long elapsed = (monotonic_ms() - start) + moved_ms_since(from);
    if (elapsed >= ms) return;
    long left = ms - elapsed;
    futex_wait(word, seen, left, c != nullptr);
  }
}

int tavo_board_clock_advance(const std::string& root, long ticks, long seconds) {
  SharedClock* c = map_clock(root);
  if (c == nullptr) return -1;
  c->ticks.fetch_add(ticks);
  c->seconds.fetch_add(seconds);
  c->generation.fetch_add(1);
  futex_wake_all(&c->generation, true);
  // Every process mapping the file shares the page, so they see the new
  // offsets at once; their sleepers were woken through the shared word.
  munmap(c, sizeof(SharedClock));
  return 0;
}
