// The plug-in update announcements as the cloud sends them on the update
// topics: a module's number list or a numbered version announcement. The
// first byte picks the kind and whether the rest is sealed with the default
// key (so the parsers behind the cipher see it). Downloads fail at once: the
// only proxy is a closed port. Checks that only plain module ids ever reach
// the subscription list, and that nothing is written outside the board's
// data folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_log.h"
#include "tavo_info.h"
#include "tavo_so.h"

namespace {
std::string g_root;
constexpr const char* kKey = "0123456789abcdef";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  char root[] = "/tmp/fuzz_so_announcement.XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  g_root = root;
  setenv("TAVO_ROOT", root, 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  atexit([] { std::filesystem::remove_all(g_root); });
  std::filesystem::create_directories(g_root + "/data/domuso/data/lib");
  snprintf(tavo_dev_info.default_key, sizeof tavo_dev_info.default_key, "%s", kKey);
  snprintf(tavo_dev_info.mid_str, sizeof tavo_dev_info.mid_str, "%s", "70503");
  tavo_so_config_load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.substr(0, strnlen(text.c_str(), text.size()));
  if (data[0] & 1) {
    std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()));
    memcpy(buf.data(), text.c_str(), text.size() + 1);
    int n = 0;
    if (tavo_aes_encrypt(kKey, buf.data(), &n) != 0) return 0;
    text.assign(buf.data(), static_cast<std::size_t>(n));
  }
  if (data[0] & 2) so_number_list_handle("firmware/70504_480917203366/number", text.c_str());
  else so_version_info_handle("firmware/70504_480917203366/3", text.c_str());

  for (so_mqtt_sub_list_t* n = so_mqtt_sub_list.load(); n != nullptr; n = n->next) {
    if (!so_mid_valid(n->mid)) __builtin_trap();
  }
  char topics[64][64];
  while (so_mqtt_sub_topics_take(topics, 64) > 0) {
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_root)) {
    const std::string p = e.path().string();
    if (p.rfind(g_root + "/data/domuso/data", 0) != 0 && p != g_root + "/data" && p != g_root + "/data/domuso") {
      __builtin_trap();
    }
  }
  return 0;
}
