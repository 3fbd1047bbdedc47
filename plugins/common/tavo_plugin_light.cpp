// The lighting converters' shared body (see tavo_plugin_light.h).
#include "common/tavo_plugin_light.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A normalised record: "AT+MDATA" addr 00 type state, then model data.
constexpr std::size_t kType = 10;
// Byte 10 is the type, 11 the state and model data starts at 12, so a record needs at least twelve
// bytes to be read.
constexpr std::size_t kState = 11;
constexpr std::size_t kData = 12;
// The kelvin span the cold byte covers: 2700 maps to 0 and 5000 to 255.
constexpr int kWarmest = 2700;
constexpr int kColdest = 5000;

// Deletes j in every case, so the caller must not touch it afterwards; copies the text with its
// terminator into out only when both fit TAVO_CONVERTER_OUT_SIZE, and returns the length or -1.
int emit(cJSON* j, char* out) {
  char* text = cJSON_PrintUnformatted(j);
  cJSON_Delete(j);
  if (text == nullptr) return -1;
  const std::size_t n = strlen(text);
  int rc = -1;
  if (n < TAVO_CONVERTER_OUT_SIZE) {
    memcpy(out, text, n + 1);
    rc = static_cast<int>(n);
  }
  cJSON_free(text);
  return rc;
}

// An odd length or a pair sscanf cannot read fails; an empty string succeeds with nothing
// appended, and the caller then refuses it by length.
bool unhex(const char* s, std::vector<uint8_t>* out) {
  const std::size_t n = strlen(s);
  if (n % 2 != 0) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    unsigned v = 0;
    if (sscanf(s + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void add(cJSON* opt, cJSON* p, const char* name, double v) {
  cJSON_AddItemToArray(opt, cJSON_CreateString(name));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
}

// The cold byte b of a colour temperature and back.
int cold_of(int kelvin) {
  // Input is clamped to 2700..5000, so the result is 0..255: 4000 K gives (1020000 - 688500) /
  // 2300 = 144, and kelvin_of(144) rounds 1019700 / 255 = 3998.8 to 3999, so a round trip can
  // drift by a few kelvin.
  const int t = kelvin < kWarmest ? kWarmest : kelvin > kColdest ? kColdest : kelvin;
  return (t * 255 - 688500) / 2300;
}
int kelvin_of(int cold) { return static_cast<int>(std::lround((cold * 2300 + 688500) / 255.0)); }

// The command bytes of one model from "opt"/"p"; false for a name it does
// not take or a value out of range.
bool command(light_kind kind, int gangs, const cJSON* opt, const cJSON* p, std::vector<uint8_t>* cmd) {
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) != cJSON_GetArraySize(p) ||
      cJSON_GetArraySize(opt) == 0) {
    return false;
  }
  uint8_t mask = 0;
  uint8_t bits = 0;
  const cJSON* v = p->child;
  for (const cJSON* o = opt->child; o != nullptr; o = o->next, v = v->next) {
    // Only whole numbers are taken: 1.5 is refused, 1.0 is read through valueint as 1. The
    // equal-size check keeps v in step with o.
    if (!cJSON_IsString(o) || !cJSON_IsNumber(v) || v->valuedouble != std::trunc(v->valuedouble)) return false;
    const std::string name = o->valuestring;
    const int x = v->valueint;
    // For lamp and curtain each accepted entry replaces cmd, so only the last name's bytes are
    // sent; Lum 50 gives 50*127/100 = 63.
    if (kind == light_kind::lamp && name == "Pow" && (x == 0 || x == 1)) {
      *cmd = {static_cast<uint8_t>(x == 1 ? 0x80 : 0x00)};
    } else if (kind == light_kind::lamp && name == "Lum" && x >= 0 && x <= 100) {
      *cmd = {static_cast<uint8_t>(x * 127 / 100)};
    } else if (kind == light_kind::lamp && name == "ColorTemp" && x > 0) {
      // On, r g b zero, then warm and cold bytes that sum to 255.
      const uint8_t b = static_cast<uint8_t>(cold_of(x));
      *cmd = {0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(255 - b), b};
    } else if (kind == light_kind::curtain && name == "CurPercent" && x >= 0 && x <= 100) {
      *cmd = {static_cast<uint8_t>(x)};
    } else if (kind == light_kind::gangs && name.size() == 3 && name.compare(0, 2, "Sw") == 0 && name[2] >= '1' &&
               name[2] < '1' + gangs && (x == 0 || x == 1)) {
      // Gang entries accumulate instead: Sw1=1 and Sw3=0 give mask 0x05 and bits 0x01, so cmd ends
      // as {05, 01}.
      const uint8_t bit = static_cast<uint8_t>(1u << (name[2] - '1'));
      mask |= bit;
      if (x == 1) bits |= bit;
      *cmd = {mask, bits};  // the gangs named, and which of them are on
    } else {
      return false;
    }
  }
  return !cmd->empty();
}

}  // namespace

int light_hex_to_json(light_kind kind, int gangs, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  cJSON* j = cJSON_Parse(in);
  const cJSON* bin = cJSON_GetObjectItemCaseSensitive(j, "bin");
  std::vector<uint8_t> r;
  // The record must start with the eight ASCII bytes AT+MDATA; bin points into j, so this runs
  // before j is deleted.
  const bool ok = cJSON_IsString(bin) && unhex(bin->valuestring, &r) && r.size() >= kData &&
                  memcmp(r.data(), "AT+MDATA", 8) == 0;
  cJSON_Delete(j);
  if (!ok) return -1;
  cJSON* res = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(res, "opt");
  cJSON* p = cJSON_AddArrayToObject(res, "p");
  const uint8_t type = r[kType];
  const uint8_t state = r[kState];
  // Model data bytes past the end of the record read as zero.
  auto data = [&](std::size_t i) { return kData + i < r.size() ? r[kData + i] : 0; };
  if (kind == light_kind::lamp && type == 0x60) {
    const int level = state & 0x7F;
    add(opt, p, "Pow", state != 0 ? 1 : 0);
    // State 0x80 (on, level 0) reads as 100, state 0x3F as lround(63*100/127) = 50, and off as 0.
    add(opt, p, "Lum", state == 0 ? 0 : level == 0 ? 100 : std::lround(level * 100.0 / 127));
    // data(3) and data(4) are the warm and cold bytes; ColorTemp is reported only when either is
    // nonzero, and from the cold byte alone.
    if (data(3) != 0 || data(4) != 0) add(opt, p, "ColorTemp", kelvin_of(data(4)));
  } else if (kind == light_kind::curtain && (type == 0x70 || type == 0x90)) {
    add(opt, p, "CurPercent", data(0));
  } else if (kind == light_kind::gangs && type == 0x60) {
    // At most four gangs are read from the low state bits: state 0x05 with four gangs gives Sw1 1,
    // Sw2 0, Sw3 1, Sw4 0.
    for (int g = 0; g < gangs && g < 4; g++) {
      const char name[] = {'S', 'w', static_cast<char>('1' + g), '\0'};
      add(opt, p, name, (state >> g) & 1);
    }
  } else {
    // A panel, or a type byte the kind does not expect, reports its state byte as a plain number.
    add(opt, p, "State", state);
  }
  cJSON_AddStringToObject(res, "t", "dat");
  return emit(res, out);
}

int light_json_to_hex(light_kind kind, int gangs, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  cJSON* j = cJSON_Parse(in);
  if (!cJSON_IsObject(j)) {
    cJSON_Delete(j);
    return -1;
  }
  const char* at = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "atcmd"));
  // Key and room forms pass through minus mac and atcmd; emit deletes j here.
  if (at != nullptr && (strcmp(at, "AT_SCENE") == 0 || strcmp(at, "AT_CTRL") == 0)) {
    cJSON_DeleteItemFromObjectCaseSensitive(j, "mac");
    cJSON_DeleteItemFromObjectCaseSensitive(j, "atcmd");
    return emit(j, out);
  }
  std::vector<uint8_t> cmd;
  if (!command(kind, gangs, cJSON_GetObjectItemCaseSensitive(j, "opt"), cJSON_GetObjectItemCaseSensitive(j, "p"),
               &cmd)) {
    cJSON_Delete(j);
    return -1;
  }
  std::string hex;
  char b[3];
  // The hex starts with a count one more than the command length: Pow 1 gives cmd {80} and bin
  // 0280, the gang example 030501.
  snprintf(b, sizeof b, "%02x", static_cast<unsigned>(cmd.size() + 1));
  hex += b;
  for (uint8_t c : cmd) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  cJSON* res = cJSON_CreateObject();
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(j, "fasceneid");
  // A fasceneid member makes this a scene command and is copied over; reqId is copied too when
  // present.
  cJSON_AddStringToObject(res, "atcmd", scene != nullptr ? "AT+SCENE" : "AT+CTRL");
  cJSON_AddStringToObject(res, "bin", hex.c_str());
  if (scene != nullptr) cJSON_AddItemToObject(res, "fasceneid", cJSON_Duplicate(scene, 1));
  const cJSON* req = cJSON_GetObjectItemCaseSensitive(j, "reqId");
  if (req != nullptr) cJSON_AddItemToObject(res, "reqId", cJSON_Duplicate(req, 1));
  cJSON_Delete(j);
  return emit(res, out);
}
