// The app file channel's announcements and joined texts from a LAN peer: the
// "SoUpdate" and "sceneSinglepushLen" announcements and the "configStatus"
// texts. Checks that an accepted archive is the one name within its bound,
// that configuration files are written only as "configStatus_<id>" in the
// data folder, and that nothing else on the board changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/tavo_log.h"
#include "tavo_cloud_file.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  char root[] = "/tmp/fuzz_file_channel.XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  g_root = root;
  setenv("TAVO_ROOT", root, 1);
  atexit([] { std::filesystem::remove_all(g_root); });
  std::filesystem::create_directories(g_root + "/data/domuso/data");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, strnlen(text.c_str(), text.size()));
  std::string name, id;
  long bytes = 0;
  bool accepted = false;
  if (is_soupdate_packet_and_handle(text.c_str(), &name, &bytes, &accepted) && accepted) {
    if (name != TAVO_FILE_SO_NAME || bytes < 1 || bytes > static_cast<long>(TAVO_FILE_ARCHIVE_MAX)) __builtin_trap();
  }
  is_scene_plush_json(text.c_str(), &bytes, &id);
  file_channel_text_handle(text.c_str());
  const std::string data_dir = g_root + "/data/domuso/data";
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_root)) {
    const std::string p = e.path().string();
    if (p == g_root + "/data" || p == g_root + "/data/domuso" || p == data_dir) continue;
    const std::string leaf = e.path().filename().string();
    if (e.path().parent_path().string() != data_dir || leaf.rfind("configStatus_", 0) != 0) __builtin_trap();
    if (!file_channel_order_id_valid(leaf.c_str() + strlen("configStatus_"))) __builtin_trap();
  }
  return 0;
}
