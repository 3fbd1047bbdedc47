// Entry point of the unit-test binary. Run as one process (the binary by
// itself) every test starts from the process-wide state a fresh process has:
// a test that turns the log gates up or down, installs a sleep hook, moves
// the clock or leaves a board root on PATH does not leak that into the tests
// after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

class RestoreProcessState : public testing::EmptyTestEventListener {
 public:
  RestoreProcessState()
      : level_(tavo_log_level_get()), mask_(log_level.load()), path_(env("PATH")), root_(env("TAVO_ROOT")) {}

  void OnTestEnd(const testing::TestInfo&) override {
    tavo_log_level_set(level_);
    log_level.store(mask_);
    tavo_sleep_set_hook(nullptr);
    tavo_clock_reset();
    restore("PATH", path_);
    restore("TAVO_ROOT", root_);
    tavo_board_init();
  }

 private:
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }

  int level_;
  int mask_;
  std::optional<std::string> path_;
  std::optional<std::string> root_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
  return RUN_ALL_TESTS();
}
