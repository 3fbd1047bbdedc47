#pragma once
// Shared by the files of the event hub's event handlers.
#include <cjson/cJSON.h>

#include <cstring>

#include "common/tavo_log.h"

inline bool str_eq(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }
inline bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Opens the pairing window ("/key" "matching"): paired hosts switch Wi-Fi
// off; the Bluetooth link advertises; the 30-minute time-out (re)starts.
void tavo_uds_matching_window_open();

// The two arrays `a` and `b` of an event body, which pair up by position:
// their common length, or -1 with the warning `missing` (either is absent or
// not an array) or `unequal` (lengths differ).
inline int tavo_uds_array_pairs(const cJSON* body, const char* a, const char* b, const char* missing,
                                const char* unequal, const cJSON** out_a, const cJSON** out_b) {
  *out_a = cJSON_GetObjectItemCaseSensitive(body, a);
  *out_b = cJSON_GetObjectItemCaseSensitive(body, b);
  if (!cJSON_IsArray(*out_a) || !cJSON_IsArray(*out_b)) {
    TAVO_LOGW("%s\n", missing);
    return -1;
  }
  const int n = cJSON_GetArraySize(*out_a);
  if (n != cJSON_GetArraySize(*out_b)) {
    TAVO_LOGW("%s\n", unequal);
    return -1;
  }
  return n;
}
