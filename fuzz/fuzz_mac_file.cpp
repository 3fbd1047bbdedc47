// The MAC file as the start reads it: any content. The host id parser takes
// exactly 16 characters, 12 hex digits then 4 decimal digits, and copies them
// whole; the record takes the file's id only when the parser does.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tavo_flash.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"

namespace {
std::string g_root;
std::string g_mac_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  char tmpl[] = "/tmp/fuzz_mac_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_root = tmpl;
  const std::string& root = g_root;
  atexit([] { tavo_run({"rm", "-rf", g_root}); });
  setenv("TAVO_ROOT", root.c_str(), 1);
  tavo_board_init();
  for (const char* d : {"/data", "/data/domuso", "/data/domuso/data"}) mkdir((root + d).c_str(), 0755);
  g_mac_file = root + TAVO_DATA_DIR TAVO_MAC_FILE_NAME;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char id[TAVO_HOST_MAC_STR_LEN + 1];
  memset(id, 0, sizeof id);
  const int rc = tavo_host_id_parse(text, id, sizeof id);
  if (rc == 0) {
    if (text.size() != TAVO_HOST_MAC_STR_LEN || text != id) __builtin_trap();
    for (int i = 0; i < TAVO_HOST_MAC_STR_LEN; ++i) {
      const int c = static_cast<unsigned char>(id[i]);
      if (i < 12 ? !isxdigit(c) : !isdigit(c)) __builtin_trap();
    }
  }
  char small[TAVO_HOST_MAC_STR_LEN];
  if (tavo_host_id_parse(text, small, sizeof small) == 0) __builtin_trap();  // no room for the terminator

  FILE* f = fopen(g_mac_file.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  tavo_dev_info = {};
  const int read = product_set_host_mac();
  if (size <= 64 && read != rc) __builtin_trap();
  if (read == 0 && strlen(product_get_host_mac_str()) != TAVO_HOST_MAC_STR_LEN) __builtin_trap();
  if (read != 0 && product_get_host_mac_str()[0] != '\0') __builtin_trap();
  return 0;
}
