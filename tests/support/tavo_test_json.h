#pragma once
// Reading the JSON the host sent, for assertions: a missing or mistyped
// member reads as a value no answer carries, so a comparison names it.
#include <cjson/cJSON.h>

#include <string>

#include "common/tavo_json.h"

namespace tavo_test {

inline double num(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(item) ? item->valuedouble : -9999;
}

inline std::string str(const cJSON* obj, const char* key) {
  const char* s = tavo_json_str(obj, key);
  return s != nullptr ? s : "<none>";
}

inline std::string print(const cJSON* item) { return item != nullptr ? tavo_json_print(item) : "<none>"; }

}  // namespace tavo_test
