/*
 * Simulates the board's configuration key and watches its system LED. A press opens the key pipe
 * through open_key, writes a pressed and a released key event, each followed by a sync record, and
 * sleeps between them. The watch loop polls the brightness file every 5 ms and records each level
 * change with its time since the start. It then asks recognise to classify the recent changes, and
 * reports through the callback when the level or the recognised pattern changes.
 */
#include "tavo_key_sim.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace key_sim {

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// The record carries the current wall-clock time; 0 only when the whole record was written in one
// write.
int write_record(int fd, int type, int code, int value) {
  struct input_event ev{};
  gettimeofday(&ev.time, nullptr);
  ev.type = static_cast<__u16>(type);
  ev.code = static_cast<__u16>(code);
  ev.value = value;
  // One record is far below the pipe's atomic size: it arrives whole.
  return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev) ? 0 : -1;
}

// Compares two phase lengths in milliseconds; with the default 60 ms tolerance, 1000 and 1050
// agree but 1000 and 1070 do not.
bool near(int a, int b, milliseconds tolerance) { return std::abs(a - b) <= tolerance.count(); }

}  // namespace

int open_key(const std::string& root) {
  const std::string path = root + "/dev/input/event0";
  // For a FIFO, a non-blocking open for writing fails at once with ENXIO when no reader has it
  // open, instead of waiting for one.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Blocking from here: a full pipe waits for the reader.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int key_event(int fd, int pressed) {
  if (write_record(fd, EV_KEY, kKeyCode, pressed ? 1 : 0) != 0) return -1;
  return write_record(fd, EV_SYN, SYN_REPORT, 0);
}

int press(const std::string& root, int count, milliseconds hold_for, milliseconds gap) {
  const int fd = open_key(root);
  if (fd < 0) return -1;
  int rc = 0;
  // The gap falls only between presses, so 3 default presses take 3×100 + 2×150 = 600 ms. A failed
  // press skips its release and ends the loop.
  for (int i = 0; i < count && rc == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    rc = key_event(fd, 1);
    std::this_thread::sleep_for(hold_for);
    if (rc == 0) rc = key_event(fd, 0);
  }
  close(fd);
  return rc;
}

int hold(const std::string& root, milliseconds hold_for) { return press(root, 1, hold_for, milliseconds(0)); }

int led_level(const std::string& root) {
  std::ifstream in(root + "/sys/class/leds/led0/brightness");
  char c = 0;
  if (!(in >> c)) return -1;
  // Only the first non-blank character counts: "0" is off, while "255" or "1" are on.
  return c == '0' ? 0 : 1;
}

std::string led_pattern::text() const {
  switch (kind) {
    case OFF: return "off";
    case STEADY: return "steady";
    case BLINK: return "blink " + std::to_string(on_ms) + "/" + std::to_string(off_ms) + " ms";
    default: return "unknown";
  }
}

led_pattern recognise(const std::vector<led_change>& changes, milliseconds now, milliseconds quiet,
                      milliseconds tolerance) {
  led_pattern p;
  if (changes.empty()) return p;
  const led_change& last = changes.back();
  // With no change for `quiet`, the last level decides; e.g. a last change at 2000 ms, now 3600 ms
  // and quiet 1500 ms gives steady or off.
  if (now - last.at >= quiet) {
    p.kind = last.level != 0 ? led_pattern::STEADY : led_pattern::OFF;
    return p;
  }
  // Whole phases: the time between one change and the next, by the level
  // that change started. Two of each, agreeing, make a blink.
  std::vector<int> on;
  std::vector<int> off;
  // Walks back from the newest change. The span from changes[i-1] to changes[i] is filed under the
  // level changes[i-1] started. Changes at 0 on, 1000 off, 2000 on, 3000 off and 4000 on give
  // on=[1000,1000] and off=[1000,1000], so a blink of 1000/1000 ms.
  for (std::size_t i = changes.size() - 1; i > 0 && (on.size() < 2 || off.size() < 2); --i) {
    const int len = static_cast<int>((changes[i].at - changes[i - 1].at).count());
    (changes[i - 1].level != 0 ? on : off).push_back(len);
  }
  if (on.size() >= 2 && off.size() >= 2 && near(on[0], on[1], tolerance) && near(off[0], off[1], tolerance)) {
    p.kind = led_pattern::BLINK;
    p.on_ms = on[0];
    p.off_ms = off[0];
  }
  return p;
}

std::vector<led_change> watch(const std::string& root, milliseconds duration,
                              void (*on_change)(const led_change&, const led_pattern&)) {
  std::vector<led_change> changes;
  const auto start = clock_type::now();
  // -2 matches no reading, so the first readable level is always recorded; unreadable reads (-1)
  // are skipped.
  int level = -2;
  std::string shown;
  for (;;) {
    const auto now = std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
    if (now >= duration) break;
    const int l = led_level(root);
    bool report = false;
    if (l != level && l >= 0) {
      level = l;
      changes.push_back({now, l});
      report = true;
    }
    const led_pattern p = recognise(changes, now);
    // A pattern that settles (steady after a quiet spell) is said once too.
    if (p.kind != led_pattern::UNKNOWN && p.text() != shown) report = true;
    // The callback gets the last change, so nothing is reported before one exists.
    if (report && !changes.empty()) {
      if (p.kind != led_pattern::UNKNOWN) shown = p.text();
      if (on_change != nullptr) on_change(changes.back(), p);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return changes;
}

}  // namespace key_sim
