/* The contract between the host and a model's converter library
 * "lib<mid>.so": the entry points it exports, their type and the output
 * buffer they may fill. Plain C, so a converter can be written in C or C++
 * and needs nothing else of the host. */
#ifndef TAVO_CONVERTER_ABI_H
#define TAVO_CONVERTER_ABI_H

/* Names of the four entry points, looked up with dlsym. */
#define TAVO_CONVERTER_JSON_TO_HEX "json_to_hex"
#define TAVO_CONVERTER_HEX_TO_JSON "hex_to_json"
#define TAVO_CONVERTER_JSON_TO_RAWJSON "json_to_rawjson"
#define TAVO_CONVERTER_RAWJSON_TO_JSON "rawjson_to_json"

/* Bytes the host gives every entry point for its output, terminator
 * included: a device's status buffer, the largest output any caller keeps.
 * The size is not passed in; a converter never writes more than this. */
#define TAVO_CONVERTER_OUT_SIZE 5120

#ifdef __cplusplus
extern "C" {
#endif

/* Translates the NUL-terminated `in` into `out`. Returns the output length
 * (0 or more) or a negative value on failure. */
typedef int (*tavo_converter_fn)(const char* in, char* out);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_CONVERTER_ABI_H */
