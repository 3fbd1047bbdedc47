// Lighting on a mesh of simulated lamps (default 250): the control latency
// from a bus "/jsonRequest" to the module receiving the frame (p50/p99), a
// host scene broadcast to the module, and a whole query cycle after it: its
// duration beside the pacing the link imposes (the sum of each query frame's
// answer wait: the ideal), and the time until the last lamp's report of the
// scene's state reached the bus.
// Usage: bench_lighting [lamps] [controls] (default 250, 50). Not a test.
// The module runs with --stamp; its lines carry the monotonic clock, which
// this process reads too, so the module's receipt is timed where it happens.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_netns.h"
#include "tavo_sim_fastcon.h"
#include "utils/host_fastcon/src/fastcon_init.h"
#include "utils/host_fastcon/src/fastcon_internal.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

using clock_type = std::chrono::steady_clock;
const std::string kHomeMac = "0a0b0c0d0e0f1212";
const char* const kHomeKey = "BenchHomeKey0001";
constexpr int kScene = 700;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_lighting: %s\n", what);
  exit(1);
}

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string mac_of(int addr) {
  char b[16];
  snprintf(b, sizeof b, "a0b0c0d2%04x", addr);
  return b;
}

// The stamp of the first module line at or after `from` holding `text`; -1
// when none came within the time.
long long stamp_of(const tavo_sim::FastconSimProcess& m, const std::string& text, size_t* from, int seconds) {
  if (!m.wait_for(text, std::chrono::seconds(seconds), *from)) return -1;
  const std::string out = m.output();
  const size_t at = out.find(text, *from);
  const size_t open = out.rfind('[', at);
  *from = at + text.size();
  return atoll(out.c_str() + open + 1);
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int table_rows() {
  host_fastcon_devcie_info_t* rows = nullptr;
  const int n = fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
  free(rows);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int lamps = std::clamp(argc > 1 ? atoi(argv[1]) : 250, 2, 500);
  const int controls = std::max(1, argc > 2 ? atoi(argv[2]) : 50);
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  if (getenv("TAVO_BENCH_LOG") == nullptr) {
    tavo_log_level_set(TAVO_LOG_NONE);
    set_LOGLEVEL(0);
  }
  tavo_system("ip link set lo up");
  const std::string root = bench_board_make("lighting");
  if (root.empty()) fail("broker did not start");
  const std::string q = tavo_shell_quote(root);
  tavo_board_init();
  tavo_system("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " + q + "/data/domuso/data/lib/");

  tavo_bus::Login login;
  if (!tavo_bus::login_load(&login)) fail("no parameter file");
  login.home_mac = kHomeMac;
  login.home_key = kHomeKey;
  tavo_text_copy(tavo_dev_info.random_key, login.random_key.c_str());
  tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
  tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac.c_str());
  snprintf(tavo_dev_info.home_key, sizeof tavo_dev_info.home_key, "%s", kHomeKey);
  snprintf(tavo_dev_info.Gnetkey, sizeof tavo_dev_info.Gnetkey, "%s", "01020304");
  std::vector<std::string> args = {"--key", "01020304", "--stamp"};
  for (int k = 0; k < lamps; ++k) {
    const int addr = 2 + k;
    tavo_subdev_list_t e{};
    tavo_text_copy(e.mac, mac_of(addr).c_str());
    snprintf(e.key, sizeof e.key, "%s", "BenchLampKey0001");
    snprintf(e.mid, sizeof e.mid, "%s", "70314");
    e.dev_type = DEV_TYPE_FASTCON;
    e.macId = addr;
    e.online = 1;
    if (product_add_subdev_to_host(&e) == nullptr) fail("register refused a lamp");
    args.push_back("--lamp");
    args.push_back(std::to_string(addr));
  }
  tavo_sim::FastconSimProcess module(TAVO_FASTCON_BIN, root, args);
  if (!module.start()) fail("the module did not start");
  tavo_timer_init();  // the link's 100 ms tick
  local_mqtt_service();
  if (fastcon_thread_main_init() != 0) fail("lighting did not start");
  tavo_bus::Client bus(login, "bench_lighting");
  if (!bus.connect() || !bus.subscribe({"/jsonStatus/#"})) fail("broker login");
  for (auto end = clock_type::now() + std::chrono::seconds(30); table_rows() < lamps;) {
    if (clock_type::now() > end) {
      fprintf(stderr, "%d rows; module:\n%s\n", table_rows(), module.output().substr(0, 3000).c_str());
      fail("the lamps never reached the table");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Controls one at a time, each waited for at the module, on an idle link.
  std::vector<double> lat;
  size_t from = module.output().size();
  for (int k = 0; k < controls; ++k) {
    const int addr = 2 + (k * 7) % lamps;
    const std::string mac = mac_of(addr);
    const std::string plain = R"({"t":"cmd","sub":")" + mac + R"(","opt":["Pow"],"p":[)" + std::to_string(k % 2) + "]}";
    const std::string payload =
        R"({"mac":")" + kHomeMac + R"(","sub":")" + mac + R"(","mid":"70314","plaintext":)" + plain + "}";
    const std::string env = tavo_bus::build_envelope(payload, 0, kHomeMac, mac, login);
    char want[64];
    snprintf(want, sizeof want, "IHG to 0x%04x kind device_control", addr);
    const long long t0 = now_us();
    if (!bus.publish("/jsonRequest/" + kHomeMac + "/" + mac, env)) fail("publish");
    const long long t1 = stamp_of(module, want, &from, 10);
    if (t1 < 0) fail("a control never reached the module");
    lat.push_back(static_cast<double>(t1 - t0) / 1000.0);
    // The control's second copy and its pacing pass before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  printf("%d lamps; %d controls from a bus \"/jsonRequest\" to the module's receipt: p50 %.1f ms p99 %.1f ms max %.1f ms\n",
         lamps, controls, pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0));

  // The control queries that followed settle first.
  for (auto end = clock_type::now() + std::chrono::seconds(120); cycle_query.counts != 0 || fa_queue.save_count != 0;) {
    if (clock_type::now() > end) fail("the control queries never settled");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  module.control("learn " + std::to_string(kScene));
  if (!module.wait_for("learnt scene", std::chrono::seconds(5))) fail("the module did not learn the scene");
  bus.drain();
  from = module.output().size();
  const std::string scene = R"({"mac":")" + login.host_mac + R"(","sub":"","mid":"","plaintext":{"subSceneID":)" +
                            std::to_string(kScene) + "}}";
  const long long s0 = now_us();
  if (!bus.publish("scene/broadcast", tavo_bus::build_envelope(scene, 0, login.host_mac, "", login))) fail("publish");
  const long long s1 = stamp_of(module, "kind scene_control scene " + std::to_string(kScene), &from, 10);
  if (s1 < 0) fail("the scene never reached the module");
  const size_t cycle_from = module.output().size();
  const long long q0 = now_us();
  fastcon_whole_device_query(0);
  std::set<std::string> on;
  long long last_report = -1;
  long long cycle_end = -1;
  while (now_us() - q0 < 600LL * 1000000) {
    tavo_bus::Message m;
    if (bus.next(&m, 100)) {
      cjson_ptr p = tavo_json_parse(tavo_bus::open_envelope(m.payload, login).payload.c_str());
      const cJSON* dat = cJSON_GetObjectItem(p.get(), "dat");
      const char* mac = cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "mac"));
      if (mac != nullptr && cJSON_GetArrayItem(dat, 0) != nullptr && cJSON_GetArrayItem(dat, 0)->valueint == 1 &&
          on.insert(mac).second && static_cast<int>(on.size()) == lamps) {
        last_report = now_us();
      }
    }
    if (cycle_end < 0 && cycle_query.counts == 0) cycle_end = now_us();
    if (cycle_end >= 0 && last_report >= 0) break;
  }
  // The ideal: each query frame's wait for its answers (5 + m x 3 / 20 ticks
  // of 100 ms, m the frame's mask), frame after frame.
  const std::string out = module.output().substr(cycle_from);
  int frames = 0;
  double ideal_ms = 0;
  for (size_t at = 0; (at = out.find("BYPASS query", at)) != std::string::npos; ++at) {
    const size_t eol = out.find('\n', at);
    int n = 0;
    for (size_t k = at; k < eol; ++k) n += out.compare(k, 3, " 0x") == 0 ? 1 : 0;
    const int mask = n >= 8 ? 0xFF : (1 << n) - 1;
    ideal_ms += (5 + mask * 3 / 20) * 100.0;
    ++frames;
  }
  printf("scene broadcast from the bus to the module: %.1f ms\n", static_cast<double>(s1 - s0) / 1000.0);
  printf("whole query of %d lamps: %d frames, cycle %.1f s, pacing alone %.1f s (ratio %.2f)\n", lamps, frames,
         static_cast<double>(cycle_end - q0) / 1e6, ideal_ms / 1000.0,
         static_cast<double>(cycle_end - q0) / 1000.0 / std::max(1.0, ideal_ms));
  printf("scene broadcast to the last lamp's report of it on the bus: %.1f s (%zu of %d lamps reported on)\n",
         last_report < 0 ? -1.0 : static_cast<double>(last_report - s0) / 1e6, on.size(), lamps);
  module.stop();
  tavo_system(q + "/bin/systemctl stop mosquitto; rm -rf " + q);
  fflush(stdout);
  _exit(0);  // the bus and lighting threads run for ever
}
