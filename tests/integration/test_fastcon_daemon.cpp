// The daemon and the simulated lighting module on one board: the port is
// opened at start, the link asks for the module's type, and the module's
// acknowledgement moves the link on to the monitor command.
#include <chrono>
#include <string>

#include "board_fixture.h"
#include "tavo_sim_fastcon.h"

using namespace std::chrono_literals;

namespace {

class FastconDaemon : public BoardFixture {};

TEST_F(FastconDaemon, PortOpensAndTheLinkTalksToTheModule) {
  tavo_sim::FastconSimProcess module(TAVO_FASTCON_BIN, root(), {"--lamp", "2"});
  ASSERT_TRUE(module.start()) << module.output();
  start_daemon(kFastBoard);
  // AT+TYPE first; the module's AT+ACKTYPE queues "AT+MONITOR ", which the
  // module acknowledges in turn.
  ASSERT_TRUE(module.wait_for("rx AT+TYPE", 20s)) << module.output() << daemon_log();
  ASSERT_TRUE(module.wait_for("rx AT+MONITOR", 10s)) << module.output() << daemon_log();
  EXPECT_TRUE(daemon_running());
}

// Without a module nothing of the link starts, and the daemon runs on.
TEST_F(FastconDaemon, NoPortNoLink) {
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("randomkey -> ", 30s)) << daemon_log();
  EXPECT_EQ(daemon_log().find("create fastcon_handle thread"), std::string::npos) << daemon_log();
  EXPECT_TRUE(daemon_running());
}

}  // namespace
