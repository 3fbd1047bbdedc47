#pragma once
// The key's input event device "/dev/input/event0" (a board path, rooted by
// tavo_path(), so a simulated board's FIFO or pseudo-terminal stands in).
// The kernel writes fixed 24-byte records (struct input_event on a 64-bit
// board: a timeval, then type, code and value); the key capture reads them
// one at a time and follows type 1 (key) events of its own code.
#include <cstddef>
#include <cstdint>

#define TAVO_KEY_INPUT_PATH "/dev/input/event0"
// One record as the board's kernel writes it.
#define TAVO_INPUT_EVENT_SIZE 24
// `type` of a key event.
#define TAVO_INPUT_EV_KEY 1

typedef struct {
  uint16_t type;
  uint16_t code;
  int32_t value;  // 1 pressed, 0 released (2: auto-repeat)
} tavo_input_event_t;

// Opens the device read-only, blocking. The descriptor, or -1.
// A simulated board has a FIFO there instead of the kernel's device: that one
// is opened read-write, so the daemon itself keeps a writer and a tool that
// writes a few presses and leaves does not end the capture with an end of
// file (on the board the path is a character device and is opened read-only).
int tavo_input_open(const char* board_path);
// Reads one whole record. 1 with *event filled; 0 at end of file; -1 on an
// error or a short read (the capture ends there: "Failed to read").
int tavo_input_read(int fd, tavo_input_event_t* event);
// Decodes one raw 24-byte record (for tests and simulators that write them).
void tavo_input_decode(const uint8_t record[TAVO_INPUT_EVENT_SIZE], tavo_input_event_t* event);
