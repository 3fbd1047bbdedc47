// The daemon as a whole on a simulated board: what its sub-devices see of it.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"

using namespace std::chrono_literals;

class DaemonPackets : public BoardFixture {};

// Two seconds after start the host asks every sub-device to announce itself:
// a "scan" broadcast to port 5001 under the default key.
TEST_F(DaemonPackets, ScanBroadcastReachesSubDevicesAfterStart) {
  int fd = tavo_app::bound_socket(SOCK_DGRAM, "0.0.0.0", tavo_app::kDeviceUdpPort);
  ASSERT_GE(fd, 0);

  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("randomkey -> ", 20s));
  std::string text;
  pollfd p{fd, POLLIN, 0};
  for (int i = 0; i < 10 && text.empty(); ++i) {
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_FALSE(text.empty()) << daemon_log();
  cjson_ptr env = tavo_json_parse(text.c_str());
  ASSERT_TRUE(env) << text;
  EXPECT_STREQ(tavo_json_str(env.get(), "t"), "pack");
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 1);
  EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), "");
  const char* pack = tavo_json_str(env.get(), "pack");
  ASSERT_NE(pack, nullptr);
  std::vector<char> buf(pack, pack + strlen(pack) + 1);
  int size = 0;
  ASSERT_EQ(tavo_aes_decrypt(TAVO_DEFAULT_KEY_VALUE, buf.data(), &size), 0);
  cjson_ptr body = tavo_json_parse(buf.data());
  ASSERT_TRUE(body) << buf.data();
  EXPECT_STREQ(tavo_json_str(body.get(), "t"), "scan");
  EXPECT_NE(cJSON_GetObjectItem(body.get(), "allRange"), nullptr);
}
