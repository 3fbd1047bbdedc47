// Event message objects and the handling of what a subscription receives.
#include <cstring>

#include "common/tavo_json.h"
#include "utils/ovela_rudal/src/tavo_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain) {
  // owned_payload holds the payload from the start, so every failure path frees it. It is released
  // only after cJSON_AddItemToObject has attached it to msg, which keeps it from being freed
  // twice.
  cjson_ptr owned_payload(payload);
  cjson_ptr msg(cJSON_CreateObject());
  if (msg == nullptr || topic == nullptr || source == nullptr || cmd == nullptr ||
      cJSON_AddNumberToObject(msg.get(), "type", type) == nullptr ||
      cJSON_AddStringToObject(msg.get(), "topic", topic) == nullptr ||
      !cJSON_AddItemToObject(msg.get(), "payload", owned_payload.get())) {
    TAVO_MLOG(LOGLEVEL_EVENT, "msg_send json create fail!!!\n");
    return nullptr;
  }
  (void)owned_payload.release();
  // The payload now belongs to msg, so a failure here frees both through msg.
  if (cJSON_AddStringToObject(msg.get(), "source", source) == nullptr ||
      cJSON_AddStringToObject(msg.get(), "cmd", cmd) == nullptr ||
      cJSON_AddBoolToObject(msg.get(), "retain", retain) == nullptr) {
    TAVO_MLOG(LOGLEVEL_EVENT, "msg_send json create fail!!!\n");
    return nullptr;
  }
  return msg.release();
}

cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext) {
  cjson_ptr owned_plaintext(plaintext);
  cjson_ptr payload(cJSON_CreateObject());
  // A null plaintext fails the build, just like a null string field. Keys are added in the order
  // mac, sub, mid, plaintext.
  if (payload == nullptr || mac == nullptr || sub == nullptr || mid == nullptr || plaintext == nullptr ||
      cJSON_AddStringToObject(payload.get(), "mac", mac) == nullptr ||
      cJSON_AddStringToObject(payload.get(), "sub", sub) == nullptr ||
      cJSON_AddStringToObject(payload.get(), "mid", mid) == nullptr ||
      !cJSON_AddItemToObject(payload.get(), "plaintext", owned_plaintext.get())) {
    TAVO_MLOG(LOGLEVEL_EVENT, "payload_json json create fail!!!\n");
    return nullptr;
  }
  (void)owned_plaintext.release();
  return payload.release();
}

cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat) {
  cjson_ptr owned_cols(cols);
  cjson_ptr owned_dat(dat);
  // Both arguments are freed on failure, also when only one of them is not an array.
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    TAVO_MLOG(LOGLEVEL_EVENT, "cols or  dat array json create fail!!!\n");
    return nullptr;
  }
  cjson_ptr plaintext(cJSON_CreateObject());
  if (plaintext == nullptr || !cJSON_AddItemToObject(plaintext.get(), "cols", owned_cols.get())) {
    TAVO_MLOG(LOGLEVEL_EVENT, "plaintext  json create fail!!!\n");
    return nullptr;
  }
  (void)owned_cols.release();
  // If this add fails, cols is already inside plaintext and is freed with it, while owned_dat
  // frees dat.
  if (!cJSON_AddItemToObject(plaintext.get(), "dat", owned_dat.get())) {
    TAVO_MLOG(LOGLEVEL_EVENT, "plaintext  json create fail!!!\n");
    return nullptr;
  }
  (void)owned_dat.release();
  return plaintext.release();
}

const cJSON* event_msg_answer_body(const cJSON* msg) {
  // cJSON lookups on a null object give null, so each step tolerates a missing parent. Example:
  // {"data":{"payload":{"x":1}}} gives the payload object, and {"data":5} gives the number 5.
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(msg, "data");
  const cJSON* payload = cJSON_GetObjectItemCaseSensitive(data, "payload");
  const cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (plaintext != nullptr) return plaintext;
  return payload != nullptr ? payload : data;
}

bool uds_chunk_gather::add(const char* data, std::size_t n) {
  text_.append(data, n);
  // Example: reads of 5120 then 100 both give true, since 5220 > 5120; a single 100-byte read
  // gives false.
  if (n == UDS_RECV_BUF_SIZE || text_.size() > UDS_RECV_BUF_SIZE) {
    TAVO_MLOG(LOGLEVEL_EVENT, "data more than 2048\n");
    return true;
  }
  return false;
}

std::string uds_chunk_gather::take() {
  std::string out;
  // The swap leaves text_ empty, so pending() is false right after.
  out.swap(text_);
  return out;
}

// Counts braces and brackets together, skipping everything inside strings and each escaped
// character. It stops at the closer that brings the depth back to 0. Example: for the text two
// spaces then {"a":"}"} x, skip is 2 and the result is 9, because the } inside the string is
// ignored.
long event_json_frame(const char* text, std::size_t len, std::size_t* skip) {
  std::size_t at = 0;
  while (at < len && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) at++;
  if (skip != nullptr) *skip = at;
  if (at == len) return 0;
  if (text[at] != '{') return -1;
  long depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = at; i < len; i++) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return static_cast<long>(i - at + 1);
      if (depth < 0) return -1;
    } else if (c == '\0') {
      return -1;
    }
  }
  // Running out of text before the depth returns to 0, as with {"a":1, means the object is not
  // complete yet.
  return 0;
}

namespace {

// Parses exactly text[0..len) (text[len] is a zero byte): one JSON document
// with nothing after it, or null.
cJSON* parse_exact(const char* text, std::size_t len) {
  // With a length, cJSON wants the terminating zero inside it to check for trailing bytes.
  return cJSON_ParseWithLengthOpts(text, len + 1, nullptr, true);
}

// One JSON document of a subscription: -1 for a refusal, 0 otherwise.
int handle_one(const char* topic, const char* text, std::size_t len, event_subscribe_cb_t callback) {
  // The copy gives the callback a zero-terminated text of this object alone, even when it sits
  // among others.
  std::string copy(text, len);  // zero-terminated, and the callback's own text
  cjson_ptr json(parse_exact(copy.c_str(), len));
  if (json == nullptr) {
    TAVO_MLOG(LOGLEVEL_EVENT, "topic[%s]:the receive data isn't a josn package\n", topic);
    return 0;
  }
  const cJSON* r = cJSON_GetObjectItemCaseSensitive(json.get(), "r");
  // The refusal check comes first, so an object with r of 2 is not passed on even when it has
  // "data".
  if (cJSON_IsNumber(r) && r->valuedouble == 2) {
    TAVO_MLOG(LOGLEVEL_EVENT, "the topic [%s] subscribe faild\n", topic);
    return -1;
  }
  // Objects without "data", such as acknowledgements, are parsed and then dropped.
  if (cJSON_GetObjectItemCaseSensitive(json.get(), "data") != nullptr && callback != nullptr) {
    callback(copy.c_str(), static_cast<int>(copy.size()));
  }
  return 0;
}

}  // namespace

// Tries the whole text as one document first and splits it only when that fails. Example:
// {"data":1}{"data":2} fails as a whole, so the callback runs twice, once per object.
int event_recv_dispatch(const char* topic, const std::string& message, event_subscribe_cb_t callback) {
  if (topic == nullptr) topic = "";
  // A text may hold a zero byte from a faulty peer: only what precedes it counts.
  std::size_t len = strnlen(message.data(), message.size());
  const char* text = message.data();
  {
    cjson_ptr whole(parse_exact(text, len));
    if (whole != nullptr) return handle_one(topic, text, len, callback);
  }
  // Not one document. When the broker wrote several events close together
  // they arrive in one read; take them one by one rather than losing all.
  std::size_t at = 0;
  bool any = false;
  while (at < len) {
    std::size_t skip = 0;
    long n = event_json_frame(text + at, len - at, &skip);
    if (n <= 0) {
      // Trailing white space after the last object is no fault; anything else is dropped.
      if (!any || n < 0 || skip < len - at) {
        TAVO_MLOG(LOGLEVEL_EVENT, "topic[%s]:the receive data isn't a josn package\n", topic);
      }
      break;
    }
    any = true;
    // A refusal in any object ends the whole subscription, and the objects after it are not
    // handled.
    if (handle_one(topic, text + at + skip, static_cast<std::size_t>(n), callback) < 0) return -1;
    at += skip + static_cast<std::size_t>(n);
  }
  return 0;
}
