// The model configuration file as a plug-in package may bring it: loaded from
// the board, then every model in it looked up the ways the register does.
// Checks that a class is always a single class (0..14), that a class number
// is the file's whole number or 0, and that the class adapter and the RS-485
// announcement agree with the plain look-up.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_mid_config.h"

namespace {
std::string g_root;
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  char root[] = "/tmp/fuzz_mid_config.XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  setenv("TAVO_ROOT", root, 1);
  g_root = root;
  atexit([] { std::filesystem::remove_all(g_root); });
  std::string dir = root;
  for (const char* part : {"/data", "/domuso", "/data"}) {
    dir += part;
    mkdir(dir.c_str(), 0700);
  }
  g_file = dir + "/mid_config.json";
  product_host_list_reset();
  product_host_linkinglist_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_file.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  tavo_mid_config_reset();
  if (tavo_mid_config_update() != 0) {
    if (get_mid_config_json() != nullptr) __builtin_trap();  // a bad file installs nothing
    return 0;
  }
  const cJSON* doc = get_mid_config_json();
  const cJSON* model = nullptr;
  cJSON_ArrayForEach(model, doc) {
    const char* mid = model->string;
    // An empty model id names no model: every look-up refuses it.
    if (mid == nullptr || mid[0] == '\0') continue;
    const dev_type_t type = product_get_subdev_type_by_config(mid);
    if (type < DEV_TYPE_NONE || type >= DEV_TYPE_MAX) __builtin_trap();

    // With a model named twice, look-ups find its first object.
    const cJSON* first = cJSON_GetObjectItemCaseSensitive(doc, mid);
    const cJSON* cls = cJSON_GetObjectItemCaseSensitive(first, "class_value");
    const double d = cJSON_IsNumber(cls) ? cls->valuedouble : 0;
    const bool whole = d >= INT32_MIN && d <= INT32_MAX && std::trunc(d) == d;
    if (get_dev_class_type_by_mid(mid) != (whole ? static_cast<int>(d) : 0)) __builtin_trap();

    // Models whose id fits the entry's field: the adapter takes the same class.
    if (strlen(mid) >= sizeof(tavo_subdev_list_t::mid) || mid[0] == '\0') continue;
    tavo_subdev_list_t entry{};
    strcpy(entry.mac, "F0220000000001");
    tavo_text_copy(entry.mid, mid);
    entry.dev_type = DEV_TYPE_WIFI;
    const int rc = product_subdev_type_adapter(&entry);
    if (type != DEV_TYPE_NONE && (rc != 0 || entry.dev_type != type)) __builtin_trap();
    if (rc != 0 && entry.dev_type != DEV_TYPE_WIFI) __builtin_trap();

    if (strlen(mid) < sizeof(tavo_subdev_info_t::mid) && product_linkinglist_485dev_add("F02200000001", mid) >= 0) {
      const tavo_subdev_info_t* r = product_linkinglist_dev_get("F02200000001", DEV_TYPE_NONE, 1);
      if (r == nullptr) __builtin_trap();
      const dev_type_t want = type == DEV_TYPE_NONE ? DEV_TYPE_485 : type;
      if (r->dev_type != want) __builtin_trap();
      tavo_linkinglist_dev_remove("F02200000001", want);
    }
  }
  return 0;
}
