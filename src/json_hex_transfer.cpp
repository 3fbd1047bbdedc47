/*
 * Runs a model's converter. Each of the four public calls builds the path lib<mid>.so under the
 * plugin directory, loads that library, looks up the entry point with the same name and hands in
 * and out straight to it. Nothing is cached: the library is opened and closed on every call.
 */
#include "json_hex_transfer.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

struct dl_closer {
  void operator()(void* handle) const { dlclose(handle); }
};

// The model id becomes part of a file name: "/" or ".." would load a library
// from anywhere on the board.
bool mid_is_safe(const char* mid) {
  return mid[0] != '\0' && strchr(mid, '/') == nullptr && strstr(mid, "..") == nullptr;
}

int convert(const char* symbol, const char* mid, const char* in, char* out) {
  TAVO_CHECK_ARG(mid != nullptr && in != nullptr && out != nullptr);
  TAVO_CHECK_ARG(mid_is_safe(mid));
  char path[512];
  int n = snprintf(path, sizeof path, "%slib%s.so", tavo_path(TAVO_PLUGIN_LIB_DIR).c_str(), mid);
  // snprintf returns the length it wanted, so an n of 512 or more means the path was cut; it is
  // refused rather than loaded.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    TAVO_LOGW("so path of mid %s is too long\n", mid);
    return -1;
  }
  // RTLD_LOCAL: models export the same entry point names and must not see
  // each other's.
  std::unique_ptr<void, dl_closer> lib(dlopen(path, RTLD_NOW | RTLD_LOCAL));
  if (!lib) {
    const char* err = dlerror();
    TAVO_LOGW("dlopen %s fail:%s\n", path, err != nullptr ? err : "");
    return -1;
  }
  // Clears any earlier error, so the message logged below belongs to this dlsym.
  dlerror();
  auto fn = reinterpret_cast<tavo_converter_fn>(dlsym(lib.get(), symbol));
  if (fn == nullptr) {
    const char* err = dlerror();
    TAVO_LOGW("dlsym %s in %s fail:%s\n", symbol, path, err != nullptr ? err : "");
    return -1;
  }
  // The library stays loaded while fn runs, and lib closes it on return, as it does on the early
  // returns above.
  return fn(in, out);
}

}  // namespace

int json_to_hex(const char* mid, const char* in, char* out) { return convert(TAVO_CONVERTER_JSON_TO_HEX, mid, in, out); }

int hex_to_json(const char* mid, const char* in, char* out) { return convert(TAVO_CONVERTER_HEX_TO_JSON, mid, in, out); }

int json_to_rawjson(const char* mid, const char* in, char* out) { return convert(TAVO_CONVERTER_JSON_TO_RAWJSON, mid, in, out); }

int rawjson_to_json(const char* mid, const char* in, char* out) { return convert(TAVO_CONVERTER_RAWJSON_TO_JSON, mid, in, out); }
