// Model 00000: a diagnostic converter. Every entry point answers with its
// input unchanged, so a developer (or a test) sees exactly the text the host
// hands to a model's library.
#include <cstring>

#include "common/tavo_plugin_model.h"
#include "tavo_converter_abi.h"

namespace {

int echo(const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  std::size_t len = strlen(in);
  if (len >= TAVO_CONVERTER_OUT_SIZE) return -1;
  memcpy(out, in, len + 1);
  return static_cast<int>(len);
}

}  // namespace

TAVO_PLUGIN_EXPORT int hex_to_json(const char* in, char* out) { return echo(in, out); }
TAVO_PLUGIN_EXPORT int json_to_hex(const char* in, char* out) { return echo(in, out); }
TAVO_PLUGIN_EXPORT int json_to_rawjson(const char* in, char* out) { return echo(in, out); }
TAVO_PLUGIN_EXPORT int rawjson_to_json(const char* in, char* out) { return echo(in, out); }
