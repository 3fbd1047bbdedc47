#pragma once
// The tavo_fastcon program (the simulated lighting module) as a child process
// on a board root: output in <root>/sim/fastcon.out, control lines
// (README.md) to <root>/sim/fastcon.ctl.
#include <string>
#include <vector>

#include "tavo_sim_process.h"

namespace tavo_sim {

class FastconSimProcess : public SimProcess {
 public:
  // `args` are tavo_fastcon's options besides --root (devices, knobs).
  FastconSimProcess(std::string binary, std::string root, std::vector<std::string> args = {})
      : SimProcess(std::move(binary), std::move(root), "fastcon", std::move(args)) {}

  std::string port() const { return root() + "/dev/ttyS5"; }
};

}  // namespace tavo_sim
