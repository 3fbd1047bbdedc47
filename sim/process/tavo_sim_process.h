#pragma once
// A simulator program (the lighting module, the Bluetooth controller) as a
// child process on a board root, for tests, tools and benchmarks: start it,
// read what it printed, wait for a line, give it control lines, stop it.
// Each program prints "ready ..." once its port is linked, writes its output
// to <root>/sim/<name>.out and reads control lines from the FIFO
// <root>/sim/<name>.ctl.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavo_sim {

class SimProcess {
 public:
  // `args` are the program's options besides --root.
  SimProcess(std::string binary, std::string root, std::string name, std::vector<std::string> args = {})
      : binary_(std::move(binary)), root_(std::move(root)), name_(std::move(name)), args_(std::move(args)) {}
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts it and waits up to 5 s for its "ready" line. False when it ended
  // or never got ready.
  bool start();
  // SIGTERM and wait.
  void stop();
  pid_t pid() const { return pid_; }

  // What it printed so far.
  std::string output() const;
  // Waits until its output holds the text at or after `from`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Writes one control line to its control FIFO.
  bool control(const std::string& line) const;

 protected:
  const std::string& root() const { return root_; }

 private:
  std::string binary_;
  std::string root_;
  std::string name_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

}  // namespace tavo_sim
