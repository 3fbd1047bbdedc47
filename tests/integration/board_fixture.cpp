/*
 * Sets up a simulated board for integration tests and runs the daemon on it. SetUp builds a fresh
 * board root under /tmp with the mkroot script, then starts mosquitto, redis and tavo_broker
 * through the root's own bin tools. start_daemon forks the daemon with TAVO_ROOT and any extra
 * variables set, and sends its output to sim/daemon.log. Tests check progress by polling that log.
 * TearDown kills the daemon and stops the services, then deletes the root, or keeps it and prints
 * the log's tail when the test failed or TAVO_KEEP_ROOT is set.
 */
#include "board_fixture.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/tavo_board.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int sh(const std::string& cmd) { return tavo_system(cmd); }

}  // namespace

void BoardFixture::SetUp() {
  char tmpl[] = "/tmp/tavo_board_XXXXXX";
  char* dir = mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  root_ = dir;
  // mkdtemp creates the directory with mode 0700; this lets other users read and enter it.
  chmod(root_.c_str(), 0755);
  setenv("TAVO_BROKER_BIN", TAVO_BROKER_BIN, 1);
  ASSERT_EQ(sh(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot") + " " + tavo_shell_quote(root_) +
               " >/dev/null"),
            0);
  ASSERT_EQ(board_tool("systemctl start mosquitto"), 0);
  ASSERT_EQ(board_tool("systemctl start redis"), 0);
  ASSERT_EQ(board_tool("systemctl start tavo_broker"), 0);
}

void BoardFixture::TearDown() {
  stop_daemon();
  board_tool("systemctl stop mosquitto");
  board_tool("systemctl stop redis");
  board_tool("systemctl stop tavo_broker");
  if (HasFailure() || getenv("TAVO_KEEP_ROOT") != nullptr) {
    std::fprintf(stderr, "board root kept at %s\n--- daemon log (tail) ---\n", root_.c_str());
    sh("tail -n 60 " + tavo_shell_quote(root_ + "/sim/daemon.log") + " >&2");
  } else {
    sh("rm -rf " + tavo_shell_quote(root_));
  }
}

int BoardFixture::board_tool(const std::string& args) const {
  return sh(tavo_shell_quote(root_ + "/bin/") + args);
}

void BoardFixture::start_daemon(const std::map<std::string, std::string>& env) {
  ASSERT_EQ(daemon_pid_, -1) << "daemon already running";
  std::string log = root_ + "/sim/daemon.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    setenv("TAVO_ROOT", root_.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The child leads its own process group, so stop_daemon's kill of the negative pid reaches
    // everything the daemon starts.
    setpgid(0, 0);
    // TAVO_HC_BIN runs another build of the daemon (a sanitizer build) on the
    // same board.
    const char* bin = getenv("TAVO_HC_BIN");
    execl(bin != nullptr && *bin != '\0' ? bin : TAVO_HC_BIN, "tavo_hc", static_cast<char*>(nullptr));
    // Only reached when exec fails; _exit leaves the parent's copied stdio buffers and exit
    // handlers alone.
    _exit(127);
  }
  daemon_pid_ = pid;
  std::ofstream(root_ + "/sim/daemon.pid") << pid << "\n";
}

bool BoardFixture::daemon_running() const {
  if (daemon_pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 only while the child is still alive; once it has exited, this call reaps it.
  return waitpid(daemon_pid_, &status, WNOHANG) == 0;
}

void BoardFixture::stop_daemon() {
  if (daemon_pid_ <= 0) return;
  kill(-daemon_pid_, SIGKILL);  // the daemon and anything it started
  // The direct kill still reaches the daemon if the group signal was sent before the child called
  // setpgid.
  kill(daemon_pid_, SIGKILL);
  waitpid(daemon_pid_, nullptr, 0);
  daemon_pid_ = -1;
}

std::string BoardFixture::daemon_log() const { return slurp(root_ + "/sim/daemon.log"); }

std::string BoardFixture::command_log() const { return slurp(root_ + "/sim/commands.log"); }

bool BoardFixture::wait_for_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::string log = daemon_log();
    // from skips older output: passing the log's size taken before an action matches only text
    // written after it.
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void tavo_test_network_setup() {
  sh("ip link set lo up");
  // Broadcasts to 255.255.255.255 leave through lo and come back to the
  // sockets of the same namespace.
  sh("ip route add 255.255.255.255/32 dev lo 2>/dev/null || true");
}

void BoardFixture::advance_board_clock(long seconds, long ticks) const {
  ASSERT_EQ(tavo_board_clock_advance(root_, ticks, seconds), 0) << "the board root has no clock file";
}
