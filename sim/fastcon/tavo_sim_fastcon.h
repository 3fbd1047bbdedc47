#pragma once
// The tavo_fastcon program (the simulated lighting module) as a child process
// on a board root, for tests and tools: start it, read what it printed, wait
// for a line, give it control lines, stop it.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavo_sim {

class FastconSimProcess {
 public:
  // `args` are tavo_fastcon's options besides --root (devices, knobs).
  FastconSimProcess(std::string binary, std::string root, std::vector<std::string> args = {})
      : binary_(std::move(binary)), root_(std::move(root)), args_(std::move(args)) {}
  ~FastconSimProcess() { stop(); }
  FastconSimProcess(const FastconSimProcess&) = delete;
  FastconSimProcess& operator=(const FastconSimProcess&) = delete;

  // Starts it (its output goes to <root>/sim/fastcon.out) and waits up to
  // 5 s for its port link. False when it ended or never got ready.
  bool start();
  // SIGTERM and wait.
  void stop();
  pid_t pid() const { return pid_; }

  // What it printed so far.
  std::string output() const;
  // Waits until its output holds the text at or after `from`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Writes one control line (README.md) to its control FIFO.
  bool control(const std::string& line) const;

  std::string port() const { return root_ + "/dev/ttyS5"; }

 private:
  std::string binary_;
  std::string root_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

}  // namespace tavo_sim
