// Entry point of the unit-test binary. Run as one process (the binary by
// itself) every test starts from the process-wide state a fresh process has:
// a test that turns the log gates up or down, installs a sleep hook or moves
// the clock does not leak that into the tests after it.
#include <gtest/gtest.h>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

class RestoreProcessState : public testing::EmptyTestEventListener {
 public:
  RestoreProcessState() : level_(tavo_log_level_get()), mask_(log_level.load()) {}

  void OnTestEnd(const testing::TestInfo&) override {
    tavo_log_level_set(level_);
    log_level.store(mask_);
    tavo_sleep_set_hook(nullptr);
    tavo_clock_reset();
  }

 private:
  int level_;
  int mask_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
  return RUN_ALL_TESTS();
}
