// tavo_fastcon: the simulated lighting module on a pseudo-terminal linked at
// the board's "/dev/ttyS5" (README.md tells the options, the control lines
// and the mesh).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tavo_sim_fastcon_module.h"
#include "tavo_sim_pty.h"

using tavo_sim::FastconModule;
using tavo_sim::FcKind;

namespace {

using Clock = std::chrono::steady_clock;

// Set by the SIGTERM/SIGINT handler; a signal interrupts poll with EINTR, so the loop sees the
// flag on its next check instead of after a full poll timeout.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

// Bytes written before a reply by the noise knob: no "AT+" in them.
const char kNoise[] = {0x00, 0x55, static_cast<char>(0xAA), 0x13, static_cast<char>(0xFE)};
// Silence after which a frame without a length of its own is taken as whole.
constexpr auto kQuiet = std::chrono::milliseconds(30);

// Shapes how replies go out. Writer holds a reference to the instance in main, and control lines
// change its fields, so a change applies to every reply queued after it.
struct Knobs {
  bool silent = false;
  int late_ms = 0;
  bool noise = false;
  int split_ms = 0;  // 0: each reply in one write
  int gap_ms = 50;   // between two replies, so that each arrives in a read of its own
};

// --stamp: each line starts with the monotonic clock in microseconds, which
// a benchmark on the same machine compares with its own.
bool g_stamp = false;

// The stamp is tv_sec * 1000000 + tv_nsec / 1000; for example 12 s and 345678901 ns print as
// "[12345678] ". stdout is line-buffered by main, so each line reaches the log file as soon as it
// is printed.
void say(const std::string& line) {
  if (g_stamp) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("[%lld] ", static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
  }
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
}

// Base 0 accepts "0x1f" and "010" (octal, 8). Trailing characters, out-of-range values (errno set)
// and values outside [lo, hi] are rejected, and *v is left untouched when the result is false.
bool parse_int(const std::string& s, long lo, long hi, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long x = strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// Needs exactly 2n hex digits; "0a0b0c0d" with n = 4 gives the bytes 0a 0b 0c 0d. On a failed
// check out is left as it was.
bool parse_hex(const std::string& s, uint8_t* out, std::size_t n) {
  if (s.size() != 2 * n || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The replies waiting for their time, in order.
class Writer {
 public:
  // k is kept by reference, so the knobs must outlive the writer, and later changes to them are
  // seen.
  Writer(int fd, const Knobs& k) : fd_(fd), k_(k) {}

  // A reply is due at now + late_ms, but never less than gap_ms after the last queued entry. With
  // late 0 and gap 50, two replies queued at the same moment are written now and 50 ms later.
  void queue(const std::string& reply) {
    // The leading run of capitals and '+', for example "AT+ACKIHG", is used only for the message
    // when the reply is held back.
    std::string name = reply.substr(0, reply.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ+"));
    if (k_.silent) {
      say("silent: " + name + " not sent");
      return;
    }
    auto t = Clock::now() + std::chrono::milliseconds(k_.late_ms);
    if (!out_.empty() && out_.back().due + std::chrono::milliseconds(k_.gap_ms) > t)
      t = out_.back().due + std::chrono::milliseconds(k_.gap_ms);
    // The noise prefix is part of the bytes that get split; for example 5 noise bytes plus a
    // 9-byte reply give two halves of 7 bytes each.
    std::string bytes = k_.noise ? std::string(kNoise, sizeof kNoise) + reply : reply;
    // Only the first half carries the reply and its flags for the log. The second half is due
    // split_ms later, and a following reply is spaced by the gap from that later time.
    if (k_.split_ms > 0 && bytes.size() > 1) {
      std::size_t half = bytes.size() / 2;
      out_.push_back({t, bytes.substr(0, half), reply, k_.noise, true});
      out_.push_back({t + std::chrono::milliseconds(k_.split_ms), bytes.substr(half), "", false, false});
    } else {
      out_.push_back({t, bytes, reply, k_.noise, false});
    }
  }

  // Writes what is due; returns the time of the next write, or max().
  Clock::time_point run() {
    // Due times in the queue never decrease, so once the front entry is not yet due, none of the
    // rest are due either.
    while (!out_.empty() && out_.front().due <= Clock::now()) {
      const Out& o = out_.front();
      if (!o.reply.empty()) {
        std::size_t name = o.reply.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ+");
        if (name == std::string::npos) name = o.reply.size();
        // Logged as "tx NAME" followed by the rest of the reply in hex; an entry with an empty
        // reply (the second half of a split) writes its bytes without a line.
        std::string line = "tx " + o.reply.substr(0, name);
        if (name < o.reply.size())
          line += " " + tavo_sim::fc_hex(reinterpret_cast<const uint8_t*>(o.reply.data()) + name, o.reply.size() - name);
        if (o.noise) line += " (after noise)";
        if (o.split) line += " (split)";
        say(line);
      }
      ssize_t n = write(fd_, o.bytes.data(), o.bytes.size());
      // After a short write the rest of the entry is not retried; the entry is popped either way.
      if (n != static_cast<ssize_t>(o.bytes.size())) say("port full: reply cut");
      out_.pop_front();
    }
    // max() tells the main loop that nothing is waiting, and it then polls with its 1000 ms
    // default.
    return out_.empty() ? Clock::time_point::max() : out_.front().due;
  }

 private:
  // One write: its due time, the bytes to write, and the reply text and flags used only for the
  // log line.
  struct Out {
    Clock::time_point due;
    std::string bytes;
    std::string reply;  // the reply it starts, for the log
    bool noise;
    bool split;
  };
  int fd_;
  const Knobs& k_;
  std::deque<Out> out_;
};

// One control line; false when it is not understood.
bool control(const std::string& line, Knobs* k, FastconModule* m) {
  // Words are separated by spaces or tabs, and runs of them yield no empty words, so "late   500"
  // parses; a blank line counts as understood.
  std::vector<std::string> w;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t e = line.find_first_of(" \t", i);
    if (e == std::string::npos) e = line.size();
    if (e > i) w.push_back(line.substr(i, e - i));
    i = e + 1;
  }
  if (w.empty()) return true;
  long a = 0;
  long b = 0;
  const std::string& c = w[0];
  if (c == "silent" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    k->silent = w[1] == "on";
  } else if (c == "noise" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    k->noise = w[1] == "on";
  } else if (c == "late" && w.size() == 2 && parse_int(w[1], 0, 600000, &a)) {
    k->late_ms = static_cast<int>(a);
  } else if (c == "split" && w.size() == 2 && parse_int(w[1], 0, 60000, &a)) {
    k->split_ms = static_cast<int>(a);
  } else if (c == "gap" && w.size() == 2 && parse_int(w[1], 0, 60000, &a)) {
    k->gap_ms = static_cast<int>(a);
  } else if ((c == "drop" || c == "join") && w.size() == 2 && parse_int(w[1], 2, 511, &a) &&
             m->device(static_cast<uint16_t>(a)) != nullptr) {
    m->device(static_cast<uint16_t>(a))->on_mesh = c == "join";
  } else if (c == "press" && w.size() == 3 && parse_int(w[1], 2, 511, &a) && parse_int(w[2], 0, 255, &b)) {
    m->press(static_cast<uint16_t>(a), static_cast<uint8_t>(b));
  } else if (c == "scene" && (w.size() == 2 || w.size() == 3) && parse_int(w[1], 0, 0xFFFFFF, &a) &&
             (w.size() == 2 || parse_int(w[2], 0, 255, &b))) {
    m->scene_report(static_cast<uint32_t>(a), w.size() == 3 ? static_cast<uint8_t>(b) : 2);
  } else if (c == "report" && w.size() == 2 && parse_int(w[1], 2, 511, &a)) {
    m->report(static_cast<uint16_t>(a));
  } else if (c == "pairsucc" && w.size() == 1) {
    m->pair_success();
  } else if (c == "learn" && w.size() == 2 && parse_int(w[1], 1, 0xFFFFFF, &a)) {
    m->learn_scene(static_cast<uint32_t>(a));
  } else {
    return false;
  }
  return true;
}

// Returns 2 so that main can end with "return usage()".
int usage() {
  fprintf(stderr,
          "usage: tavo_fastcon [--root DIR] [--link PATH] [--control PATH] [--mac HEX12] [--key HEX8]\n"
          "                    [--lamp|--switch|--curtain|--panel ADDR[:MODEL]]... [--drop ADDR]...\n"
          "                    [--silent] [--late MS] [--noise] [--split MS] [--gap MS] [--stamp]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each line reach the output file at once; a parent waiting for "ready "
  // reads that file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Knobs knobs;
  std::string root;
  if (const char* r = getenv("TAVO_ROOT")) root = r;
  std::string link;
  std::string ctl;
  std::vector<uint16_t> dropped;
  uint8_t mac[6] = {0x02, 0x00, 0x00, 0xFC, 0x00, 0x01};
  // Set into the module only when --key is given; otherwise the key comes from the host's
  // AT+SETINFO, and AT+IHG frames are ignored until then.
  uint8_t key[4];
  bool have_key = false;

  FastconModule* module = nullptr;
  Writer* writer = nullptr;
  // The send callback goes through writer, which is assigned only after the Writer is built
  // further down; replies come from feed and control calls, and these are made only in the loop
  // after that assignment.
  FastconModule m([&](const std::string& r) { writer->queue(r); }, [](const std::string& l) { say(l); });
  module = &m;

  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    long v = 0;
    FcKind kind = FcKind::lamp;
    bool is_device = true;
    if (a == "--lamp") kind = FcKind::lamp;
    else if (a == "--switch") kind = FcKind::switch_;
    else if (a == "--curtain") kind = FcKind::curtain;
    else if (a == "--panel") kind = FcKind::panel;
    else is_device = false;
    // A device option with no value left does not match any later branch and ends in the usage.
    if (is_device && has_value) {
      uint16_t addr = 0;
      std::string model;
      if (!tavo_sim::fc_parse_device(argv[++i], &addr, &model) || !module->add_device(kind, addr, model)) {
        fprintf(stderr, "tavo_fastcon: bad or repeated device %s (address 2..511)\n", argv[i]);
        return 2;
      }
    } else if (a == "--root" && has_value) {
      root = argv[++i];
    } else if (a == "--link" && has_value) {
      link = argv[++i];
    } else if (a == "--control" && has_value) {
      ctl = argv[++i];
    } else if (a == "--mac" && has_value && parse_hex(argv[i + 1], mac, 6)) {
      ++i;
    } else if (a == "--key" && has_value && parse_hex(argv[i + 1], key, 4)) {
      ++i;
      have_key = true;
    } else if (a == "--drop" && has_value && parse_int(argv[i + 1], 2, 511, &v)) {
      ++i;
      dropped.push_back(static_cast<uint16_t>(v));
    } else if (a == "--stamp") {
      g_stamp = true;
    } else if (a == "--silent") {
      knobs.silent = true;
    } else if (a == "--noise") {
      knobs.noise = true;
    } else if ((a == "--late" || a == "--split" || a == "--gap") && has_value && parse_int(argv[i + 1], 0, 600000, &v)) {
      ++i;
      (a == "--late" ? knobs.late_ms : a == "--split" ? knobs.split_ms : knobs.gap_ms) = static_cast<int>(v);
    } else {
      return usage();
    }
  }
  if (root.empty() && link.empty()) return usage();
  if (link.empty()) link = root + "/dev/ttyS5";
  if (ctl.empty() && !root.empty()) ctl = root + "/sim/fastcon.ctl";
  module->set_mac(mac);
  if (have_key) module->set_key(key);
  // Drops are applied after all options are parsed, so --drop may come before the option that adds
  // its device; an address with no device gives the usage.
  for (uint16_t a : dropped) {
    if (module->device(a) == nullptr) return usage();
    module->device(a)->on_mesh = false;
  }

  std::string slave;
  int slave_fd = -1;
  // Returns the master side; slave_fd stays open until shutdown.
  int fd = tavo_sim::pty_open_raw(&slave, &slave_fd);
  if (fd < 0) {
    perror("tavo_fastcon: pseudo-terminal");
    return 1;
  }
  std::string dir = link.substr(0, link.rfind('/'));
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
  unlink(link.c_str());  // a link left by an earlier run
  if (symlink(slave.c_str(), link.c_str()) != 0) {
    perror("tavo_fastcon: link");
    return 1;
  }
  int ctl_fd = -1;
  if (!ctl.empty()) {
    std::string cdir = ctl.substr(0, ctl.rfind('/'));
    if (!cdir.empty()) mkdir(cdir.c_str(), 0755);
    unlink(ctl.c_str());
    // Opened for writing too, so that a writer closing it is no end of file.
    if (mkfifo(ctl.c_str(), 0600) != 0 || (ctl_fd = open(ctl.c_str(), O_RDWR | O_NONBLOCK)) < 0) {
      perror("tavo_fastcon: control fifo");
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writes that would raise SIGPIPE return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  Writer w(fd, knobs);
  writer = &w;
  // The device lines are printed before "ready", so a reader that has waited for "ready" already
  // has them in the log.
  for (uint16_t a = 2; a <= 511; ++a) {
    if (const tavo_sim::FcDevice* d = module->device(a)) {
      // Indexed by the FcKind value, so this order has to match the enum's order.
      static const char* const kKinds[] = {"lamp", "switch", "curtain", "panel"};
      char b[96];
      snprintf(b, sizeof b, "device 0x%04x %s %s%s", a, kKinds[static_cast<int>(d->kind)], d->model.c_str(),
               d->on_mesh ? "" : " (off the mesh)");
      say(b);
    }
  }
  // This is the line FastconSimProcess::start waits for.
  say("ready " + link + " -> " + slave + (ctl.empty() ? "" : ", control " + ctl));

  std::string ctl_buf;
  auto last_rx = Clock::now();
  while (!g_stop.load()) {
    // Each pass first writes the replies that are due; the poll timeout then runs to the next
    // write or, while a frame is pending, to kQuiet after the last byte received, whichever comes
    // first.
    auto next = w.run();
    if (module->pending()) next = std::min(next, last_rx + kQuiet);
    int timeout = 1000;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      // One millisecond is added because the cast truncates, so poll does not wake just before the
      // due time; 12.4 ms left becomes 13, and the wait is capped at 1000 ms.
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(ms + 1, 1000)));
    }
    struct pollfd p[2] = {{fd, POLLIN, 0}, {ctl_fd, POLLIN, 0}};
    int r = poll(p, ctl_fd >= 0 ? 2 : 1, timeout);
    // EINTR from a signal goes round to the g_stop check; any other poll error ends the loop and
    // the cleanup runs.
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p[0].revents & POLLIN) != 0) {
      uint8_t buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        last_rx = Clock::now();
        // Passing false lets a frame without a length of its own wait for more bytes.
        module->feed(buf, static_cast<std::size_t>(n), false);
      }
    }
    if (r > 0 && ctl_fd >= 0 && (p[1].revents & POLLIN) != 0) {
      char buf[512];
      ssize_t n = read(ctl_fd, buf, sizeof buf);
      if (n > 0) ctl_buf.append(buf, static_cast<std::size_t>(n));
      // Only whole lines are handled; the rest stays in ctl_buf until its newline arrives.
      for (std::size_t e; (e = ctl_buf.find('\n')) != std::string::npos;) {
        std::string line = ctl_buf.substr(0, e);
        ctl_buf.erase(0, e + 1);
        say("ctl " + line + (control(line, &knobs, module) ? "" : ": not understood"));
      }
      // A line longer than 4096 bytes without a newline is dropped.
      if (ctl_buf.size() > 4096) ctl_buf.clear();
    }
    // After kQuiet (30 ms) without input, feed is called with quiet set, so a frame that ends at
    // the end of a burst, such as AT+CTRL or AT+BYPASS with no next frame, is taken as whole.
    if (module->pending() && Clock::now() - last_rx >= kQuiet) module->feed(nullptr, 0, true);
  }
  // Leave no link to a terminal that is about to go away.
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // The link is removed only while it still points to this run's terminal, so a link that another
  // run has replaced stays in place.
  if (n > 0 && slave.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) unlink(link.c_str());
  if (!ctl.empty()) unlink(ctl.c_str());
  say("stopped");
  close(slave_fd);
  close(fd);
  return 0;
}
