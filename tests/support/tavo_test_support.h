#pragma once
// Small helpers shared by the unit tests: a throw-away board root and file
// helpers.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tavo_board.h"

namespace tavo_test {

// A fresh empty board root in /tmp, installed as TAVO_ROOT for this process.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/tavo_unit_XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (dir != nullptr) path_ = dir;
    setenv("TAVO_ROOT", path_.c_str(), 1);
    tavo_board_init();
  }
  ~TempRoot() {
    std::string cmd = "rm -rf " + tavo_shell_quote(path_);
    if (system(cmd.c_str()) != 0) {
    }
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
  const std::string& path() const { return path_; }
  // Creates the board folder (absolute board path) and returns its host path.
  std::string mkdirs(const std::string& board_dir) const {
    std::string p = path_ + board_dir;
    std::string cmd = "mkdir -p " + tavo_shell_quote(p);
    if (system(cmd.c_str()) != 0) return {};
    return p;
  }

 private:
  std::string path_;
};

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace tavo_test
