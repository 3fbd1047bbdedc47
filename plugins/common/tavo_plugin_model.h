#pragma once
// Shared body of the sample converter libraries: a model is a table of
// attributes, and the four entry points translate between the model's byte
// frames (carried as Base64) and JSON. The formats are described in
// plugins/README.md.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "tavo_converter_abi.h"

#define TAVO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

struct plugin_attr {
  uint8_t id;         // attribute id in a frame
  const char* name;   // name in "opt" and in raw JSON
  uint8_t width;      // value bytes in a frame: 1, 2 or 4, big-endian
  bool is_signed;     // two's complement value
  int scale;          // JSON value = frame value / scale (1 or 10)
  bool writable;      // may appear in a command
};

struct plugin_model {
  const plugin_attr* attrs;
  std::size_t count;
};

template <std::size_t N>
constexpr plugin_model plugin_model_of(const plugin_attr (&attrs)[N]) {
  return {attrs, N};
}

// Status frame in {"base64Param","originLength"} -> {"opt","p","t":"dat"}.
int plugin_hex_to_json(const plugin_model& model, const char* in, char* out);
// {"requestParam","binParam","ver"} -> {"t":"binCmd","binCmd"[,"reqId"]}.
int plugin_json_to_hex(const plugin_model& model, const char* in, char* out);
// {"opt","p"} -> {name: value, ...}.
int plugin_json_to_rawjson(const plugin_model& model, const char* in, char* out);
// {name: value, ...} -> {"opt","p","t":"dat"}.
int plugin_rawjson_to_json(const plugin_model& model, const char* in, char* out);

constexpr bool plugin_entry_name_known(std::string_view name) {
  return name == TAVO_CONVERTER_JSON_TO_HEX || name == TAVO_CONVERTER_HEX_TO_JSON ||
         name == TAVO_CONVERTER_JSON_TO_RAWJSON || name == TAVO_CONVERTER_RAWJSON_TO_JSON;
}

// Exports the entry point `name` of the model: hex_to_json, json_to_hex,
// json_to_rawjson or rawjson_to_json. The build fails when the name or the
// type is not the host's.
#define TAVO_PLUGIN_ENTRY(name, model)                                                               \
  TAVO_PLUGIN_EXPORT int name(const char* in, char* out) { return plugin_##name(model, in, out); } \
  static_assert(plugin_entry_name_known(#name), #name " is not a converter entry point");          \
  static_assert(std::is_same_v<decltype(&name), tavo_converter_fn>, #name " has not the converter type");
