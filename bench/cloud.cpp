// Cloud relay cost: status events per second carried from the local bus
// (published by a bus client) through the status relay and the cloud
// publisher to a subscriber on the cloud broker, beside a plain Paho client
// publishing the same messages to that broker at QoS 2 (one at a time, each
// waited for with the library's own wait, which looks every 100 ms) in the
// same run; the ratio is the figure.
// Usage: bench_cloud [messages] (default 1000). Not a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_board.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_cloud_sim.h"
#include "tavo_info.h"
#include "tavo_netns.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr const char* kHomeMac = "0a0b0c0d0e0f1111";
constexpr const char* kHomeKey = "BenchHomeKey0123";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_cloud: %s\n", what);
  exit(1);
}

// Waits for `n` messages on the cloud; seconds from t0 to the last.
double drain(tavo_cloud::CloudClient& sub, int n, clock_type::time_point t0) {
  for (int got = 0; got < n;) {
    tavo_cloud::Message m;
    if (!sub.next(&m, 30000)) fail("messages missing");
    ++got;
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 1000;
  if (n <= 0) fail("message count must be positive");
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  tavo_log_level_set(TAVO_LOG_NONE);
  set_LOGLEVEL(0);
  tavo_system("ip link set lo up");

  const std::string root = bench_board_make("cloud");
  if (root.empty()) fail("broker did not start");
  const std::string q = tavo_shell_quote(root);
  if (tavo_system(q + "/bin/systemctl start cloud_mosquitto") != 0) fail("cloud broker did not start");
  setenv("TAVO_SLEEP_SCALE", "0.01", 1);
  tavo_board_init();

  tavo_cloud::DisServer dis(tavo_cloud::DisInfo{}, TAVO_DEFAULT_KEY_VALUE);
  if (!dis.start(13150)) fail("distribution server");
  tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
  tavo_text_copy(tavo_dev_info.home_mac_str, static_cast<const char*>(kHomeMac));
  tavo_text_copy(tavo_dev_info.home_key, static_cast<const char*>(kHomeKey));
  tavo_text_copy(tavo_dev_info.host_mac_str, static_cast<const char*>("0a0b0c0d0e0f2222"));
  tavo_text_copy(tavo_dev_info.dishost, static_cast<const char*>("127.0.0.1"));
  tavo_dev_info.disport = 13150;

  tavo_bus::Login login;
  if (!tavo_bus::login_load(&login)) fail("no parameter file");
  tavo_bus::Client bus(login, "bench_bus_pub");
  if (!bus.connect()) fail("broker login");
  local_mqtt_service();
  if (service_mqtt() != 0) fail("status relay subscription");
  for (int k = 0; k < 3000 && product_get_cloud_connect_state() != TAVO_CLOUD_CONNECTED; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (product_get_cloud_connect_state() != TAVO_CLOUD_CONNECTED) fail("no cloud connection");

  tavo_cloud::CloudClient sub("bench_cloud_sub");
  tavo_cloud::CloudClient plain("bench_cloud_plain");
  if (!sub.connect() || !sub.subscribe("jsonStatus/#") || !sub.subscribe("plain/#") || !plain.connect())
    fail("cloud broker login");

  // The host's own status: every event is relayed (no newest-only folding).
  const std::string local_topic = std::string("/jsonStatus/") + kHomeMac;
  std::vector<std::string> events;
  for (int k = 0; k < n; ++k) {
    std::string body = "{\"opt\":[\"k\"],\"p\":[" + std::to_string(k) + "]}";
    cjson_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", kHomeMac);
    cJSON_AddNumberToObject(env.get(), "i", 0);
    cJSON_AddStringToObject(env.get(), "pack", tavo_cloud::seal(body, kHomeKey).c_str());
    events.push_back(tavo_json_print(env.get()));
  }

  auto t0 = clock_type::now();
  for (const auto& e : events)
    if (!bus.publish(local_topic, e, 0, false)) fail("bus publish");
  double relay_s = drain(sub, n, t0);

  t0 = clock_type::now();
  for (int k = 0; k < n; ++k)
    if (!plain.publish("plain/" + std::to_string(k), events[static_cast<size_t>(k)], 2)) fail("plain publish");
  double plain_s = drain(sub, n, t0);

  printf("%-40s %12s\n", "path", "msg/s");
  printf("%-40s %12.0f\n", "local bus -> status relay -> cloud", n / relay_s);
  printf("%-40s %12.0f\n", "plain Paho QoS 2, one at a time", n / plain_s);
  printf("%-40s %12.2f\n", "ratio relay / plain", plain_s / relay_s);

  tavo_system(q + "/bin/systemctl stop mosquitto; " + q + "/bin/systemctl stop cloud_mosquitto; rm -rf " + q);
  fflush(stdout);
  _exit(0);  // the cloud and bus threads run for ever
}
