#pragma once
// Bridge to the per-model converter plug-ins "lib<mid>.so" in
// "/data/domuso/data/lib/". Each call loads the library, calls its entry point
// of the same name with (input text, output buffer) and unloads it again, so a
// library replaced by the plug-in updater is used from the next call on.
//
// Result: the converter's output length (0 or more) or its negative result;
// -1 when the library or the entry point cannot be found; -2 for a missing
// argument or a model id that is not a plain file name part.
// The converter is not told the size of its output buffer: every caller gives
// it TAVO_CONVERTER_OUT_SIZE bytes or more (converter_abi/tavo_converter_abi.h).
#include "converter_abi/tavo_converter_abi.h"

#define TAVO_PLUGIN_LIB_DIR "/data/domuso/data/lib/"

int json_to_hex(const char* mid, const char* in, char* out);
int hex_to_json(const char* mid, const char* in, char* out);
int json_to_rawjson(const char* mid, const char* in, char* out);
int rawjson_to_json(const char* mid, const char* in, char* out);
