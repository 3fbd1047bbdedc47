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

// A plain local-bus envelope (selector 2) of a host event
// {"plaintext":{"cols":[col],"dat":[dat]}}.
inline std::string plain_host_event(const char* col, const char* dat) {
  cJSON* body = cJSON_CreateObject();
  cJSON* plain = cJSON_AddObjectToObject(body, "plaintext");
  cJSON_AddItemToObject(plain, "cols", cJSON_CreateStringArray(&col, 1));
  cJSON_AddItemToObject(plain, "dat", cJSON_CreateStringArray(&dat, 1));
  char* pack = cJSON_PrintUnformatted(body);
  cJSON* env = cJSON_CreateObject();
  cJSON_AddStringToObject(env, "cid", "02a0b1c2d3e4");
  cJSON_AddNumberToObject(env, "i", 2);
  cJSON_AddStringToObject(env, "pack", pack);
  char* text = cJSON_PrintUnformatted(env);
  std::string out = text;
  cJSON_free(text);
  cJSON_free(pack);
  cJSON_Delete(env);
  cJSON_Delete(body);
  return out;
}

}  // namespace tavo_test
