// Schedules and predicted statuses: the checking pass over 999 devices with 5
// timers each (none due, and one timer of every device due), the process's
// CPU while the checking thread idles with them loaded, and a scene of 100
// lamps triggered against the board's real Redis: time from the trigger to
// the last predicted status arriving on the board's broker, and the CPU the
// process used while they waited their 3 s.
// Usage: bench_schedules [idle seconds] (default 10). Not a test.
#include <sys/resource.h>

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
#include "tavo_bus_client.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_netns.h"
#include "tavo_redis.h"
#include "tavo_timer_app.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Prints the reason to stderr and exits with status 1, so any setup step that fails ends the run
// before a figure is printed and skips the cleanup in main.
[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_schedules: %s\n", what);
  exit(1);
}

// Adds user and system time for the whole process, so a difference over an interval also counts
// background threads. For example, 1 s 250000 us of user time and 0 s 500000 us of system time
// give 1.75.
double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Appends n as four lowercase hex digits, so "a0b0c0d0" and 998 give "a0b0c0d003e6". The 20-byte
// buffer holds the 10-character lamp prefix plus four digits and the terminator.
std::string mac_of(const char* prefix, int n) {
  char mac[20];
  snprintf(mac, sizeof mac, "%s%04x", prefix, n);
  return mac;
}

void timer_pass(int idle_seconds) {
  constexpr int kDevices = 999;
  constexpr int kTimers = 5;
  const time_t now = tavo_clock_now();
  // Shifting by the fixed offset and reading the result with gmtime_r gives the local hour and
  // minute without depending on the process time zone.
  const time_t local = now + TAVO_TIMER_APP_UTC_OFFSET_S;
  struct tm t;
  gmtime_r(&local, &t);
  for (int d = 0; d < kDevices; ++d) {
    const std::string mac = mac_of("a0b0c0d0", d);
    for (int k = 0; k < kTimers; ++k) {
      // The first timer of each device falls due this minute; the rest later.
      const int hour = k == 0 ? t.tm_hour : (t.tm_hour + 1 + k) % 24;
      // For k from 1 to 4 the hour is the current hour plus 2 to 5, modulo 24. With tm_hour 22
      // that gives 0, 1, 2 and 3, so only timer 0 shares the current hour.
      timer_node_s* node = timer_node_create(k, EVERYDAY, hour, t.tm_min, 1, R"({"opt":["Pow"],"p":[1]})");
      if (timer_node_Add(&timer_app_list, node, mac.c_str(), 0, kTimers) != 0) fail("timer not added");
    }
  }
  constexpr int kPasses = 200;
  auto t0 = clock_type::now();
  // Half a day later the hour is the current hour plus 12. That matches neither the current hour
  // nor the hours plus 2 to 5.
  for (int i = 0; i < kPasses; ++i) timer_node_refresh(now + 86400 / 2);  // nothing due
  const double idle_pass_ms = ms_since(t0) / kPasses;
  t0 = clock_type::now();
  // Measured as a single pass, and its return value is printed as the count that ran.
  const int ran = timer_node_refresh(now);
  const double due_pass_ms = ms_since(t0);
  printf("checking pass, %d devices x %d timers: %.3f ms with none due; %.1f ms with %d due "
         "(commands to unregistered devices, refused at the register)\n",
         kDevices, kTimers, idle_pass_ms, due_pass_ms, ran);

  // The CPU window covers the start call as well as the sleep. The percentage is CPU over wall
  // time, so 0.05 s over 10 s prints 0.500 %.
  const double cpu0 = cpu_seconds();
  server_timer_app();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = cpu_seconds() - cpu0;
  printf("checking thread idle with them loaded: %.3f CPU s over %d s (%.3f %%; a pass every %d s)\n", cpu,
         idle_seconds, 100.0 * cpu / idle_seconds, TAVO_TIMER_APP_CHECK_S);
}

// Starts the board's Redis with a password and registers 100 lamps. It then stores one scene
// holding a command per lamp, triggers the scene and counts messages under /fakeStatus/ until all
// 100 have arrived.
void scene_predictions(const std::string& root) {
  constexpr int kLamps = 100;
  const std::string q = tavo_shell_quote(root);
  if (tavo_system(q + "/bin/systemctl start redis") != 0) fail("redis did not start");
  const char* psw = "BenchRedisPsw-01";
  // The password is set on the running server and copied into tavo_dev_info for the code under
  // test. Later redis-cli calls pass it through REDISCLI_AUTH.
  tavo_system("redis-cli -h 127.0.0.1 CONFIG SET requirepass " + std::string(psw) + " >/dev/null");
  tavo_text_copy(tavo_dev_info.redisPsw, psw);
  std::string items;
  for (int k = 0; k < kLamps; ++k) {
    const std::string mac = mac_of("d0c1b2a3f4", k);
    tavo_subdev_list_t rec{};
    tavo_text_copy(rec.mac, mac.c_str());
    tavo_text_copy(rec.mid, static_cast<const char*>("70701"));
    rec.dev_type = DEV_TYPE_FASTCON;
    rec.macId = -1;
    rec.dev_socket.fd = -1;
    if (product_add_subdev_to_host(&rec) == nullptr) fail("lamp not registered");
    if (k > 0) items += ",";
    // Each item turns its lamp on at a brightness equal to its index, so lamp 7 gets "p":[1,7].
    items += R"({"CmdPlaintext":{"sub":")" + mac + R"(","opt":["Pow","Bri"],"p":[1,)" + std::to_string(k) + "]}}";
  }
  const std::string scene = R"({"sub_scenes":[{"FakeId":70001,"SceneItems":[)" + items + "]}]}";
  // The scene is written as a redis-cli command file under the key scene:bench. Its FakeId 70001
  // is the id the trigger names below.
  std::ofstream(root + "/sim/scene.txt") << "SET scene:bench " << tavo_shell_quote(scene) << "\n";
  if (tavo_system("REDISCLI_AUTH=" + std::string(psw) + " redis-cli -h 127.0.0.1 < " + q + "/sim/scene.txt >/dev/null") != 0)
    fail("scene not stored");

  tavo_bus::Login login;
  if (!tavo_bus::login_load(&login)) fail("no parameter file");
  tavo_bus::Client sub(login, "bench_fake");
  // Subscribing before the publisher threads start means no early status is lost.
  if (!sub.connect() || !sub.subscribe({"/fakeStatus/#"})) fail("broker login");
  local_mqtt_service();
  false_status_push_thread();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the publishers connect

  cjson_ptr trigger = tavo_json_parse(R"({"subSceneID":70001})");
  const double cpu0 = cpu_seconds();
  const auto t0 = clock_type::now();
  if (scene_touch_status_push_handle(trigger.get()) != 0) fail("scene lookup failed");
  // Covers only the handler call; the statuses arrive later through the publishers.
  const double lookup_ms = ms_since(t0);
  int got = 0;
  while (got < kLamps) {
    tavo_bus::Message m;
    // Each message counts toward the total whatever its topic or payload, and a single missing one
    // ends the run.
    if (!sub.next(&m, 20000)) fail("predicted statuses missing");
    ++got;
  }
  const double last_ms = ms_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  printf("scene of %d lamps: lookup %.1f ms, last predicted status on the bus %.0f ms after the trigger "
         "(due at 3000 ms); process CPU from trigger to last %.3f s\n",
         kLamps, lookup_ms, last_ms, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? atoi(argv[1]) : 10;
  // Entering the namespace comes first, so the loopback, broker and Redis set up below all live
  // inside it.
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  tavo_log_level_set(TAVO_LOG_NONE);
  set_LOGLEVEL(0);
  tavo_system("ip link set lo up");
  const std::string root = bench_board_make("schedules");
  // An empty root means the board's broker could not be brought up.
  if (root.empty()) fail("broker did not start");
  tavo_board_init();
  tavo_text_copy(tavo_dev_info.home_mac_str, static_cast<const char*>("0a0b0c0d0e0f4141"));
  tavo_text_copy(tavo_dev_info.home_key, static_cast<const char*>("BenchHomeKey0001"));

  timer_pass(idle_seconds);
  scene_predictions(root);

  // Cleanup runs only on the success path, because fail exits directly.
  tavo_system(tavo_shell_quote(root) + "/bin/systemctl stop redis");
  tavo_system(tavo_shell_quote(root) + "/bin/systemctl stop mosquitto");
  tavo_system("rm -rf " + tavo_shell_quote(root));
  return 0;
}
