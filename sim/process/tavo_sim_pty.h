#pragma once
// The serial port a simulator plays behind: a pseudo-terminal in raw mode.
#include <string>

namespace tavo_sim {

// Opens a pseudo-terminal, keeps its slave side open in *slave_fd (so that
// the master reads no hang-up while the host is not there) and puts it in
// raw mode, so that nothing the simulator writes is echoed back to it.
// Returns the master, non-blocking, and the slave's path in *slave_path;
// -1 on failure.
int pty_open_raw(std::string* slave_path, int* slave_fd);

}  // namespace tavo_sim
