#pragma once
// Small pieces of the whole-home soak (test_soak.cpp): settings from the
// environment, what /proc says of a process, and the records the checks keep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavo_soak {

using Clock = std::chrono::steady_clock;

// A whole number from the environment, at least `least`; `fallback` otherwise.
inline long env_long(const char* name, long fallback, long least = 1) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return end != nullptr && *end == '\0' && n >= least ? n : fallback;
}

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::string mac_of(const char* prefix, int n) {
  char mac[16];
  snprintf(mac, sizeof mac, "%s%04x", prefix, n);
  return mac;
}

// VmRSS in kB and the number of open descriptors of a process; -1 when gone.
inline long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

inline long fd_count(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Failures found by the threads, in the order found; the first ends the run.
struct Findings {
  std::mutex m;
  std::vector<std::string> items;
  std::atomic<bool> any{false};
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(m);
    if (items.size() < 40) items.push_back(what);
    any = true;
  }
};

// A period in which a broker was away: from its kill until an input sent
// after its restart took effect again.
struct Outage {
  Clock::time_point killed, restarted;
  std::optional<Clock::time_point> settled;
};

// A room change published by the bus tool, and what became of it.
struct RoomInput {
  std::string mac;
  Clock::time_point sent;
  bool acked = false;  // the broker completed the QoS 2 exchange
  int seen = 0;        // the host's live devInfoHttp records carrying it
  Clock::time_point first_seen, last_seen;
};

// Messages per topic within the last 5 s, and the most seen at once.
class StormCounter {
 public:
  explicit StormCounter(long bound) : bound_(bound) {}
  // Counts one message; true when this one takes the topic past the bound.
  bool count(const std::string& topic, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(m_);
    auto& w = window_[topic];
    w.push_back(at);
    while (!w.empty() && at - w.front() > std::chrono::seconds(5)) w.pop_front();
    const long n = static_cast<long>(w.size());
    most_[topic] = std::max(most_[topic], n);
    return n == bound_ + 1;
  }
  std::map<std::string, long> most() {
    std::lock_guard<std::mutex> lock(m_);
    return most_;
  }

 private:
  long bound_;
  std::mutex m_;
  std::map<std::string, std::deque<Clock::time_point>> window_;
  std::map<std::string, long> most_;
};

// Whether a broker was away at some time within [from, to].
inline bool overlaps(const std::vector<Outage>& outs, Clock::time_point from, Clock::time_point to) {
  for (const Outage& o : outs) {
    const auto end = o.settled ? *o.settled : Clock::time_point::max();
    if (o.killed <= to && end >= from) return true;
  }
  return false;
}

// What became of the room changes the broker acknowledged. A change lost
// while the board's broker was killed or stalled, or doubled across a kill,
// is counted apart; any other loss or double is a finding.
struct RoomVerdicts {
  long acked = 0, lost = 0, lost_outage = 0, lost_stall = 0, doubled = 0, doubled_kill = 0;
  std::vector<std::string> findings;
};

inline RoomVerdicts room_verdicts(const std::map<long, RoomInput>& rooms, const std::vector<Outage>& kills,
                                  const std::vector<Outage>& stalls, Clock::duration deadline,
                                  Clock::time_point stopped) {
  RoomVerdicts v;
  for (const auto& [room, in] : rooms) {
    if (!in.acked) continue;
    ++v.acked;
    const std::string name = "room change " + std::to_string(room) + " of " + in.mac + ", acknowledged by the broker, ";
    if (in.seen == 0) {
      if (in.sent + deadline > stopped) continue;  // sent too late to be judged
      if (overlaps(kills, in.sent, in.sent + deadline)) {
        ++v.lost_outage;
      } else if (overlaps(stalls, in.sent, in.sent + deadline)) {
        ++v.lost_stall;
      } else if (++v.lost <= 5) {
        v.findings.push_back(name + "never took effect");
      }
    } else if (in.seen > 1) {
      if (overlaps(kills, in.first_seen, in.last_seen)) {
        ++v.doubled_kill;
      } else if (++v.doubled <= 5) {
        char span[96];
        snprintf(span, sizeof span, "%d times, first and last %.1f s and %.1f s after it was sent", in.seen,
                 secs(in.first_seen - in.sent), secs(in.last_seen - in.sent));
        v.findings.push_back(name + "took effect " + span + " (no broker kill in between)");
      }
    }
  }
  return v;
}

// The text of every sanitizer report file ("sanitizer.<pid>") in a folder.
inline std::string sanitizer_report_files(const std::string& dir) {
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind("sanitizer.", 0) != 0) continue;
    std::ifstream in(dir + "/" + e->d_name);
    std::stringstream ss;
    ss << in.rdbuf();
    out += "--- " + std::string(e->d_name) + " ---\n" + ss.str().substr(0, 6000) + "\n";
  }
  closedir(d);
  return out;
}

}  // namespace tavo_soak
