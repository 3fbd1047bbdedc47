// Event hub throughput: "/jsonStatus" envelopes of registered devices (each
// sealed with the device's own key) published into the board's broker as
// fast as it takes them; events per second the hub opens and dispatches,
// beside a plain Paho subscriber receiving the same stream in the same run
// (the ratio is the figure), and the hub's queue depth when the last event
// had been published and at its highest.
// Usage: bench_hub [events] [devices] [publish QoS] (default 20000, 100, 0).
// Not a test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_netns.h"
#include "tavo_uds.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

using clock_type = std::chrono::steady_clock;
const std::string kHomeMac = "0a0b0c0d0e0f1111";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_hub: %s\n", what);
  exit(1);
}

double s_since(clock_type::time_point t0, clock_type::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

std::string mac_of(int d) {
  char mac[17];
  snprintf(mac, sizeof mac, "b0b1b2%06d", d);
  return mac;
}

std::string key_of(int d) {
  char key[17];
  snprintf(key, sizeof key, "DevKey%010d", d);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? atoi(argv[1]) : 20000;
  const int devices = std::max(1, argc > 2 ? atoi(argv[2]) : 100);
  const int qos = argc > 3 ? std::clamp(atoi(argv[3]), 0, 2) : 0;
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  tavo_log_level_set(TAVO_LOG_NONE);
  set_LOGLEVEL(0);
  tavo_system("ip link set lo up");

  const std::string root = bench_board_make("hub");
  if (root.empty()) fail("broker did not start");
  const std::string q = tavo_shell_quote(root);
  tavo_board_init();

  tavo_bus::Login login;
  if (!tavo_bus::login_load(&login)) fail("no parameter file");
  tavo_text_copy(tavo_dev_info.random_key, login.random_key.c_str());
  tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
  tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac.c_str());
  for (int d = 0; d < devices; ++d) {
    tavo_subdev_list_t e{};
    tavo_text_copy(e.mac, mac_of(d).c_str());
    tavo_text_copy(e.key, key_of(d).c_str());
    snprintf(e.mid, sizeof e.mid, "%s", "70100");
    e.dev_type = DEV_TYPE_UDP;
    e.macId = d + 2;
    e.online = 1;
    if (product_add_subdev_to_host(&e) == nullptr) fail("register refused a device");
  }

  // The stream, sealed before the clock starts: each device's status under
  // its own key, round robin.
  std::vector<std::pair<std::string, std::string>> stream;
  stream.reserve(static_cast<size_t>(events));
  for (int k = 0; k < events; ++k) {
    int d = k % devices;
    tavo_bus::Login sealer = login;
    sealer.random_key = key_of(d);
    sealer.home_mac = "-";
    std::string payload = "{\"mac\":\"" + mac_of(d) + "\",\"sub\":\"\",\"mid\":\"70100\",\"plaintext\":{\"cols\":[\"Pow\"],\"dat\":[" +
                          std::to_string(k % 2) + "]},\"k\":" + std::to_string(k) + "}";
    stream.emplace_back("/jsonStatus/" + kHomeMac + "/" + mac_of(d),
                        tavo_bus::build_envelope(payload, 0, mac_of(d), "", sealer));
  }

  local_mqtt_service();
  if (tavo_uds_init() != 0 || tavo_local_mqtt_sub() != 0) fail("hub did not start");
  tavo_bus::Client plain(login, "bench_plain_sub");
  tavo_bus::Client pub(login, "bench_pub");
  if (!plain.connect() || !plain.subscribe({"/jsonStatus/#"}) || !pub.connect()) fail("broker login");

  std::atomic<bool> sampling{true};
  std::atomic<int> max_depth{0};
  std::thread sampler([&] {
    while (sampling) {
      max_depth = std::max(max_depth.load(), tavo_uds_queue_depth());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  tavo_uds_stats_t start;
  tavo_uds_stats(&start);
  auto t0 = clock_type::now();
  for (const auto& [topic, text] : stream)
    if (!pub.publish(topic, text, qos, false, 30000)) fail("publish");
  auto t_published = clock_type::now();
  const int depth_at_end = tavo_uds_queue_depth();

  // The plain subscriber: the arrival of the last event.
  auto t_plain = t0;
  int plain_got = 0;
  while (plain_got < events) {
    tavo_bus::Message m;
    if (!plain.next(&m, 30000)) break;
    t_plain = std::max(t_plain, m.at);
    ++plain_got;
  }
  // The hub: when its worker had finished the last one it got (at QoS 0 the
  // broker may drop events for a slow subscriber; both counts are printed).
  auto t_hub = t0;
  tavo_uds_stats_t now = start;
  auto last_progress = clock_type::now();
  for (;;) {
    tavo_uds_stats_t next;
    tavo_uds_stats(&next);
    auto t = clock_type::now();
    if (next.dispatched + next.dropped + next.overflow != now.dispatched + now.dropped + now.overflow) {
      t_hub = t;
      last_progress = t;
    }
    now = next;
    if (now.dispatched + now.dropped + now.overflow - start.dispatched - start.dropped - start.overflow >=
        static_cast<unsigned long>(events))
      break;
    if (t - last_progress > std::chrono::seconds(3)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sampling = false;
  sampler.join();
  const unsigned long dispatched = now.dispatched - start.dispatched;
  const unsigned long dropped = now.dropped - start.dropped;
  const unsigned long overflow = now.overflow - start.overflow;

  const double pub_rate = events / s_since(t0, t_published);
  const double plain_rate = plain_got / s_since(t0, t_plain);
  const double hub_rate = static_cast<double>(dispatched) / s_since(t0, t_hub);
  printf("%d events from %d devices, published at %.0f/s (QoS %d)\n", events, devices, pub_rate, qos);
  printf("%-38s %10s %10s\n", "subscriber", "events", "events/s");
  printf("%-38s %10d %10.0f\n", "plain Paho subscriber", plain_got, plain_rate);
  printf("%-38s %10lu %10.0f\n", "hub (opened and dispatched)", dispatched, hub_rate);
  printf("%-38s %10.2f\n", "ratio hub / plain", hub_rate / plain_rate);
  printf("hub dropped %lu, refused with its queue full %lu; queue depth when the last event was published %d, highest %d\n",
         dropped, overflow, depth_at_end, max_depth.load());

  tavo_system(q + "/bin/systemctl stop mosquitto; rm -rf " + q);
  fflush(stdout);
  _exit(0);  // the bus and hub threads run for ever
}
