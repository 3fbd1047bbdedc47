// Senders and handlers of the status and control group, and the model
// converter call that turns a JSON command into a device's binary command.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "json_hex_transfer.h"
#include "tavo_handle.h"

namespace {

// A value placed between the quotes of the converter input. Well-formed
// values (Base64, version texts) come out unchanged; a quote or control
// character from a misbehaving device is escaped instead of breaking the
// converter's JSON.
void append_json_string_body(std::string& out, const char* text, std::size_t max_len) {
  for (std::size_t i = 0; i < max_len && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Runs the model's json_to_hex on the command; the text goes to `result`.
// Returns its length or -1.
int convert_command(const char* jsonCmd, const tavo_subdev_list_t* entry, std::string& result) {
  const std::size_t cmd_len = strlen(jsonCmd);
  std::vector<char> cmd_b64(cmd_len / 3 * 4 + 8);
  tavo_hex_base64_encode(jsonCmd, static_cast<int>(cmd_len), cmd_b64.data());

  if (entry->binParam == nullptr) {
    TAVO_LOGW("'%s' binParam is NULL, Unable to control!\n", entry->mac);
    return -1;
  }
  cjson_ptr param = tavo_json_parse(entry->binParam);
  const char* base64_param = tavo_json_str(param.get(), "base64Param");
  if (base64_param == nullptr) {
    TAVO_LOGW("'%s' binParam have not base64Param!\n", entry->mac);
    return -1;
  }

  std::string input = "{\"requestParam\":\"";
  input += cmd_b64.data();
  input += "\",\"binParam\":\"";
  append_json_string_body(input, base64_param, strlen(base64_param));
  input += "\", \"ver\":\"";
  append_json_string_body(input, entry->ver, sizeof entry->ver);
  input += "\"}";

  // The converter writes without knowing the size: give it what its
  // contract promises, then check what it reports.
  const std::size_t out_size = TAVO_CONVERTER_OUT_SIZE;
  std::vector<char> out(out_size);
  int n = json_to_hex(entry->mid, input.c_str(), out.data());
  if (n < 0 || static_cast<std::size_t>(n) >= out_size) {
    TAVO_LOGW("[%d]json_to_hex is fail!\n", n);
    return -1;
  }
  result.assign(out.data(), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

int tavo_json_to_hex_handle(const char* jsonCmd, tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(jsonCmd != nullptr && entry != nullptr);
  std::string text;
  int n = convert_command(jsonCmd, entry, text);
  if (n < 0) return -1;
  if (entry->binCmd == nullptr) {
    int size = 4 * entry->binParam_size;
    TAVO_LOGI("'%s' applied for memory of binCmd for the first time,size:%d\n", entry->mac, size);
    if (size < n + 1) size = n + 1;
    entry->binCmd = static_cast<char*>(malloc(static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(entry->binCmd, size);
    entry->binCmd_size = size;
  } else if (entry->binCmd_size < n + 1) {
    // Never cut a command: a truncated binary command is a different command.
    int size = n + 512;
    char* grown = static_cast<char*>(realloc(entry->binCmd, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(grown, size);
    TAVO_LOGI("command size [%d] is more than bincmd_size [%d],expanded it\n", n, entry->binCmd_size);
    entry->binCmd = grown;
    entry->binCmd_size = size;
  }
  memcpy(entry->binCmd, text.data(), static_cast<std::size_t>(n));
  entry->binCmd[n] = '\0';
  return n;
}

int tavo_json_to_hex_to_buffer(const char* jsonCmd, const tavo_subdev_list_t* entry, char* buffer, int bufsize) {
  TAVO_CHECK_ARG(jsonCmd != nullptr && entry != nullptr && buffer != nullptr && bufsize > 0);
  std::string text;
  int n = convert_command(jsonCmd, entry, text);
  if (n < 0) return -1;
  if (n >= bufsize) {
    TAVO_LOGW("json_to_hex result length %d is more than buffer size %d\n", n, bufsize);
    return -1;
  }
  memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

int tavo_send_binCmd(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->binCmd == nullptr || entry->binCmd[0] == '\0') return -1;
  std::string text(entry->binCmd, strnlen(entry->binCmd, static_cast<std::size_t>(std::max(entry->binCmd_size, 0))));
  aes_key_t key = text.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return request_reply_set(req, text, key);
}

int tavo_send_binStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->binParam == nullptr) return -1;
  std::string text(entry->binParam,
                   strnlen(entry->binParam, static_cast<std::size_t>(std::max(entry->binParam_size, 0))));
  return request_reply_set(req, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_jsonStatus_mqtt(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->data == nullptr) return -1;
  cjson_ptr status = tavo_json_parse(std::string(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE)).c_str());
  if (!status) return -1;
  cjson_ptr obj(cJSON_CreateObject());
  for (const char* key : {"cols", "dat"}) {
    const cJSON* arr = cJSON_GetObjectItemCaseSensitive(status.get(), key);
    cJSON_AddItemToObject(obj.get(), key, cJSON_IsArray(arr) ? cJSON_Duplicate(arr, 1) : cJSON_CreateArray());
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  cJSON_AddStringToObject(obj.get(), "mac", entry->mac);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}
