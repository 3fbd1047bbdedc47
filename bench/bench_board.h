#pragma once
// A board root for the bus benchmarks: the board's broker running with one
// account, and a parameter file that logs the daemon's bus in with it, as
// start-up would leave them. TAVO_ROOT points at it afterwards.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/tavo_board.h"

// The root's path, or "" when it could not be made or its broker not started.
inline std::string bench_board_make(const char* name) {
  std::string tmpl = std::string("/tmp/tavo_bench_") + name + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  const std::string root = tmpl;
  const std::string q = tavo_shell_quote(root);
  tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot") + " " + q + " >/dev/null");
  tavo_system("mosquitto_passwd -c -b " + q + "/data/domuso/configs/mqtt_passwd benchuser benchpass");
  std::ofstream(root + "/data/domuso/data/tavo_params.json")
      << "{\"randomkey\":\"BenchRandomKey01\",\"mqttUser\":\"benchuser\",\"mqttPsw\":\"benchpass\"}";
  if (tavo_system(q + "/bin/systemctl start mosquitto") != 0) return {};
  setenv("TAVO_ROOT", root.c_str(), 1);
  return root;
}
