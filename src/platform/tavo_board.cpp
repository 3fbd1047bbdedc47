#include "platform/tavo_board.h"
#include "platform/tavo_board_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex g_root_mutex;
std::string g_root;
bool g_root_read = false;

std::string read_root_env() {
  const char* env = std::getenv("TAVO_ROOT");
  if (env == nullptr || env[0] == '\0') return {};
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;  // "/" becomes "", the real board
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Spawns argv with stdout on a pipe (when out != nullptr) and waits for it.
int spawn_and_wait(const std::vector<std::string>& args, bool use_path, std::string* out, std::size_t max_bytes) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  }
  // On a simulated board its bin/ comes first on the child's PATH whatever
  // the process's own PATH says, so board tools are always the root's.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  const std::string& root = tavo_board_root();
  if (!root.empty()) {
    std::string bin = root + "/bin";
    bool have_path = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.substr(0, 5) == "PATH=") {
        have_path = true;
        std::string_view value = entry.substr(5);
        if (value == bin || value.substr(0, bin.size() + 1) == bin + ":") env_text.emplace_back(entry);
        else env_text.push_back("PATH=" + bin + ":" + std::string(value));
      } else {
        env_text.emplace_back(entry);
      }
    }
    if (!have_path) env_text.push_back("PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin");
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  // posix_spawnp searches the caller's PATH, not the child's: a board tool
  // of the root is named by its full path.
  std::string tool_path;
  if (use_path && !root.empty() && args[0].find('/') == std::string::npos) {
    std::string candidate = root + "/bin/" + args[0];
    if (access(candidate.c_str(), X_OK) == 0) tool_path = candidate;
  }
  pid_t pid = -1;
  int rc = !tool_path.empty() ? posix_spawn(&pid, tool_path.c_str(), &actions, nullptr, argv.data(), env)
           : use_path         ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env)
                              : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) close(pipefd[1]);
  if (rc != 0) {
    if (out != nullptr) close(pipefd[0]);
    return -1;
  }
  if (out != nullptr) {
    out->clear();
    char buf[512];
    for (;;) {
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Keep draining past the limit so the child never blocks on a full pipe.
      std::size_t room = max_bytes > out->size() ? max_bytes - out->size() : 0;
      out->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    close(pipefd[0]);
  }
  return wait_status(pid);
}

}  // namespace

const std::string& tavo_board_root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root_read) {
    g_root = read_root_env();
    g_root_read = true;
  }
  return g_root;
}

std::string tavo_path(std::string_view board_path) {
  const std::string& root = tavo_board_root();
  if (root.empty()) return std::string(board_path);
  std::string p = root;
  if (board_path.empty() || board_path.front() != '/') p.push_back('/');
  p.append(board_path);
  return p;
}

void tavo_board_init() {
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = read_root_env();
    g_root_read = true;
  }
  const std::string& root = tavo_board_root();
  board_clock_attach(root);
  if (root.empty()) return;
  std::string bin = root + "/bin";
  struct stat st{};
  if (stat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* old = std::getenv("PATH");
  std::string path = bin;
  if (old != nullptr && old[0] != '\0') {
    // Already first (a daemon restarted by the simulated board): keep PATH.
    std::string_view o(old);
    if (o == bin || o.substr(0, bin.size() + 1) == bin + ":") return;
    path += ":";
    path += old;
  }
  setenv("PATH", path.c_str(), 1);
}

std::string tavo_shell_quote(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q.push_back('\'');
  for (char c : text) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

namespace {

// Tools that act on the board itself. On a simulated board they must be the
// root's own: the machine that hosts the simulation is never rebooted,
// reconfigured or has its services restarted, even when a root lacks a stub.
constexpr std::string_view kBoardTools[] = {"reboot",  "systemctl", "wpa_cli", "wpa_supplicant", "udhcpc",
                                            "ifconfig", "timedatectl", "ntpdate", "mount", "umount",
                                            "killall", "mosquitto_passwd", "ping", "pidof", "sync"};

bool is_board_tool(std::string_view name) {
  for (std::string_view tool : kBoardTools) {
    if (name == tool) return true;
  }
  return false;
}

// One word of a command line naming a board tool that would not be the
// root's: a bare name without its stub in bin/, or a path to the tool
// anywhere else (/sbin/reboot is the machine's, whatever the stubs).
bool refused_word(const std::string& word, const std::string& root) {
  std::size_t slash = word.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(word) : std::string_view(word).substr(slash + 1);
  if (!is_board_tool(name)) return false;
  std::string bin = root + "/bin";
  if (slash != std::string::npos && word.substr(0, slash) != bin) return true;
  std::string stub = bin + "/" + std::string(name);
  return access(stub.c_str(), X_OK) != 0;
}

// Every word of the text is looked at, not only the first one of the line:
// a tool may follow any separator (";", "&&", "|", a newline, "$(", "`"), a
// wrapper (nohup, timeout, env, sh -c '...') or stand in quotes. Naming a
// board tool as a plain argument is rare enough to be refused as well.
bool board_tool_refused(std::string_view text) {
  const std::string& root = tavo_board_root();
  if (root.empty()) return false;
  std::string word;
  auto check = [&]() {
    bool bad = refused_word(word, root);
    if (bad) fprintf(stderr, "board tool %s is not the simulated board's (%s): not run\n", word.c_str(), root.c_str());
    word.clear();
    return bad;
  };
  for (char c : text) {
    if (c == '\'' || c == '"' || c == '\\') continue;  // quoting does not change the word
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
        c == '`' || c == '{' || c == '}' || c == '<' || c == '>' || c == '$') {
      if (check()) return true;
    } else {
      word.push_back(c);
    }
  }
  return check();
}

bool board_tool_refused(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (board_tool_refused(std::string_view(arg))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> tavo_board_tools() { return {std::begin(kBoardTools), std::end(kBoardTools)}; }

int tavo_system(const std::string& cmdline) {
  if (board_tool_refused(std::string_view(cmdline))) return -1;
  return spawn_and_wait({"/bin/sh", "-c", cmdline}, false, nullptr, 0);
}

int tavo_popen_read(const std::string& cmdline, std::string& out, std::size_t max_bytes) {
  out.clear();
  if (board_tool_refused(std::string_view(cmdline))) return -1;
  return spawn_and_wait({"/bin/sh", "-c", cmdline}, false, &out, max_bytes);
}

int tavo_run(const std::vector<std::string>& argv) {
  if (board_tool_refused(argv)) return -1;
  return spawn_and_wait(argv, true, nullptr, 0);
}

int tavo_run_read(const std::vector<std::string>& argv, std::string& out, std::size_t max_bytes) {
  out.clear();
  if (board_tool_refused(argv)) return -1;
  return spawn_and_wait(argv, true, &out, max_bytes);
}

namespace {
std::atomic<void (*)(unsigned)> g_sleep_hook{nullptr};
}

void tavo_sleep(unsigned seconds) {
  if (auto hook = g_sleep_hook.load()) {
    hook(seconds);
    return;
  }
  double scale = 1.0;
  if (const char* env = std::getenv("TAVO_SLEEP_SCALE")) {
    double v = std::atof(env);
    if (v > 0.0 && v <= 1.0) scale = v;
  }
  double us = seconds * 1e6 * scale;
  while (us > 0) {
    double step = us > 1e6 ? 1e6 : us;
    usleep(static_cast<useconds_t>(step));
    us -= step;
  }
}

void tavo_sleep_set_hook(void (*hook)(unsigned)) { g_sleep_hook = hook; }

int tavo_file_write_atomic(const std::string& path, const void* data, std::size_t len, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t left = len;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  std::size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}
