/*
 * Converts between a model's attribute table and its byte frames, which travel as Base64 inside
 * JSON. A frame is start byte A5, a type (01 status, 02 command), a body length n, n body bytes
 * and a checksum; the body is a run of attribute ids, each followed by its value in the
 * attribute's width, big-endian. plugin_hex_to_json turns a status frame into parallel opt/p
 * arrays, plugin_json_to_hex turns a Base64 JSON command into a command frame, and the two raw
 * entries map opt/p to and from a flat name-to-value object. Each entry returns the output length
 * or -1, refusing the whole input on any bad name, id, value or frame.
 */
#include "tavo_plugin_model.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include "tavo_converter_abi.h"

namespace {

constexpr uint8_t kFrameStart = 0xA5;
constexpr uint8_t kFrameStatus = 0x01;
constexpr uint8_t kFrameCommand = 0x02;
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Owns a parsed or built document, so every early return in the entry points frees it.
struct json_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Linear lookup; the first entry with the id wins, and null means the model has no such attribute.
const plugin_attr* attr_by_id(const plugin_model& m, uint8_t id) {
  for (std::size_t i = 0; i < m.count; ++i)
    if (m.attrs[i].id == id) return &m.attrs[i];
  return nullptr;
}

const plugin_attr* attr_by_name(const plugin_model& m, const char* name) {
  for (std::size_t i = 0; i < m.count; ++i)
    if (strcmp(m.attrs[i].name, name) == 0) return &m.attrs[i];
  return nullptr;
}

bool base64_decode(const char* text, std::vector<uint8_t>& out) {
  std::size_t n = strlen(text);
  if (n == 0 || n % 4 != 0) return false;
  // pad counts the trailing '='; n is at least 4 here, so n - 2 is in range.
  std::size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
  // EVP_DecodeBlock is lenient about blanks and "="; only the plain form is a frame.
  if (strspn(text, kBase64Chars) != n - pad) return false;
  out.resize(n / 4 * 3);
  int r = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text), static_cast<int>(n));
  // EVP_DecodeBlock counts three bytes per four characters, padding included, so pad is taken off:
  // QQ== gives r = 3 and keeps one byte.
  if (r < 0 || static_cast<std::size_t>(r) < pad) return false;
  out.resize(static_cast<std::size_t>(r) - pad);
  return true;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock writes four characters per started three-byte group plus a terminator;
  // bytes/3*4+5 covers both (7 bytes need 12+1 and get 13), and the string is then cut to the
  // returned length.
  std::string text(bytes.size() / 3 * 4 + 5, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The low byte of the plain byte sum: A5 02 02 01 01 sums to 0xAB.
uint8_t checksum(const uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(sum);
}

// The attribute block of a frame of the given type; false when the frame is
// not one (start byte, type, length or checksum wrong).
bool frame_body(const std::vector<uint8_t>& f, uint8_t type, const uint8_t** body, std::size_t* len) {
  // The frame must be exactly start, type, length, n body bytes and checksum, the checksum
  // covering every byte before it.
  if (f.size() < 4 || f[0] != kFrameStart || f[1] != type) return false;
  std::size_t n = f[2];
  if (f.size() != n + 4 || checksum(f.data(), n + 3) != f[n + 3]) return false;
  *body = f.data() + 3;
  *len = n;
  return true;
}

double frame_value(const plugin_attr& a, const uint8_t* p) {
  uint32_t raw = 0;
  // Big-endian; a signed attribute narrower than four bytes is sign-extended by subtracting
  // 2^(8*width) when its top bit is set, so a signed 2-byte Temp of FF 38 is 65336 - 65536 = -200,
  // divided by 10 gives -20.0.
  for (int i = 0; i < a.width; ++i) raw = (raw << 8) | p[i];
  double v = raw;
  if (a.is_signed && a.width < 4 && (raw >> (8 * a.width - 1)) != 0) v -= std::ldexp(1.0, 8 * a.width);
  else if (a.is_signed && a.width == 4) v = static_cast<int32_t>(raw);
  return v / a.scale;
}

// The frame bytes of a JSON value; false when it is not a number the
// attribute can hold.
bool value_bytes(const plugin_attr& a, const cJSON* item, std::vector<uint8_t>& out) {
  double v;
  if (cJSON_IsBool(item)) v = cJSON_IsTrue(item) ? 1 : 0;
  else if (cJSON_IsNumber(item)) v = item->valuedouble;
  else return false;
  // The value must land on the attribute's resolution: Temp 21.5 scales to 215, while 21.25 gives
  // 212.5 and is refused. Bools count as 0 and 1.
  double scaled = std::round(v * a.scale);
  if (std::fabs(scaled - v * a.scale) > 1e-6) return false;  // finer than the attribute resolves
  double bits = 8.0 * a.width;
  // The range is that of the width, 0..255 for an unsigned byte and -128..127 for a signed one;
  // the negated test below also refuses NaN.
  double lo = a.is_signed ? -std::ldexp(1.0, static_cast<int>(bits) - 1) : 0;
  double hi = a.is_signed ? std::ldexp(1.0, static_cast<int>(bits) - 1) - 1 : std::ldexp(1.0, static_cast<int>(bits)) - 1;
  if (!(scaled >= lo && scaled <= hi)) return false;
  // Going through int64 and then uint32 yields the two's complement bits, so -5 in one signed byte
  // is pushed as FB.
  int64_t s = static_cast<int64_t>(scaled);
  uint32_t raw = static_cast<uint32_t>(s);
  for (int i = a.width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(raw >> (8 * i)));
  return true;
}

// Writes the unformatted text of `doc` into out within the converter
// contract; its length, or -1.
int emit(const cJSON* doc, char* out) {
  // Leaves doc to its owner; copies the text with its terminator only when both fit
  // TAVO_CONVERTER_OUT_SIZE.
  char* text = cJSON_PrintUnformatted(doc);
  if (text == nullptr) return -1;
  std::size_t len = strlen(text);
  int rc = -1;
  if (len < TAVO_CONVERTER_OUT_SIZE) {
    memcpy(out, text, len + 1);
    rc = static_cast<int>(len);
  }
  cJSON_free(text);
  return rc;
}

// Parallel "opt"/"p" arrays of a JSON object; false when either is missing or
// their sizes differ.
bool opt_p(const cJSON* obj, const cJSON** opt, const cJSON** p) {
  *opt = cJSON_GetObjectItemCaseSensitive(obj, "opt");
  *p = cJSON_GetObjectItemCaseSensitive(obj, "p");
  // Empty arrays pass here: json_to_hex refuses them itself, while json_to_rawjson yields {}.
  return cJSON_IsArray(*opt) && cJSON_IsArray(*p) && cJSON_GetArraySize(*opt) == cJSON_GetArraySize(*p);
}

}  // namespace

int plugin_hex_to_json(const plugin_model& model, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  json_ptr req(cJSON_Parse(in));
  const cJSON* b64 = cJSON_GetObjectItemCaseSensitive(req.get(), "base64Param");
  if (!cJSON_IsString(b64)) return -1;
  // The host records the Base64 length (low 16 bits) beside the text; a
  // mismatch means the text was cut somewhere.
  const cJSON* origin = cJSON_GetObjectItemCaseSensitive(req.get(), "originLength");
  // Checked only when originLength is a number: a 70000-character text must carry 70000 & 0xFFFF =
  // 4464.
  if (cJSON_IsNumber(origin) && origin->valueint != static_cast<int>(strlen(b64->valuestring) & 0xFFFF)) return -1;
  std::vector<uint8_t> frame;
  const uint8_t* body = nullptr;
  std::size_t len = 0;
  if (!base64_decode(b64->valuestring, frame) || !frame_body(frame, kFrameStatus, &body, &len)) return -1;

  json_ptr doc(cJSON_CreateObject());
  cJSON* opt = cJSON_AddArrayToObject(doc.get(), "opt");
  cJSON* p = cJSON_AddArrayToObject(doc.get(), "p");
  // Each entry is an id byte and width value bytes; an unknown id or a value running past the body
  // refuses the whole frame, and an empty body gives empty arrays.
  for (std::size_t i = 0; i < len;) {
    const plugin_attr* a = attr_by_id(model, body[i]);
    if (a == nullptr || i + 1 + a->width > len) return -1;
    cJSON_AddItemToArray(opt, cJSON_CreateString(a->name));
    cJSON_AddItemToArray(p, cJSON_CreateNumber(frame_value(*a, body + i + 1)));
    i += 1 + a->width;
  }
  cJSON_AddStringToObject(doc.get(), "t", "dat");
  return emit(doc.get(), out);
}

int plugin_json_to_hex(const plugin_model& model, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  json_ptr req(cJSON_Parse(in));
  const cJSON* request = cJSON_GetObjectItemCaseSensitive(req.get(), "requestParam");
  std::vector<uint8_t> cmd_text;
  // requestParam is itself the Base64 of the command's JSON text, so it is terminated before
  // cJSON_Parse reads it.
  if (!cJSON_IsString(request) || !base64_decode(request->valuestring, cmd_text)) return -1;
  cmd_text.push_back('\0');
  json_ptr cmd(cJSON_Parse(reinterpret_cast<const char*>(cmd_text.data())));
  const cJSON* opt = nullptr;
  const cJSON* p = nullptr;
  if (!opt_p(cmd.get(), &opt, &p) || cJSON_GetArraySize(opt) == 0) return -1;

  // The length byte is a placeholder, filled in once the body size is known.
  std::vector<uint8_t> frame = {kFrameStart, kFrameCommand, 0};
  for (const cJSON *o = opt->child, *v = p->child; o != nullptr; o = o->next, v = v->next) {
    const plugin_attr* a = cJSON_IsString(o) ? attr_by_name(model, o->valuestring) : nullptr;
    // Read-only attributes, such as the plug's Power, cannot be commanded.
    if (a == nullptr || !a->writable) return -1;
    frame.push_back(a->id);
    if (!value_bytes(*a, v, frame)) return -1;
  }
  // The body must fit the one length byte; the checksum then covers start, type, length and body,
  // so Pow 1 on the plug makes A5 02 02 01 01 AB.
  if (frame.size() - 3 > 255) return -1;
  frame[2] = static_cast<uint8_t>(frame.size() - 3);
  frame.push_back(checksum(frame.data(), frame.size()));

  json_ptr doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "t", "binCmd");
  cJSON_AddStringToObject(doc.get(), "binCmd", base64_encode(frame).c_str());
  // The scene answer is matched to its request by this id in the sent command.
  const cJSON* req_id = cJSON_GetObjectItemCaseSensitive(cmd.get(), "reqId");
  if (req_id != nullptr) cJSON_AddItemToObject(doc.get(), "reqId", cJSON_Duplicate(req_id, 1));
  return emit(doc.get(), out);
}

int plugin_json_to_rawjson(const plugin_model& model, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  json_ptr req(cJSON_Parse(in));
  const cJSON* opt = nullptr;
  const cJSON* p = nullptr;
  if (!opt_p(req.get(), &opt, &p)) return -1;
  json_ptr doc(cJSON_CreateObject());
  // Values are copied unscaled and without the width range check the frame direction applies.
  for (const cJSON *o = opt->child, *v = p->child; o != nullptr; o = o->next, v = v->next) {
    if (!cJSON_IsString(o) || attr_by_name(model, o->valuestring) == nullptr) return -1;
    if (!cJSON_IsNumber(v) && !cJSON_IsBool(v)) return -1;
    cJSON_AddItemToObject(doc.get(), o->valuestring, cJSON_Duplicate(v, 0));
  }
  return emit(doc.get(), out);
}

int plugin_rawjson_to_json(const plugin_model& model, const char* in, char* out) {
  if (in == nullptr || out == nullptr) return -1;
  json_ptr req(cJSON_Parse(in));
  if (!cJSON_IsObject(req.get())) return -1;
  json_ptr doc(cJSON_CreateObject());
  cJSON* opt = cJSON_AddArrayToObject(doc.get(), "opt");
  cJSON* p = cJSON_AddArrayToObject(doc.get(), "p");
  for (const cJSON* item = req->child; item != nullptr; item = item->next) {
    // item->string is the member name; every member must name an attribute of the model and carry
    // a number or a bool.
    if (attr_by_name(model, item->string) == nullptr) return -1;
    if (!cJSON_IsNumber(item) && !cJSON_IsBool(item)) return -1;
    cJSON_AddItemToArray(opt, cJSON_CreateString(item->string));
    cJSON_AddItemToArray(p, cJSON_Duplicate(item, 0));
  }
  cJSON_AddStringToObject(doc.get(), "t", "dat");
  return emit(doc.get(), out);
}
