#pragma once
// The tavo_ble program (simulated Bluetooth controller and phone) as a child
// process on a board root, for tests and tools: start it, read what it
// printed, wait for a line, give the phone its control lines, stop it.
#include <chrono>
#include <string>
#include <sys/types.h>

namespace tavo_sim {

class BleSimProcess {
 public:
  BleSimProcess(std::string binary, std::string root) : binary_(std::move(binary)), root_(std::move(root)) {}
  ~BleSimProcess() { stop(); }
  BleSimProcess(const BleSimProcess&) = delete;
  BleSimProcess& operator=(const BleSimProcess&) = delete;

  // Starts it (output to <root>/sim/ble.out) and waits up to 5 s for its
  // port link. False when it ended or never got ready.
  bool start();
  void stop();
  std::string output() const;
  // Waits until its output holds the text at or after `from`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // One control line for the phone (see tavo_ble_main.cpp).
  bool control(const std::string& line) const;

 private:
  std::string binary_;
  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace tavo_sim
