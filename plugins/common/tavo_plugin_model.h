#pragma once
// Shared body of the sample converter libraries: a model is a table of
// attributes, and the four entry points translate between the model's byte
// frames (carried as Base64) and JSON. The formats are described in
// plugins/README.md.
#include <cstddef>
#include <cstdint>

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

// Exports the entry point `name` of the model: hex_to_json, json_to_hex,
// json_to_rawjson or rawjson_to_json.
#define TAVO_PLUGIN_ENTRY(name, model) \
  TAVO_PLUGIN_EXPORT int name(const char* in, char* out) { return plugin_##name(model, in, out); }
