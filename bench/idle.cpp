// Runs tavo_hc on a fresh simulated board for a fixed time and prints what it
// cost: CPU seconds, peak and current resident memory, thread count, and the
// time from process start to the "randomkey -> " line (end of start-up).
// It also counts wake-ups (context switches) per second of the whole process
// and of the key and LED threads once start-up has settled, beside a plain
// 10 ms sleep loop run in this process over the same window: what a thread
// that polls every 10 ms costs.
// Usage: bench_idle [seconds] [--trace]   (default 30). Not a test.
// --trace prints every start-up log line with the milliseconds since the
// process started when the line was seen (the log's own clock only shows
// seconds), to find where the start-up time goes.
#include <chrono>
#include <csignal>
#include <atomic>
#include <dirent.h>
#include <map>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/tavo_board.h"
#include "tavo_netns.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long status_field(pid_t pid, const char* key) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  auto p = s.find(key);
  return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(key));
}

double cpu_seconds(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after ")".
  if (fields.size() < 13) return -1;
  return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
}

// Per thread of a process, by name: wake-ups (voluntary and involuntary
// context switches) and CPU seconds. Threads of one name are added up.
struct thread_cost {
  long switches = 0;
  double cpu = 0;
};
std::map<std::string, thread_cost> thread_costs(pid_t pid) {
  std::map<std::string, thread_cost> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::string name = slurp(task + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string st = slurp(task + "/status");
    thread_cost& c = out[name];
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const auto p = st.find(key);
      if (p != std::string::npos) c.switches += atol(st.c_str() + p + strlen(key));
    }
    const std::string stat = slurp(task + "/stat");
    const auto r = stat.rfind(')');
    if (r != std::string::npos) {
      std::istringstream in(stat.substr(r + 2));
      std::vector<std::string> f;
      for (std::string x; in >> x;) f.push_back(x);
      if (f.size() > 12) c.cpu += (atof(f[11].c_str()) + atof(f[12].c_str())) / sysconf(_SC_CLK_TCK);
    }
  }
  closedir(d);
  return out;
}

// A thread that wakes every 10 ms and does nothing: its wake-ups and CPU.
struct poll_loop {
  std::atomic<bool> stop{false};
  long wakes = 0;
  double cpu = 0;
  std::thread t;
  void start() {
    t = std::thread([this] {
      for (; !stop; ++wakes) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu = ts.tv_sec + ts.tv_nsec / 1e9;
    });
  }
  void finish() {
    stop = true;
    t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  int seconds = 30;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--trace") == 0) trace = true;
    else seconds = atoi(argv[i]);
  }
  tavo_system("ip link set lo up; ip route add 255.255.255.255/32 dev lo 2>/dev/null");
  char tmpl[] = "/tmp/tavo_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string q = tavo_shell_quote(root);
  tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot") + " " + q + " >/dev/null");
  tavo_system(q + "/bin/systemctl start mosquitto; " + q + "/bin/systemctl start redis");

  std::string log = root + "/sim/daemon.log";
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("TAVO_ROOT", root.c_str(), 1);
    execl(TAVO_HC_BIN, "tavo_hc", static_cast<char*>(nullptr));
    _exit(127);
  }
  double startup_ms = -1;
  long rss_after_start = -1;
  std::size_t traced = 0;  // bytes of the log already printed by --trace
  // The wake-up window: from 3 s after start-up to the end.
  std::map<std::string, thread_cost> settled;
  std::chrono::steady_clock::time_point settled_at;
  double settled_cpu = 0;
  poll_loop reference;
  auto deadline = t0 + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (startup_ms < 0) {
      std::string text = slurp(log);
      double now_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      for (std::size_t eol; trace && (eol = text.find('\n', traced)) != std::string::npos; traced = eol + 1) {
        std::string line = text.substr(traced, eol - traced);
        if (line.find_first_not_of(" \r") != std::string::npos) printf("%8.1f ms  %s\n", now_ms, line.c_str());
      }
      if (text.find("randomkey -> ") != std::string::npos) {
        startup_ms = now_ms;
        rss_after_start = status_field(pid, "VmRSS:");
      }
    }
    if (startup_ms >= 0 && settled.empty() &&
        std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(static_cast<long>(startup_ms)) + std::chrono::seconds(3)) {
      settled = thread_costs(pid);
      settled_at = std::chrono::steady_clock::now();
      settled_cpu = cpu_seconds(pid);
      reference.start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settled.empty() ? 5 : 100));
  }
  const auto ended = thread_costs(pid);
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - settled_at).count();
  if (!settled.empty()) reference.finish();
  double cpu = cpu_seconds(pid);
  long hwm = status_field(pid, "VmHWM:");
  long rss = status_field(pid, "VmRSS:");
  long threads = status_field(pid, "Threads:");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  tavo_system(q + "/bin/systemctl stop mosquitto; " + q + "/bin/systemctl stop redis; rm -rf " + q);

  printf("tavo_hc on a simulated board for %d s\n", seconds);
  printf("  start-up to \"randomkey -> \": %.1f ms\n", startup_ms);
  printf("  resident after start-up:      %ld KiB\n", rss_after_start);
  printf("  cpu time:                      %.3f s (%.3f%% of one core)\n", cpu, 100.0 * cpu / seconds);
  printf("  peak resident (VmHWM):         %ld KiB\n", hwm);
  printf("  resident at the end:           %ld KiB\n", rss);
  printf("  threads:                       %ld\n", threads);
  if (settled.empty() || window <= 0) {
    printf("  (the run ended before start-up settled: no wake-up figures)\n");
    return 0;
  }
  long all = 0;
  for (const auto& [name, c] : ended) all += c.switches - (settled.count(name) ? settled.at(name).switches : 0);
  printf("  settled, over the last %.1f s:\n", window);
  printf("    cpu:                         %.3f%% of one core\n", 100.0 * (cpu - settled_cpu) / window);
  printf("    wake-ups, whole process:     %.1f /s\n", all / window);
  for (const char* name : {"key_capture", "key_monitor", "leds_init"}) {
    const auto e = ended.find(name);
    if (e == ended.end()) {
      printf("    %-28s (no such thread)\n", name);
      continue;
    }
    const thread_cost before = settled.count(name) ? settled.at(name) : thread_cost{};
    printf("    %-12s wake-ups %7.1f /s, cpu %.4f%% of one core\n", name,
           (e->second.switches - before.switches) / window, 100.0 * (e->second.cpu - before.cpu) / window);
  }
  printf("    a 10 ms sleep loop (here):   wake-ups %7.1f /s, cpu %.4f%% of one core\n", reference.wakes / window,
         100.0 * reference.cpu / window);
  return 0;
}
