// tavo_key: presses the simulated board's configuration key and shows its
// system LED.
//   tavo_key ROOT press [N]       N presses (default 1), 100 ms each
//   tavo_key ROOT hold SECONDS    one press held that long
//   tavo_key ROOT watch [SECONDS] a line per LED change (default: until ^C)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "tavo_key_sim.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tavo_key ROOT press [N]\n"
          "       tavo_key ROOT hold SECONDS\n"
          "       tavo_key ROOT watch [SECONDS]\n");
  return 2;
}

void print_change(const key_sim::led_change& change, const key_sim::led_pattern& pattern) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  printf("%02d:%02d:%02d.%03ld  led %s  %s\n", local.tm_hour, local.tm_min, local.tm_sec, tv.tv_usec / 1000,
         change.level != 0 ? "on " : "off", pattern.text().c_str());
  fflush(stdout);
}

int failed(const char* what) {
  if (errno == ENXIO) fprintf(stderr, "tavo_key: %s: no daemon is reading the key\n", what);
  else fprintf(stderr, "tavo_key: %s: %s\n", what, strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string root = argv[1];
  const std::string cmd = argv[2];
  using std::chrono::milliseconds;
  if (cmd == "press") {
    const int n = argc > 3 ? atoi(argv[3]) : 1;
    if (n < 1) return usage();
    return key_sim::press(root, n) == 0 ? 0 : failed("press");
  }
  if (cmd == "hold") {
    if (argc < 4) return usage();
    const double s = atof(argv[3]);
    if (s <= 0) return usage();
    return key_sim::hold(root, milliseconds(static_cast<long>(s * 1000))) == 0 ? 0 : failed("hold");
  }
  if (cmd == "watch") {
    const double s = argc > 3 ? atof(argv[3]) : 1e9;
    if (key_sim::led_level(root) < 0) {
      fprintf(stderr, "tavo_key: no LED file under %s\n", root.c_str());
      return 1;
    }
    key_sim::watch(root, milliseconds(static_cast<long long>(s * 1000)), print_change);
    return 0;
  }
  return usage();
}
