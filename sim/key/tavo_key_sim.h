#pragma once
// The simulated configuration key and system LED of a board root: presses
// are written as Linux input_event records into the root's
// "/dev/input/event0" pipe, and the LED is read back from the root's
// "/sys/class/leds/led0/brightness" file and recognised as a pattern.
// Shares no code with the daemon.
#include <chrono>
#include <string>
#include <vector>

namespace key_sim {

// The key code of the configuration key.
inline constexpr int kKeyCode = 240;

// Opens the root's key pipe for writing. -1 (with errno ENXIO) when no
// program is reading the key.
int open_key(const std::string& root);
// Writes one key event (1 pressed, 0 released) and the sync record after it.
// 0 or -1.
int key_event(int fd, int pressed);
// `count` presses of `hold` each, `gap` apart. 0 or -1.
int press(const std::string& root, int count, std::chrono::milliseconds hold = std::chrono::milliseconds(100),
          std::chrono::milliseconds gap = std::chrono::milliseconds(150));
// One press held for `hold`. 0 or -1.
int hold(const std::string& root, std::chrono::milliseconds hold);

// The LED's level now: 1 on, 0 off, -1 unreadable.
int led_level(const std::string& root);

// One change of the LED seen by the watcher: when (from the start of the
// watch) and the new level.
struct led_change {
  std::chrono::milliseconds at;
  int level;
};

// The pattern a run of changes shows.
struct led_pattern {
  enum kind_t { UNKNOWN, OFF, STEADY, BLINK } kind = UNKNOWN;
  int on_ms = 0;   // BLINK: length of the on phase
  int off_ms = 0;  // BLINK: length of the off phase
  std::string text() const;  // "off", "steady", "blink 1000/1000 ms", "unknown"
};

// Recognises the pattern of the last changes: the last two whole on and off
// phases (each within `tolerance` of the one before it) make a blink; no
// change for `quiet` makes it steady (on) or off.
led_pattern recognise(const std::vector<led_change>& changes, std::chrono::milliseconds now,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(1500),
                      std::chrono::milliseconds tolerance = std::chrono::milliseconds(60));

// Samples the LED every 5 ms for `duration`, calling `on_change` for every
// change and whenever the recognised pattern changes (with the last change).
// The changes seen.
std::vector<led_change> watch(const std::string& root, std::chrono::milliseconds duration,
                              void (*on_change)(const led_change& change, const led_pattern& pattern) = nullptr);

}  // namespace key_sim
