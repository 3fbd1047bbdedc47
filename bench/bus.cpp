// Local bus cost: messages per second and p50/p99 latency from
// mqtt_event_publish to a subscriber on the board's broker, beside a plain
// Paho client publishing the same messages at QoS 2 (one at a time, each
// waited for) in the same run; the ratio is the figure. Payload lengths vary
// so that the publishers' pause before a same-length payload does not hide
// the rest; a run of same-length payloads is reported on its own line.
// Usage: bench_bus [burst messages] [latency samples] (default 2000, 200).
// Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "bench_board.h"
#include "tavo_bus_client.h"
#include "tavo_netns.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_bus: %s\n", what);
  exit(1);
}

double us_since(clock_type::time_point t0, clock_type::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Payload k: its id and, unless `same`, a length that differs from the
// previous message's.
std::string payload(int k, bool same) {
  std::string s = "{\"k\":" + std::to_string(k) + ",\"pad\":\"";
  size_t target = same ? 96 : 64 + static_cast<size_t>(k % 7) * 9;
  while (s.size() + 2 < target) s.push_back('x');
  return s + "\"}";
}

int id_of(const std::string& text) { return atoi(text.c_str() + 5); }

// Waits for `n` messages; returns their arrival times by id.
std::map<int, clock_type::time_point> arrivals(tavo_bus::Client& sub, int n) {
  std::map<int, clock_type::time_point> at;
  while (static_cast<int>(at.size()) < n) {
    tavo_bus::Message m;
    if (!sub.next(&m, 30000)) fail("messages missing");
    at.emplace(id_of(m.payload), m.at);
  }
  return at;
}

struct Row {
  double per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Burst rate: n messages given at once, first hand-over to last arrival.
template <typename Send>
double burst_rate(tavo_bus::Client& sub, int n, bool same, int base, Send send) {
  auto t0 = clock_type::now();
  for (int k = 0; k < n; ++k) send(base + k, payload(base + k, same));
  auto at = arrivals(sub, n);
  auto last = t0;
  for (const auto& [id, t] : at) last = std::max(last, t);
  return n / (us_since(t0, last) / 1e6);
}

// Latency: one message at a time, hand-over to arrival.
template <typename Send>
void latency(tavo_bus::Client& sub, int n, int base, Send send, Row* row) {
  std::vector<double> us;
  for (int k = 0; k < n; ++k) {
    auto t0 = clock_type::now();
    send(base + k, payload(base + k, false));
    auto at = arrivals(sub, 1);
    us.push_back(us_since(t0, at.begin()->second));
  }
  std::sort(us.begin(), us.end());
  row->p50_us = us[us.size() / 2];
  row->p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  const int burst = argc > 1 ? atoi(argv[1]) : 2000;
  const int samples = argc > 2 ? atoi(argv[2]) : 200;
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  tavo_log_level_set(TAVO_LOG_NONE);
  set_LOGLEVEL(0);
  tavo_system("ip link set lo up");

  const std::string root = bench_board_make("bus");
  if (root.empty()) fail("broker did not start");
  const std::string q = tavo_shell_quote(root);
  tavo_board_init();

  tavo_bus::Login login;
  if (!tavo_bus::login_load(&login)) fail("no parameter file");
  tavo_bus::Client sub(login, "bench_sub");
  tavo_bus::Client plain(login, "bench_plain");
  if (!sub.connect() || !sub.subscribe({"bench/#"}) || !plain.connect()) fail("broker login");
  local_mqtt_service();
  // Let the ten publishers connect.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  auto bus_send = [](int k, const std::string& text) {
    std::string topic = "bench/bus/" + std::to_string(k);
    mqtt_event_publish(topic.c_str(), text.c_str(), text.size(), 0);
  };
  auto plain_send = [&plain](int k, const std::string& text) {
    if (!plain.publish("bench/plain/" + std::to_string(k), text, 2, false)) fail("plain publish");
  };

  Row bus_row, plain_row;
  bus_row.per_s = burst_rate(sub, burst, false, 0, bus_send);
  plain_row.per_s = burst_rate(sub, burst, false, 100000, plain_send);
  latency(sub, samples, 200000, bus_send, &bus_row);
  latency(sub, samples, 300000, plain_send, &plain_row);
  double same_rate = burst_rate(sub, std::max(burst / 4, 200), true, 400000, bus_send);

  printf("%-34s %12s %12s %12s\n", "path", "msg/s", "p50 us", "p99 us");
  printf("%-34s %12.0f %12.0f %12.0f\n", "mqtt_event_publish (10 threads)", bus_row.per_s, bus_row.p50_us,
         bus_row.p99_us);
  printf("%-34s %12.0f %12.0f %12.0f\n", "plain Paho QoS 2, one at a time", plain_row.per_s, plain_row.p50_us,
         plain_row.p99_us);
  printf("%-34s %12.2f %12.2f %12.2f\n", "ratio bus / plain", bus_row.per_s / plain_row.per_s,
         bus_row.p50_us / plain_row.p50_us, bus_row.p99_us / plain_row.p99_us);
  printf("%-34s %12.0f\n", "mqtt_event_publish, same length", same_rate);

  tavo_system(q + "/bin/systemctl stop mosquitto; rm -rf " + q);
  fflush(stdout);
  _exit(0);  // the publisher threads run for ever
}
