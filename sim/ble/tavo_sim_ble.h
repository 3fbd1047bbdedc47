#pragma once
// The tavo_ble program (simulated Bluetooth controller and phone) as a child
// process on a board root: output in <root>/sim/ble.out, the phone's control
// lines (README.md) to <root>/sim/ble.ctl.
#include <string>

#include "tavo_sim_process.h"

namespace tavo_sim {

class BleSimProcess : public SimProcess {
 public:
  BleSimProcess(std::string binary, std::string root) : SimProcess(std::move(binary), std::move(root), "ble") {}
};

}  // namespace tavo_sim
