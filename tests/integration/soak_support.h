#pragma once
// Small pieces of the whole-home soak (test_soak.cpp): settings from the
// environment, what /proc says of a process, and the records the checks keep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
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

}  // namespace tavo_soak
