#include "tavo_handle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_info.h"
#include "json_hex_transfer.h"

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

// ---- handler and sender tables -------------------------------------------

namespace {

// Packet handlers by "t". A handler appears here once it is built; tests and
// plug-ins add theirs through request_set_handle.
request_handle_t s_handles_list[TAVO_HANDLES_MAX] = {};
request_send_handle_t s_send_handles_list[TAVO_HANDLES_MAX];
// The tables may be extended at run time from any thread while the request
// thread looks names up in them.
std::mutex s_tables_mutex;
request_operate_cb_t s_operate_get = nullptr;
request_operate_cb_t s_operate_set = nullptr;

// Set by whoever starts a full scan, read once by the request thread.
std::atomic<int> scan_allRange{0};
int mulcast_counter = 0;

// Writes text into the reply buffer with its key.
int reply_set(request_data_t* req, const std::string& text, aes_key_t key) {
  if (text.size() + 1 > req->rsp_bufSize) {
    char* grown = static_cast<char*>(realloc(req->rsp_data, text.size() + 1));
    TAVO_CHECK_MALLOC(grown, text.size() + 1);
    req->rsp_data = grown;
    req->rsp_bufSize = text.size() + 1;
  }
  memcpy(req->rsp_data, text.c_str(), text.size() + 1);
  req->rsp_size = text.size();
  req->rsp_key = key;
  return 0;
}

int tavo_send_scan(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "scan");
  cJSON_AddNumberToObject(obj.get(), "allRange", scan_allRange.exchange(0));
  return reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_DEFAULT);
}

int tavo_send_binCmd(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->binCmd == nullptr || entry->binCmd[0] == '\0') return -1;
  std::string text(entry->binCmd, strnlen(entry->binCmd, static_cast<std::size_t>(std::max(entry->binCmd_size, 0))));
  return reply_set(req, text, text.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
}

int tavo_send_syncDev(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDev");
  cJSON_AddStringToObject(obj.get(), "cid", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "i", product_get_host_list()->miniprocurCnt);
  return reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

// The app entry's prepared text (replies staged by the handlers).
int tavo_send_app_data(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->dev_type != DEV_TYPE_MINIPRO || entry->data == nullptr) return -1;
  return reply_set(req, std::string(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE)), AES_KEY_TYPE_RANDOM);
}

int tavo_send_binStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->binParam == nullptr) return -1;
  std::string text(entry->binParam,
                   strnlen(entry->binParam, static_cast<std::size_t>(std::max(entry->binParam_size, 0))));
  return reply_set(req, text, AES_KEY_TYPE_RANDOM);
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
  return reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

int tavo_send_multicast_test(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "mulcastTst");
  cJSON_AddNumberToObject(obj.get(), "i", mulcast_counter++);
  return reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_NONE);
}

int tavo_send_syncDone(request_data_t* req, tavo_subdev_list_t*) {
  tavo_host_info_t* host = product_get_host_list();
  // Nothing until every device the app announced has arrived.
  if (host->miniprocurCnt < host->miniproCnt) {
    req->rsp_size = 0;
    return 0;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDone");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "sum", host->miniprocurCnt);
  return reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

void send_table_fill();

void send_table_init() {
  static std::once_flag once;
  std::call_once(once, send_table_fill);
}

void send_table_fill() {
  const request_send_handle_t senders[] = {
      {"scan", tavo_send_scan},
      {"binCmd", tavo_send_binCmd},
      {"syncDev", tavo_send_syncDev},
      {"miniAppRes", tavo_send_app_data},
      {"binStatus", tavo_send_binStatus},
      {"jsonStatus_mqtt", tavo_send_jsonStatus_mqtt},
      {"mulcastTst", tavo_send_multicast_test},
      {"syncDone", tavo_send_syncDone},
      {"sceneSingleSetRes", tavo_send_app_data},
      {"soLoadState", tavo_send_app_data},
  };
  std::size_t i = 0;
  for (const auto& s : senders) s_send_handles_list[i++] = s;
}

}  // namespace

namespace {

// Replaces the function of an existing name (case-insensitive) or fills the
// first empty slot; a full table fails.
template <typename Slot, typename Func>
int table_set(Slot (&table)[TAVO_HANDLES_MAX], const char* name, Func func, unsigned char key_type) {
  if (name == nullptr || name[0] == '\0' || func == nullptr) return -2;
  for (auto& slot : table) {
    if (slot.name[0] == '\0') {
      tavo_text_copy(slot.name, name);
      slot.func = func;
      if constexpr (requires { slot.key_type; }) slot.key_type = key_type;
      return 0;
    }
    if (strcasecmp(slot.name, name) == 0) {
      slot.func = func;
      return 0;
    }
  }
  TAVO_LOGW("<%d> Mlink handles list is full\n", -1);
  return -1;
}

}  // namespace

int request_set_handle(const char* name, request_handle_func_t func, unsigned char key_type) {
  std::lock_guard<std::mutex> lk(s_tables_mutex);
  return table_set(s_handles_list, name, func, key_type);
}

int request_set_send_handle(const char* name, request_send_func_t func) {
  send_table_init();
  std::lock_guard<std::mutex> lk(s_tables_mutex);
  return table_set(s_send_handles_list, name, func, 0);
}

int request_set_operate(request_operate_cb_t get, request_operate_cb_t set) {
  TAVO_CHECK_ARG(get != nullptr && set != nullptr);
  s_operate_get = get;
  s_operate_set = set;
  return 0;
}

void tavo_send_scan_allRange_set(int all) { scan_allRange = all; }

int request_handle(request_data_t* req, unsigned char key_type, tavo_subdev_list_t* entry) {
  if (req == nullptr) return -1;
  if (req->data_type == DATA_TYPE_ONLY_SEND) {
    send_table_init();
    request_send_func_t func = nullptr;
    {
      std::lock_guard<std::mutex> lk(s_tables_mutex);
      for (const auto& s : s_send_handles_list) {
        if (s.name[0] == '\0') break;
        if (strcasecmp(s.name, req->req_data) == 0) {
          func = s.func;
          break;
        }
      }
    }
    // Called outside the lock: a sender may extend the tables itself.
    return func != nullptr ? func(req, entry) : -1;
  }
  cjson_ptr body = tavo_json_parse(req->req_data);
  const char* t = tavo_json_str(body.get(), "t");
  if (t == nullptr) return -1;
  request_handle_func_t func = nullptr;
  {
    std::lock_guard<std::mutex> lk(s_tables_mutex);
    for (const auto& h : s_handles_list) {
      if (h.name[0] == '\0') break;
      if (strcasecmp(h.name, t) != 0) continue;
      // Only the first slot of a name counts; a weaker key than it allows is refused.
      if (key_type <= h.key_type) func = h.func;
      break;
    }
  }
  return func != nullptr ? func(body.get(), req, entry) : -1;
}
