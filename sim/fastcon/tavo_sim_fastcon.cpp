// The tavo_fastcon program as a child process (see the header).
#include "tavo_sim_fastcon.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavo_sim {

// Returns true at once if a child is already running. The child gets the binary, then "--root
// root", then the extra options.
bool FastconSimProcess::start() {
  if (pid_ > 0) return true;
  std::string dir = root_ + "/sim";
  mkdir(dir.c_str(), 0755);
  std::string log = dir + "/fastcon.out";
  std::vector<std::string> argv_s = {binary_, "--root", root_};
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // The pointers refer to argv_s, which stays alive until execv in the child.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The log is opened for appending, so "ready " is searched for only after the size it had before
  // the fork; earlier runs' lines do not count.
  std::size_t from = output().size();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The child's stdout and stderr are appended to fastcon.out; if the file cannot be opened,
    // they stay on the inherited streams.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(binary_.c_str(), argv.data());
    // Status 127 when execv fails; the wait loop below sees the child end and returns false.
    _exit(127);
  }
  // Waits up to 5 s for "ready ". On a timeout pid_ is kept, so stop() still ends the child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find("ready ", from) != std::string::npos) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FastconSimProcess::stop() {
  if (pid_ <= 0) return;
  // SIGTERM lets the program remove its link and fifo before it exits; waitpid then collects the
  // child.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Rereads the whole log on every call; callers pass an offset to skip earlier lines.
std::string FastconSimProcess::output() const {
  std::ifstream in(root_ + "/sim/fastcon.out", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FastconSimProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // do-while checks at least once, even with a zero timeout.
  do {
    std::string out = output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool FastconSimProcess::control(const std::string& line) const {
  // A non-blocking open for writing fails when no reader has the fifo open, so false is returned
  // instead of blocking when the program is not running.
  int fd = open((root_ + "/sim/fastcon.ctl").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  std::string l = line + "\n";
  bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  close(fd);
  return ok;
}

}  // namespace tavo_sim
