// tavo_device: runs simulated sub-devices beside the host until stopped.
//
//   tavo_device [--central] [--ip ADDR] [--mac MAC] [--mid MID] [--key KEY]
//               [--host ADDR] [--hb MS] [--status MS] [--answer normal|late|lost|code]
//
// It binds, then sends heart-beats and status reports at the periods given,
// obeys the host's commands and prints one line per command received.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/tavo_log.h"
#include "tavo_sim_device.h"

namespace {

// Printed to stderr, with exit status 2, when an option is unknown, lacks its value or has a bad
// --answer mode, and when the key or period check after parsing fails.
const char kUsage[] =
    "usage: tavo_device [options]\n"
    "  --central          a central controller on a TCP link to port 1813 (default: a UDP smart plug)\n"
    "  --ip ADDR          own address (default 127.0.0.2; a UDP device listens on its port 5001)\n"
    "  --host ADDR        the host (default 127.0.0.1)\n"
    "  --mac MAC          device MAC (default a0b0c0d0e002)\n"
    "  --mid MID          model id (default 70205)\n"
    "  --key KEY          its 16-character private key\n"
    "  --hb MS            heart-beat period (default 30000; 0: none)\n"
    "  --status MS        status report period (default 60000; 0: on change only)\n"
    "  --answer MODE      normal, late (3 s), lost or code (default normal)\n";

// Set only by the SIGINT/SIGTERM handler and polled by the main loop every 200 ms, so a stop takes
// effect on the next pass.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_sim::DeviceConfig cfg;
  cfg.hb_period_ms = 30000;
  cfg.status_period_ms = 60000;
  tavo_sim::Answer answer = tavo_sim::Answer::normal;
  // Options are applied in order and a later one overrides an earlier one; --central also sets the
  // model id to 60101, so "--mid 1 --central" ends with 60101 while "--central --mid 1" keeps 1.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Takes the next argument as the current option's value and moves i past it; when none is left
    // it prints the usage and exits with 2 from inside the loop.
    auto need = [&]() -> std::string {
      if (v == nullptr) {
        fputs(kUsage, stderr);
        exit(2);
      }
      ++i;
      return v;
    };
    if (a == "--central") {
      cfg.central = true;
      cfg.mid = "60101";
    } else if (a == "--ip") cfg.ip = need();
    else if (a == "--host") cfg.host = need();
    else if (a == "--mac") cfg.mac = need();
    else if (a == "--mid") cfg.mid = need();
    else if (a == "--key") cfg.key = need();
    else if (a == "--hb") cfg.hb_period_ms = atoi(need().c_str());
    else if (a == "--status") cfg.status_period_ms = atoi(need().c_str());
    else if (a == "--answer") {
      std::string m = need();
      if (m == "normal") answer = tavo_sim::Answer::normal;
      else if (m == "late") answer = tavo_sim::Answer::late;
      else if (m == "lost") answer = tavo_sim::Answer::lost;
      else if (m == "code") answer = tavo_sim::Answer::code;
      else {
        fputs(kUsage, stderr);
        return 2;
      }
    } else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  // The key must be exactly 16 characters; a 15-character key ends here with the usage and status
  // 2.
  if (cfg.key.size() != 16 || cfg.hb_period_ms < 0 || cfg.status_period_ms < 0) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The handlers only set g_stop, so a signal that arrives during the bind wait takes effect once
  // bind returns and the loop begins.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  tavo_sim::Device dev(cfg);
  dev.set_answer(answer);
  if (dev.start() != 0) {
    fprintf(stderr, "tavo_device: cannot open %s\n", cfg.central ? "the link to port 1813" : "port 5001");
    return 2;
  }
  // The result of bind only chooses the printed word; the program carries on either way.
  printf("%s %s on %s: %s\n", cfg.central ? "central controller" : "UDP device", cfg.mac.c_str(), cfg.ip.c_str(),
         dev.bind(10000) ? "bound" : "not bound (still trying on scans)");
  // Only the UDP device sends a first status report here; the central controller does not.
  if (!cfg.central) dev.report_status(3000);
  // Number of commands already printed; the list returned by commands() is treated as cumulative,
  // and only entries from this index on are printed on each pass.
  std::size_t shown = 0;
  while (!g_stop) {
    std::vector<std::string> cmds = dev.commands();
    for (; shown < cmds.size(); ++shown) printf("command: %s\n", cmds[shown].c_str());
    // Flushed each pass so that the lines show up at once when stdout is a pipe or a file.
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  dev.stop();
  return 0;
}
