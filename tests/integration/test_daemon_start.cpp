#include <chrono>

#include "board_fixture.h"

using namespace std::chrono_literals;

class DaemonStart : public BoardFixture {};

// The board's pauses and its 100 ms tick run ten times faster: the tick tock
// comes every half second.
TEST_F(DaemonStart, BannerThenTickTockAndNoReboot) {
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("----------------------480917203366+QMR22C7V1.100.img---------------------", 10s));
  ASSERT_TRUE(wait_for_log("this's tick tock at 5 seconds", 8s));
  std::size_t first = daemon_log().find("this's tick tock at 5 seconds");
  ASSERT_TRUE(wait_for_log("this's tick tock at 5 seconds", 8s, first + 1));
  EXPECT_TRUE(daemon_running());
  EXPECT_EQ(command_log().find("reboot"), std::string::npos);
}
