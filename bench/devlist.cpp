// Register look-up cost by MAC with the register full (999 devices): the
// first, middle and last entries, a fastcon entry named by its 12-character
// short form, and a MAC that is not there. Every packet and bus event starts
// with such a look-up, so this is the register's hot path.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/tavo_log.h"
#include "tavo_devlist.h"

namespace {

void make_mac(char* out, std::size_t size, int i, bool fastcon) {
  snprintf(out, size, fastcon ? "AABBCC%06X01" : "AABBCC%06X", i);
}

double ns_per_lookup(const char* mac, int rounds, std::uintptr_t& sink) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) sink += reinterpret_cast<std::uintptr_t>(product_get_subdev_form_host(mac));
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

}  // namespace

int main() {
  // The miss case logs a warning per call; measure the scan, not the console.
  tavo_log_level_set(TAVO_LOG_ERROR);
  product_host_list_reset();
  const int devices = TAVO_SUBDEV_MAX_COUNT;
  for (int i = 0; i < devices; i++) {
    tavo_subdev_list_t r{};
    const bool fastcon = i == devices - 1;
    make_mac(r.mac, sizeof r.mac, i, fastcon);
    strcpy(r.mid, "70205");
    r.dev_type = fastcon ? DEV_TYPE_FASTCON : DEV_TYPE_UDP;
    if (product_add_subdev_to_host(&r) == nullptr) {
      fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }
  }
  char first[17], middle[17], last_short[17], missing[17];
  make_mac(first, sizeof first, 0, false);
  make_mac(middle, sizeof middle, devices / 2, false);
  make_mac(last_short, sizeof last_short, devices - 1, false);  // 12-character form of the fastcon entry
  snprintf(missing, sizeof missing, "FFFFFFFFFFFF");

  struct {
    const char* label;
    const char* mac;
  } cases[] = {{"first", first}, {"middle", middle}, {"last (short form)", last_short}, {"missing", missing}};
  const int rounds = 20000;
  std::uintptr_t sink = 0;
  printf("register look-up by MAC, %u devices, %d rounds each\n", product_get_host_subdev_count(), rounds);
  for (const auto& c : cases) {
    ns_per_lookup(c.mac, rounds / 10, sink);  // warm-up
    printf("  %-18s %10.1f ns per look-up\n", c.label, ns_per_lookup(c.mac, rounds, sink));
  }
  product_host_list_reset();
  return sink == 1 ? 2 : 0;
}
