#pragma once
// The board layer: every absolute board path, every external command and the
// process clock go through here, so the daemon runs unchanged on the board
// (TAVO_ROOT unset) and on a simulated board root on any Linux machine.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Board root prefixed to an absolute board path ("/data/domuso/..." becomes
// "$TAVO_ROOT/data/domuso/..."). With TAVO_ROOT unset or "/" the path is
// returned as it is.
std::string tavo_path(std::string_view board_path);
// The board root itself ("" on the real board).
const std::string& tavo_board_root();
// Reads TAVO_ROOT again and puts "$TAVO_ROOT/bin" first on PATH when it
// exists, so board tools (reboot, systemctl, ...) are the simulated board's.
void tavo_board_init();

// The tools that act on the board itself (reboot, systemctl, ...). On a
// simulated board each is the root's stub in bin/; a command line or argv
// naming one without its stub, or by a path outside bin/, is refused (-1).
std::vector<std::string> tavo_board_tools();

// One argument quoted for /bin/sh: the result is a single word whatever the
// text holds (spaces, quotes, $, `, ;, newlines).
std::string tavo_shell_quote(std::string_view text);

// Runs a command line through /bin/sh. Only for command lines built from the
// program's own texts and quoted paths; external text goes through the argv
// forms below or through tavo_shell_quote. Returns the exit status, or -1 when
// the shell could not be started or was killed by a signal.
int tavo_system(const std::string& cmdline);
// Runs a command line through /bin/sh and collects at most max_bytes of its
// standard output. Returns the exit status as tavo_system does.
int tavo_popen_read(const std::string& cmdline, std::string& out, std::size_t max_bytes);
// Runs argv[0] found on PATH with the given arguments, no shell involved.
int tavo_run(const std::vector<std::string>& argv);
// As tavo_run, collecting at most max_bytes of standard output.
int tavo_run_read(const std::vector<std::string>& argv, std::string& out, std::size_t max_bytes);

// Process clock. Tests move it forward instead of sleeping: the test
// process its own clock (tavo_clock_advance), or on a simulated board the
// clock of every process of the board (tavo_board_clock_advance), through the
// board's clock file "<root>/sim/clock" that tavo_board_init maps.
long tavo_clock_ticks();                 // times(): clock ticks since boot, plus the offsets
long tavo_clock_ticks_per_second();
time_t tavo_clock_now();                 // time(NULL), plus the offsets
void tavo_clock_advance(long ticks, long seconds);
void tavo_clock_reset();
// Sleeps ms of board time: real time passing, or the clock moved by a test
// (by ticks or by seconds, whichever moved further), ends it. Loops that wait
// for schedule reasons (polling cycles, checking passes) sleep here, so a test
// compresses them by moving the clock instead of waiting.
void tavo_clock_sleep_ms(long ms);
// Moves the clock of every process on the simulated board `root` and wakes
// their sleeps. -1 when the root has no clock file.
int tavo_board_clock_advance(const std::string& root, long ticks, long seconds);

// Sleeps whole seconds for the long waits of the board's life (reboot
// countdowns, retry pauses). TAVO_SLEEP_SCALE (a factor, e.g. "0.01") shortens
// them on a simulated board; tests may also install a hook that replaces the
// wait entirely.
void tavo_sleep(unsigned seconds);
void tavo_sleep_set_hook(void (*hook)(unsigned seconds));

// Writes a whole file so that a power cut leaves either the previous or the
// new content: temporary file beside it, fsync, rename, fsync of the folder.
int tavo_file_write_atomic(const std::string& path, const void* data, std::size_t len, unsigned mode = 0644);
