#pragma once
// The one set of cJSON helpers: an owning pointer and a few typed reads.
#include <cjson/cJSON.h>
#include <cmath>
#include <memory>
#include <string>

struct tavo_cjson_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using cjson_ptr = std::unique_ptr<cJSON, tavo_cjson_deleter>;

struct tavo_cjson_text_deleter {
  void operator()(char* p) const { cJSON_free(p); }
};
using cjson_text_ptr = std::unique_ptr<char, tavo_cjson_text_deleter>;

inline cjson_ptr tavo_json_parse(const char* text) { return cjson_ptr(text ? cJSON_Parse(text) : nullptr); }

// Unformatted text of a tree ("" for null), as everything put on a bus is.
inline std::string tavo_json_print(const cJSON* item) {
  if (item == nullptr) return {};
  cjson_text_ptr text(cJSON_PrintUnformatted(item));
  return text ? std::string(text.get()) : std::string();
}

// The string value of a member, or null when missing or not a string.
inline const char* tavo_json_str(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A number member that is whole and within [lo, hi] (NaN, infinities and
// fractions are not). Numbers from outside are checked with this before they
// are converted: converting a double outside the target's range is undefined.
inline bool tavo_json_whole(const cJSON* item, double lo, double hi, long long* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double d = item->valuedouble;
  if (!(d >= lo && d <= hi) || std::trunc(d) != d) return false;
  *out = static_cast<long long>(d);
  return true;
}
// The same for the member `key` of `obj`.
inline bool tavo_json_member_whole(const cJSON* obj, const char* key, double lo, double hi, long long* out) {
  return tavo_json_whole(cJSON_GetObjectItemCaseSensitive(obj, key), lo, hi, out);
}
