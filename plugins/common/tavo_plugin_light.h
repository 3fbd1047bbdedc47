#pragma once
// Shared body of the lighting converter libraries (mesh devices behind the
// lighting module). Their texts differ from the other samples' (see
// plugins/README.md, "Lighting models"):
//   hex_to_json  {"t":"bin","mac","atcmd":"AT+MDATA","bin":<record as hex>}
//                -> {"opt":[names],"p":[values],"t":"dat"}
//   json_to_hex  a command {"t":"cmd","opt","p"[,"fasceneid"][,"reqId"]}
//                -> {"atcmd":"AT+CTRL"|"AT+SCENE","bin":<n, then n-1 command bytes>[,"fasceneid"][,"reqId"]};
//                a key or room form (its "atcmd" "AT_SCENE" or "AT_CTRL")
//                -> the same members without "mac" and "atcmd".
#include "tavo_converter_abi.h"

#define TAVO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

enum class light_kind {
  lamp,     // state byte: 00 off, 80 on, 01-7F a level; then r g b warm cold
  curtain,  // its position in percent
  gangs,    // one bit per gang that is on
  panel,    // scene keys only; its state byte as reported
};

int light_hex_to_json(light_kind kind, int gangs, const char* in, char* out);
int light_json_to_hex(light_kind kind, int gangs, const char* in, char* out);

#define TAVO_LIGHT_PLUGIN(kind, gangs)                                                                        \
  TAVO_PLUGIN_EXPORT int hex_to_json(const char* in, char* out) { return light_hex_to_json(kind, gangs, in, out); } \
  TAVO_PLUGIN_EXPORT int json_to_hex(const char* in, char* out) { return light_json_to_hex(kind, gangs, in, out); }
