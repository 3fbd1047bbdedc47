// A simulator program as a child process (see the header).
#include "tavo_sim_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavo_sim {

bool SimProcess::start() {
  // An already started child counts as ready without being checked again.
  if (pid_ > 0) return true;
  mkdir((root_ + "/sim").c_str(), 0755);
  const std::string log = root_ + "/sim/" + name_ + ".out";
  std::vector<std::string> argv_s = {binary_, "--root", root_};
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // The argv pointers point into argv_s, which must stay alive until execv.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The log is appended across runs, so the search for "ready " starts after what was already in
  // it.
  const std::size_t from = output().size();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(binary_.c_str(), argv.data());
    // If execv fails, the child exits with 127, and the loop below sees that it ended.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find("ready ", from) != std::string::npos) return true;
    // Reaps a child that ended before printing its ready line.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the child is left running and pid_ stays set, so stop() still ends it.
  return false;
}

void SimProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string SimProcess::output() const {
  std::ifstream in(root_ + "/sim/" + name_ + ".out", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SimProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string out = output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool SimProcess::control(const std::string& line) const {
  // Non-blocking, the open fails when no one reads the FIFO, so this returns false instead of
  // hanging.
  const int fd = open((root_ + "/sim/" + name_ + ".ctl").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const std::string l = line + "\n";
  const bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  close(fd);
  return ok;
}

}  // namespace tavo_sim
