// Senders and handlers of the status and control group, and the model
// converter call that turns a JSON command into a device's binary command.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "json_hex_transfer.h"
#include "platform/tavo_board.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds_pub.h"
#include "utils/ovela_rudal/src/tavo_event.h"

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

// The entry is one the register holds now (not a stand-in for one request,
// nor one deleted while a send to it waited in a queue). Compared by address
// only: a deleted entry is never read. Called with the register's lock held.
bool registered(const tavo_subdev_list_t* entry) {
  if (entry == nullptr) return false;
  const tavo_host_info_t* host = product_get_host_list();
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    if (host->subList[i] == entry) return true;
  }
  return false;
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
  // The retry thread writes the command into the entry under this lock.
  tavo_register_guard reg;
  if (!registered(entry) || entry->binCmd == nullptr || entry->binCmd[0] == '\0') return -1;
  std::string text(entry->binCmd, strnlen(entry->binCmd, static_cast<std::size_t>(std::max(entry->binCmd_size, 0))));
  aes_key_t key = text.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return request_reply_set(req, text, key);
}

int tavo_send_binStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  if (!registered(entry) || entry->binParam == nullptr) return -1;
  std::string text(entry->binParam,
                   strnlen(entry->binParam, static_cast<std::size_t>(std::max(entry->binParam_size, 0))));
  return request_reply_set(req, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_jsonStatus_mqtt(request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  if (!registered(entry) || entry->data == nullptr) return -1;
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

// ---- handlers -------------------------------------------------------------

namespace {

// The host answers to its own host id and to the MAC of its home.
bool is_host_mac(const char* mac) {
  return mac != nullptr && mac[0] != '\0' &&
         (strcmp(mac, product_get_host_mac_str()) == 0 || strcmp(mac, product_get_mac_str()) == 0);
}


bool single_class(dev_type_t t) { return t >= DEV_TYPE_CAN && t < DEV_TYPE_MAX; }

// A whole number of a packet within [lo, hi]; anything else (a fraction, a
// text, a value a conversion would wrap) is refused.
bool json_whole(const cJSON* item, double lo, double hi, long long* out) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  if (!(v >= lo && v <= hi) || v != static_cast<double>(static_cast<long long>(v))) return false;
  *out = static_cast<long long>(v);
  return true;
}

int reply_json(request_data_t* req, const cJSON* obj, aes_key_t key) {
  return request_reply_set(req, tavo_json_print(obj), key);
}

// The device's cached status, parsed; null when it has none.
cjson_ptr entry_status(const tavo_subdev_list_t* entry) {
  if (entry->data == nullptr || entry->data[0] == '\0') return nullptr;
  return tavo_json_parse(std::string(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE)).c_str());
}

// Stores a status text whole in the device's status buffer; a text that does
// not fit is refused rather than cut into invalid JSON.
int entry_status_store(tavo_subdev_list_t* entry, const std::string& text) {
  if (text.size() >= TAVO_SUBDEV_DATA_SIZE) {
    TAVO_LOGW("'%s' status of %zu bytes is more than %d, dropped\n", entry->mac, text.size(), TAVO_SUBDEV_DATA_SIZE);
    return -1;
  }
  if (entry->data == nullptr) {
    entry->data = static_cast<char*>(calloc(1, TAVO_SUBDEV_DATA_SIZE));
    TAVO_CHECK_MALLOC(entry->data, TAVO_SUBDEV_DATA_SIZE);
  }
  memcpy(entry->data, text.c_str(), text.size() + 1);
  return 0;
}

// The names and values of a status: "cols"/"dat", or else "opt"/"p".
void status_columns(const cJSON* status, const cJSON** names, const cJSON** values) {
  *names = cJSON_GetObjectItemCaseSensitive(status, "cols");
  *values = cJSON_GetObjectItemCaseSensitive(status, "dat");
  if (!cJSON_IsArray(*names) || !cJSON_IsArray(*values)) {
    *names = cJSON_GetObjectItemCaseSensitive(status, "opt");
    *values = cJSON_GetObjectItemCaseSensitive(status, "p");
  }
  if (!cJSON_IsArray(*names) || !cJSON_IsArray(*values)) *names = *values = nullptr;
}

// The value of one column of a status, null when it has none.
const cJSON* status_value(const cJSON* status, const char* name) {
  const cJSON* names = nullptr;
  const cJSON* values = nullptr;
  status_columns(status, &names, &values);
  if (names == nullptr) return nullptr;
  int i = 0;
  for (const cJSON* n = names->child; n != nullptr; n = n->next, ++i) {
    if (cJSON_IsString(n) && strcmp(n->valuestring, name) == 0) return cJSON_GetArrayItem(values, i);
  }
  return nullptr;
}

// A device's fresh JSON status goes out by its class; lighting devices and
// central controllers carry their firmware id among their columns.
int tavo_jsonStatus_handle(tavo_subdev_list_t* entry) {
  const dev_type_t t = entry->dev_type;
  int rc = 0;
  if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_FASTCON) {
    if (even_dev_ctrl_publish(entry, UDS_TYPE_CALCULATIONSTATUS) != 0) rc = -1;
  }
  if (t == DEV_TYPE_FASTCON && strlen(entry->mac) == 14) {
    if (event_mulSwitch_status_sync(entry) != 0) rc = -1;
  }
  if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) {
    if (even_dev_ctrl_publish(entry, UDS_TYPE_STATUS) != 0) rc = -1;
  }
  if (t == DEV_TYPE_FASTCON || t == DEV_TYPE_CENTCTRL) {
    cjson_ptr status = entry_status(entry);
    const cJSON* hid = status_value(status.get(), "hid");
    // A firmware id that does not fit is left out rather than cut into
    // the name of another image.
    if (cJSON_IsString(hid) && strlen(hid->valuestring) < sizeof entry->hid) {
      tavo_text_copy(entry->hid, hid->valuestring);
    } else if (hid != nullptr) {
      TAVO_LOGW("'%s' hid in its status is not a usable text\n", entry->mac);
    }
  }
  return rc;
}



// Base64 text only: the status goes between quotes of the converter input.
bool is_base64_text(const char* s) {
  for (; *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (!isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// "binStatus" and "statusCheckRes": a device's binary status, converted by
// its model's library into its JSON status.
int bin_status_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry, const char* member) {
  const char* mac = tavo_json_str(body, "mac");
  if (mac == nullptr) {
    TAVO_LOGW("lack mac key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (entry == nullptr || strcmp(mac, entry->mac) != 0) {
    TAVO_LOGW("status packet mac is err!\n");
    return -1;
  }
  const char* status = tavo_json_str(body, member);
  if (status == nullptr) {
    TAVO_LOGW("lack %s key!\n", member);
    return -1;
  }
  if (!registered(entry)) {
    TAVO_LOGW("'%s' device may not be bound. It needs to be bound.\n", entry->mac);
    return -1;
  }
  if (!is_base64_text(status)) {
    TAVO_LOGW("'%s' %s is not Base64 text, dropped\n", entry->mac, member);
    return -1;
  }
  // A status report counts as a heart-beat.
  if (entry->dev_type == DEV_TYPE_UDP) entry->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());

  const int len = static_cast<int>(std::min<std::size_t>(strlen(status), INT32_MAX - 512));
  if (entry->binParam == nullptr || entry->binParam_size <= len + 64) {
    int size = len + 256;
    char* grown = static_cast<char*>(realloc(entry->binParam, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(grown, size);
    entry->binParam = grown;
    entry->binParam_size = size;
  }
  snprintf(entry->binParam, static_cast<std::size_t>(entry->binParam_size), "{\"base64Param\":\"%s\",\"originLength\":%d}",
           status, len & 0xFFFF);
  // Converted aside: a failing converter leaves the last good status.
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(entry->mid, entry->binParam, out.data());
  if (n < 0 || n >= TAVO_SUBDEV_DATA_SIZE || entry_status_store(entry, std::string(out.data(), n)) != 0) {
    TAVO_LOGW("hex_to_json is fail!\n");
  } else {
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, entry->mac);
    tavo_udpdev_scene_settings_push(entry);
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "ret");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Adds one column of the single status query; false for a name it does not
// serve.
bool status_column(cJSON* dat, const char* name, const tavo_subdev_list_t* target) {
  const bool host = target == nullptr;
  if (strcmp(name, "host") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(product_get_dis_host()));
  } else if (strcmp(name, "ver") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_protocol_ver() : target->ver));
  } else if (strcmp(name, "hid") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_hid() : target->hid));
  } else if (strcmp(name, "mid") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_mid_str() : target->mid));
  } else if (strcmp(name, "rssi") == 0 && !host && target->dev_type == DEV_TYPE_UDP) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(target->RSSI));
  } else if (strcmp(name, "time") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(product_get_systime()));
  } else if (strcmp(name, "active") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(product_get_active_status()));
  } else {
    return false;
  }
  return true;
}

int status_single(const char* mac, cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(body, "cols");
  if (!cJSON_IsArray(cols)) {
    TAVO_LOGW("status packet have not 'cols' key!\n");
    return -1;
  }
  // The host, or the device named (the sender itself when it names itself).
  tavo_subdev_list_t* target = nullptr;
  if (!is_host_mac(mac)) {
    target = product_get_subdev_form_host(mac);
    if (target == nullptr && entry != nullptr && strcmp(entry->mac, mac) == 0) target = entry;
    if (target == nullptr) {
      TAVO_LOGW("'%s' is not Unbind!\n", mac);
      return -1;
    }
    // A device reads its own status and the host's, never another device's;
    // the app and the stand-ins of the cloud and the Bluetooth link (never
    // stored in the register) read any.
    const bool device_sender = entry == nullptr || (registered(entry) && entry->dev_type != DEV_TYPE_MINIPRO);
    if (device_sender && target != entry) {
      TAVO_LOGW("'%s' may not read the status of '%s'!\n", entry != nullptr ? entry->mac : "", mac);
      return -1;
    }
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "mac", target == nullptr ? product_get_mac_str() : target->mac);
  cJSON* names = cJSON_AddArrayToObject(obj.get(), "cols");
  cJSON* dat = cJSON_AddArrayToObject(obj.get(), "dat");
  for (const cJSON* c = cols->child; c != nullptr; c = c->next) {
    if (!cJSON_IsString(c)) continue;
    if (!status_column(dat, c->valuestring, target)) {
      TAVO_LOGW("'%s' is illegal!\n", c->valuestring);
      continue;
    }
    cJSON_AddItemToArray(names, cJSON_CreateString(c->valuestring));
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int status_list(const cJSON* list, request_data_t* req) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  cJSON* out = cJSON_AddArrayToObject(obj.get(), "list");
  for (const cJSON* item = list->child; item != nullptr; item = item->next) {
    const char* mac = tavo_json_str(item, "mac");
    if (mac == nullptr) continue;
    tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (dev == nullptr) {
      TAVO_LOGW("'%s' is not Unbind!\n", mac);
      continue;
    }
    cjson_ptr status = entry_status(dev);
    const cJSON* names = nullptr;
    const cJSON* values = nullptr;
    status_columns(status.get(), &names, &values);
    if (names == nullptr) {
      TAVO_LOGW("'%s' json data is NULL, Unable to query status!\n", mac);
      continue;
    }
    cJSON* one = cJSON_CreateObject();
    cJSON_AddStringToObject(one, "mac", dev->mac);
    const cJSON* wanted = cJSON_GetObjectItemCaseSensitive(item, "cols");
    if (!cJSON_IsArray(wanted)) {
      cJSON_AddItemToObject(one, "cols", cJSON_Duplicate(names, 1));
      cJSON_AddItemToObject(one, "dat", cJSON_Duplicate(values, 1));
    } else {
      cJSON* c_out = cJSON_AddArrayToObject(one, "cols");
      cJSON* d_out = cJSON_AddArrayToObject(one, "dat");
      for (const cJSON* w = wanted->child; w != nullptr; w = w->next) {
        if (!cJSON_IsString(w)) continue;
        const cJSON* v = status_value(status.get(), w->valuestring);
        if (v == nullptr) continue;
        cJSON_AddItemToArray(c_out, cJSON_CreateString(w->valuestring));
        cJSON_AddItemToArray(d_out, cJSON_Duplicate(v, 1));
      }
    }
    cJSON_AddItemToArray(out, one);
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  cJSON_AddNumberToObject(obj.get(), "r", cJSON_GetArraySize(out) > 0 ? 200 : 500);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Prepares the entry's binCmd buffer for a command of `length` bytes.
int bincmd_buffer_prepare(tavo_subdev_list_t* entry, int length) {
  if (entry->binCmd == nullptr) {
    if (entry->dev_type == DEV_TYPE_UDP && entry->binParam == nullptr) {
      TAVO_LOGW("subdev type is UDP,but binParam is NULL\n");
      return -1;
    }
    int size = entry->binParam != nullptr && entry->binParam_size > 0 ? 4 * entry->binParam_size : 1024;
    entry->binCmd = static_cast<char*>(calloc(1, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(entry->binCmd, size);
    entry->binCmd_size = size;
  }
  if (length >= entry->binCmd_size) {
    int size = length + 512;
    TAVO_LOGI("command size [%d] is more than bincmd_size [%d],expanded it\n", length, entry->binCmd_size);
    char* grown = static_cast<char*>(realloc(entry->binCmd, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(grown, size);
    entry->binCmd = grown;
    entry->binCmd_size = size;
  }
  return 0;
}

}  // namespace

int product_subdev_ctrl_handle(tavo_subdev_list_t* entry, const char* command, int length) {
  TAVO_CHECK_ARG(entry != nullptr && command != nullptr && length >= 0);
  if (entry->dev_type == DEV_TYPE_HOST) return host_cloud_cmd_handle(command);
  tavo_register_guard reg;
  switch (entry->dev_type) {
    case DEV_TYPE_CAN:
    case DEV_TYPE_485:
    case DEV_TYPE_FASTCON:
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_OPGATEWAY:
    case DEV_TYPE_OPDEV:
    case DEV_TYPE_MJGATEWAY:
      if (bincmd_buffer_prepare(entry, length) != 0) return -1;
      memcpy(entry->binCmd, command, static_cast<std::size_t>(length));
      entry->binCmd[length] = '\0';
      return even_dev_ctrl_publish(entry, UDS_TYPE_CTRL);
    case DEV_TYPE_UDP: {
      if (bincmd_buffer_prepare(entry, length) != 0) return -1;
      cjson_ptr cmd = tavo_json_parse(command);
      const char* t = tavo_json_str(cmd.get(), "t");
      std::string text(command, static_cast<std::size_t>(length));
      if (t != nullptr && strcmp(t, "cmd") == 0) {
        std::vector<char> buf(TAVO_CONVERTER_OUT_SIZE);
        if (tavo_json_to_hex_to_buffer(text.c_str(), entry, buf.data(), static_cast<int>(buf.size())) < 0) return -1;
        text = buf.data();
      }
      if (subdev_udp_bincmd_ctrl(entry, text.c_str()) != 0) return -1;
      pub_binReques_event(entry, text.c_str(), static_cast<int>(text.size()));
      return 0;
    }
    case DEV_TYPE_WIFI: {
      if (bincmd_buffer_prepare(entry, length) != 0) return -1;
      cjson_ptr cmd = tavo_json_parse(command);
      const char* t = tavo_json_str(cmd.get(), "t");
      if (t != nullptr && strcmp(t, "cmd") == 0) {
        cJSON_ReplaceItemInObjectCaseSensitive(cmd.get(), "t", cJSON_CreateString("jsonCmd"));
        return subdev_udp_bincmd_ctrl(entry, tavo_json_print(cmd.get()).c_str());
      }
      return subdev_udp_bincmd_ctrl(entry, std::string(command, static_cast<std::size_t>(length)).c_str());
    }
    case DEV_TYPE_PWRGATEWAY:
    case DEV_TYPE_GATEWAY:
    case DEV_TYPE_BLE:
      return 0;
    default:
      TAVO_LOGW("device type error,type:%s!\n", product_get_subdev_type_str(entry->dev_type));
      return -1;
  }
}

namespace {

// Controls every device `pick` chooses; the number controlled.
template <typename Pick>
int ctrl_batch(const char* command, Pick pick) {
  tavo_register_guard reg;
  tavo_host_info_t* host = product_get_host_list();
  int n = 0;
  const int length = static_cast<int>(strlen(command));
  // Collected first: a control may change the register.
  std::vector<std::string> macs;
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    if (host->subList[i] != nullptr && pick(host->subList[i])) macs.emplace_back(host->subList[i]->mac);
  }
  for (const std::string& mac : macs) {
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    if (e != nullptr && product_subdev_ctrl_handle(e, command, length) == 0) ++n;
  }
  return n;
}

bool room_args_ok(unsigned roomId, const char* command) {
  if (roomId == 0 || command == nullptr) {
    TAVO_LOGW("oomid or command or host is error;\n");
    return false;
  }
  return true;
}

}  // namespace

int subdev_ctrl_batch_by_type(dev_type_t type, const char* command) {
  TAVO_CHECK_ARG(command != nullptr && single_class(type));
  bool first_only = type == DEV_TYPE_OPGATEWAY;
  bool taken = false;
  return ctrl_batch(command, [&](const tavo_subdev_list_t* e) {
    if (e->dev_type != type || (first_only && taken)) return false;
    taken = true;
    return true;
  });
}

int subdev_ctrl_batch_by_roomid(unsigned roomId, const char* command) {
  if (!room_args_ok(roomId, command)) return -1;
  return ctrl_batch(command, [&](const tavo_subdev_list_t* e) { return e->roomId == roomId; });
}

int subdev_ctrl_batch_by_roomid_devType(unsigned roomId, dev_type_t type, const char* command) {
  if (!room_args_ok(roomId, command)) return -1;
  return ctrl_batch(command, [&](const tavo_subdev_list_t* e) { return e->roomId == roomId && e->dev_type == type; });
}

int subdev_nonFast_ctrl_batch_by_roomid(unsigned roomId, const char* command) {
  if (!room_args_ok(roomId, command)) return -1;
  return ctrl_batch(command, [&](const tavo_subdev_list_t* e) {
    return e->roomId == roomId && e->dev_type != DEV_TYPE_FASTCON && e->dev_type != DEV_TYPE_CENTCTRL &&
           e->dev_type != DEV_TYPE_UDP;
  });
}

int tavo_send_jsonStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  tavo_jsonStatus_handle(entry);
  return 0;
}

int request_handle_status(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const char* mac = tavo_json_str(body, "mac");
  if (mac == nullptr) mac = tavo_json_str(body, "sub");
  tavo_register_guard reg;
  if (mac != nullptr) return status_single(mac, body, req, entry);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "list");
  if (!cJSON_IsArray(list)) {
    TAVO_LOGW("status packet have not 'mac' or 'list' key!\n");
    return -1;
  }
  return status_list(list, req);
}

int request_handle_binStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  return bin_status_handle(body, req, entry, "binStatus");
}

int request_handle_statusCheckRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  return bin_status_handle(body, req, entry, "binStatus");
}

int request_handle_dat(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  tavo_register_guard reg;
  if (!registered(entry) || !single_class(entry->dev_type) || entry->mac[0] == '\0') {
    TAVO_LOGW("dat packet from a device that is not bound!\n");
    return -1;
  }
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(body, "opt");
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(body, "p");
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    names = cJSON_GetObjectItemCaseSensitive(body, "cols");
    values = cJSON_GetObjectItemCaseSensitive(body, "dat");
  }
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    TAVO_LOGW("dat packet have not 'opt' and 'p' keys!\n");
    return -1;
  }
  cjson_ptr status(cJSON_CreateObject());
  cJSON_AddItemToObject(status.get(), "opt", cJSON_Duplicate(names, 1));
  cJSON_AddItemToObject(status.get(), "p", cJSON_Duplicate(values, 1));
  cJSON_AddStringToObject(status.get(), "t", "dat");
  if (entry_status_store(entry, tavo_json_print(status.get())) != 0) return -1;
  tavo_jsonStatus_handle(entry);
  return 0;
}

int request_handle_jsonStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  if (!registered(entry)) {
    TAVO_LOGW("jsonStatus packet from a device that is not bound!\n");
    return -1;
  }
  cjson_ptr merged;
  if (entry->dev_type == DEV_TYPE_WIFI) {
    // A Wi-Fi device reports changes: they update its shadow state.
    merged = entry_status(entry);
    if (!merged) merged.reset(cJSON_CreateObject());
    const cJSON* cols = cJSON_GetObjectItemCaseSensitive(body, "cols");
    const cJSON* dat = cJSON_GetObjectItemCaseSensitive(body, "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
      TAVO_LOGW("jsonStatus packet have not 'cols' and 'dat' keys!\n");
      return -1;
    }
    cJSON* m_cols = cJSON_GetObjectItemCaseSensitive(merged.get(), "cols");
    cJSON* m_dat = cJSON_GetObjectItemCaseSensitive(merged.get(), "dat");
    if (!cJSON_IsArray(m_cols) || !cJSON_IsArray(m_dat)) {
      cJSON_DeleteItemFromObjectCaseSensitive(merged.get(), "cols");
      cJSON_DeleteItemFromObjectCaseSensitive(merged.get(), "dat");
      m_cols = cJSON_AddArrayToObject(merged.get(), "cols");
      m_dat = cJSON_AddArrayToObject(merged.get(), "dat");
    }
    int i = 0;
    for (const cJSON* c = cols->child; c != nullptr; c = c->next, ++i) {
      const cJSON* v = cJSON_GetArrayItem(dat, i);
      if (!cJSON_IsString(c) || v == nullptr) continue;
      int at = 0;
      const cJSON* m = m_cols->child;
      for (; m != nullptr; m = m->next, ++at) {
        if (cJSON_IsString(m) && strcmp(m->valuestring, c->valuestring) == 0) break;
      }
      if (m != nullptr && at < cJSON_GetArraySize(m_dat)) {
        cJSON_ReplaceItemInArray(m_dat, at, cJSON_Duplicate(v, 1));
      } else {
        cJSON_AddItemToArray(m_cols, cJSON_CreateString(c->valuestring));
        cJSON_AddItemToArray(m_dat, cJSON_Duplicate(v, 1));
      }
    }
  }
  if (entry_status_store(entry, tavo_json_print(merged ? merged.get() : body)) != 0) return -1;
  if (entry->dev_type == DEV_TYPE_PWRGATEWAY || entry->dev_type == DEV_TYPE_CENTCTRL) {
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS_MQTT, entry->mac);
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, entry->mac);
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "ret");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_jsonCmd(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const char* t = tavo_json_str(body, "t");
  const bool json_cmd = t != nullptr && strcasecmp(t, "jsonCmd") == 0;
  tavo_register_guard reg;
  tavo_subdev_list_t* target = entry;
  const char* mac = tavo_json_str(body, "mac");
  if (json_cmd) {
    if (mac == nullptr) {
      TAVO_LOGW("jsonCmd packet have not 'mac' key!\n");
      return -1;
    }
    target = product_get_subdev_form_host(mac);
  }
  if (target == nullptr) {
    TAVO_LOGW("'%s' device is not bound!\n", mac != nullptr ? mac : "");
    return -1;
  }
  if (!single_class(target->dev_type)) {
    TAVO_LOGW("device type error!\n");
    return -1;
  }
  const char* sub = tavo_json_str(body, "sub");
  const char* mid = tavo_json_str(body, "mid");
  cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  for (const char* key : {"opt", "p"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, key);
    if (item != nullptr) cJSON_AddItemToObject(cmd.get(), key, cJSON_Duplicate(item, 1));
  }
  cJSON_AddStringToObject(cmd.get(), "sub", sub != nullptr ? sub : target->mac);
  cJSON_AddStringToObject(cmd.get(), "mid", mid != nullptr ? mid : target->mid);
  cJSON_AddStringToObject(cmd.get(), "mac", target->mac);
  const std::string text = tavo_json_print(cmd.get());
  // A command that could not be given is not answered as given.
  if (product_subdev_ctrl_handle(target, text.c_str(), static_cast<int>(text.size())) != 0) {
    TAVO_LOGW("'%s' control failed\n", target->mac);
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "res");
  if (!json_cmd) {
    cJSON_AddNumberToObject(obj.get(), "r", 200);
    cJSON_AddStringToObject(obj.get(), "mac", target->mac);
    return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
  }
  cJSON_AddNumberToObject(obj.get(), "r", target->online ? 200 : 405);
  cJSON_AddStringToObject(obj.get(), "mac", mac);
  if (sub != nullptr) cJSON_AddStringToObject(obj.get(), "sub", sub);
  for (const char* key : {"opt", "p"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, key);
    if (item != nullptr) cJSON_AddItemToObject(obj.get(), key, cJSON_Duplicate(item, 1));
  }
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_res(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  long long r = 0;
  if (!json_whole(cJSON_GetObjectItemCaseSensitive(body, "r"), INT32_MIN, INT32_MAX, &r)) {
    TAVO_LOGW("res packet have not 'r' key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  if (entry->dev_type == DEV_TYPE_UDP) entry->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());
  if (r != 200) {
    TAVO_LOGW("res packet r is not 200, r-> %d\n", static_cast<int>(r));
    return 0;
  }
  bincmd_res_t result = FLAG_RES_SUCCESS;
  if (entry->dev_type == DEV_TYPE_UDP) {
    if (cJSON_GetObjectItemCaseSensitive(body, "code") != nullptr) result = FLAG_RES_FAILURE;
  } else if (entry->dev_type != DEV_TYPE_CENTCTRL && entry->dev_type != DEV_TYPE_WIFI) {
    return 0;
  }
  bincmd_retry_ack(entry->mac, result);
  return 0;
}

int request_handle_ret(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  long long r = 0;
  if (!json_whole(cJSON_GetObjectItemCaseSensitive(body, "r"), INT32_MIN, INT32_MAX, &r)) {
    TAVO_LOGW("ret packet have not 'r' key!\n");
    return -1;
  }
  if (r == 200 && entry != nullptr && entry->dev_type == DEV_TYPE_MINIPRO) checkRes_send_retry_cansle();
  return 0;
}

int request_handle_configStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const char* oper = tavo_json_str(body, "oper");
  const std::string path = tavo_path("/data/domuso/data/config_buffer");
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "configStatusAck");
  if (oper != nullptr && strcmp(oper, "w") == 0) {
    const char* data = tavo_json_str(body, "data");
    if (data == nullptr) {
      TAVO_LOGW("configStatus packet have not 'data' key!\n");
      return -1;
    }
    if (tavo_file_write_atomic(path, data, strlen(data)) != 0) {
      TAVO_LOGW("config buffer write fail!\n");
      return -1;
    }
  } else if (oper != nullptr && strcmp(oper, "r") == 0) {
    std::string text;
    struct stat st{};
    if (access(path.c_str(), F_OK) != 0) {
      TAVO_LOGW("the file is not existent!\n");
    } else if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= TAVO_REQUEST_BUF_SIZE) {
      TAVO_LOGW("stat get  fail!\n");
    } else {
      FILE* f = fopen(path.c_str(), "rb");
      if (f != nullptr) {
        std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 1);
        text.assign(buf.data(), fread(buf.data(), 1, static_cast<std::size_t>(st.st_size), f));
        fclose(f);
      }
      // Up to the first NUL: the reply is a text.
      text.resize(strnlen(text.c_str(), text.size()));
    }
    cJSON_AddStringToObject(obj.get(), "data", text.c_str());
  } else {
    TAVO_LOGW("configStatus oper is illegal!\n");
    return -1;
  }
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_time(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const char* t = tavo_json_str(body, "t");
  const char* mac = tavo_json_str(body, "mac");
  long long timeid = 0;
  if (t == nullptr || mac == nullptr ||
      !json_whole(cJSON_GetObjectItemCaseSensitive(body, "timeid"), 0, INT32_MAX, &timeid)) {
    TAVO_LOGW("json_mac or json_tid is null\n");
    return -1;
  }
  const bool del = strcasecmp(t, "DeleteTiming") == 0;
  if (!del) {
    long long v = 0;
    static const struct {
      const char* key;
      double lo, hi;
    } fields[] = {{"mday", 0, INT32_MAX}, {"hour", 0, 23}, {"min", 0, 59}, {"action", 0, INT32_MAX}, {"enable", 0, 1}};
    for (const auto& f : fields) {
      if (!json_whole(cJSON_GetObjectItemCaseSensitive(body, f.key), f.lo, f.hi, &v)) {
        TAVO_LOGW("json_mday json_hour json_min json_action json_enable is null\n");
        return -1;
      }
    }
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  if (dev == nullptr) {
    TAVO_LOGW("subdev is not exist\n");
    return -1;
  }
  int result = del                                 ? timer_app_delete(dev->mac, timeid)
               : strcasecmp(t, "AddTiming") == 0 ? timer_node_Add(dev->mac, timeid, body)
                                                   : timer_node_Modify(dev->mac, timeid, body);
  cJSON* tres = cJSON_CreateObject();
  cJSON_AddStringToObject(tres, "t", "tres");
  cJSON_AddNumberToObject(tres, "r", result);
  cJSON_AddNumberToObject(tres, "timeid", static_cast<double>(timeid));
  cJSON_AddStringToObject(tres, "mac", dev->mac);
  cjson_ptr payload(event_msg_payload_aseemble(product_get_host_mac_str(), dev->mac, dev->mid, tres));
  if (!payload) return -1;
  // Over the cloud the answer goes to the schedule topic of the home and the
  // device, not the usual response topic.
  snprintf(req->rsp_topic, sizeof req->rsp_topic, "TimerRsp/%s/%s", product_get_mac_str(), dev->mac);
  reply_json(req, payload.get(), AES_KEY_TYPE_NONE);
  if (result == 200) {
    // The other apps learn the change and the whole list from the local bus.
    char* command = strdup(tavo_json_print(body).c_str());
    TAVO_CHECK_MALLOC(command, 1);
    if (tavo_event_loop_send(TAVO_EVENT_TIMER_BROADCAST, command) != 0) free(command);
    char* list = timer_app_list_get_Timedat();
    if (list != nullptr && tavo_event_loop_send(TAVO_EVENT_TIMER_INFO, list) != 0) free(list);
  }
  return 0;
}

int request_handle_binSubStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  req->rsp_size = 0;
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(body, "t");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(body, "mac");
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(body, "binSubStatus");
  if (t == nullptr || mac == nullptr || inner == nullptr) {
    TAVO_LOGW("t_json or mac_json or status_json is NULL!\n");
    return -1;
  }
  if (!cJSON_IsString(t) || !cJSON_IsString(mac) || !cJSON_IsObject(inner)) {
    TAVO_LOGW("t_json or mac_json or status_json type illegal!\n");
    return -1;
  }
  const cJSON* it = cJSON_GetObjectItemCaseSensitive(inner, "t");
  const cJSON* imac = cJSON_GetObjectItemCaseSensitive(inner, "mac");
  const cJSON* imid = cJSON_GetObjectItemCaseSensitive(inner, "mid");
  const cJSON* istatus = cJSON_GetObjectItemCaseSensitive(inner, "binStatus");
  if (it == nullptr || imac == nullptr || imid == nullptr || istatus == nullptr) {
    TAVO_LOGW("json_t or json_mac or json_mid or json_status is NULL!\n");
    return -1;
  }
  if (!cJSON_IsString(it) || !cJSON_IsString(imac) || !cJSON_IsString(imid) || !cJSON_IsString(istatus)) {
    TAVO_LOGW("json_t or json_mac or json_mid or  json_status type illegal!\n");
    return -1;
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* gateway = product_get_subdev_form_host(mac->valuestring);
  if (strcmp(t->valuestring, "binSubStatus") != 0 || gateway == nullptr) {
    TAVO_LOGW("type isn't binSubStatus package or haven't %s sub device!\n", mac->valuestring);
    return -1;
  }
  if (strcmp(it->valuestring, "binStatus") != 0) {
    TAVO_LOGW("type isn't binStatus package!\n");
    return -1;
  }
  tavo_subdev_list_t* child = product_get_subsubdev_form_host(gateway->mac, imac->valuestring);
  if (child == nullptr) {
    // The MAC and model id must fit their fields whole: a cut one names
    // another device or model.
    if (strlen(imac->valuestring) >= sizeof child->mac) {
      TAVO_LOGW("json_mac valuestring length bigger than 15!\n");
      return -1;
    }
    tavo_subdev_list_t rec{};
    if (strlen(imid->valuestring) >= sizeof rec.mid) {
      TAVO_LOGW("json_mid valuestring is too long!\n");
      return -1;
    }
    tavo_text_copy(rec.mac, imac->valuestring);
    tavo_text_copy(rec.mid, imid->valuestring);
    rec.macId = -1;
    rec.dev_socket.fd = -1;
    rec.online = 1;
    child = product_add_subsubdev_to_host(gateway, &rec);
    if (child == nullptr) return -1;
  }
  const std::string text = tavo_json_print(inner);
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(child->mid, text.c_str(), out.data());
  if (n < 0 || entry_status_store(child, std::string(out.data(), static_cast<std::size_t>(n))) != 0) {
    TAVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  if (event_sub_subdev_status_publish(gateway, child) != 0) {
    TAVO_LOGW("event_event_persistent_publish failed\n");
    return -1;
  }
  return 0;
}

int request_handle_binSubEvent(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  const char* mac = tavo_json_str(body, "mac");
  const char* event = tavo_json_str(body, "binEvent");
  if (mac == nullptr || event == nullptr) {
    TAVO_LOGW("binSubEvent packet have not 'mac' or 'binEvent' key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  tavo_subdev_list_t* child = product_get_subsubdev_form_host(entry->mac, mac);
  if (child == nullptr) {
    TAVO_LOGW("'%s' is not a sub-sub device of '%s'!\n", mac, entry->mac);
    return -1;
  }
  const std::string text = tavo_json_print(body);
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(child->mid, text.c_str(), out.data());
  if (n < 0 || n >= TAVO_CONVERTER_OUT_SIZE) {
    TAVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  return product_subsubdev_event_insert(entry, child, std::string(out.data(), static_cast<std::size_t>(n)).c_str(), 1);
}

int request_handle_upgrade(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(body, "t");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(body, "mac");
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(body, "url");
  if (t == nullptr || mac == nullptr || url == nullptr) {
    TAVO_LOGW("t_json or mac_json or url_json is null!\n");
    return -1;
  }
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "upgrade") != 0) {
    TAVO_LOGW("this isn't upgrade!\n");
    return -1;
  }
  if (!cJSON_IsString(mac) || strcmp(mac->valuestring, product_get_mac_str()) != 0) {
    TAVO_LOGW("the target host isn't this machine\n");
    return -1;
  }
  // A cut URL names another file: longer ones are refused, not shortened.
  if (!cJSON_IsString(url) || strlen(url->valuestring) <= 8 || strlen(url->valuestring) > 255) {
    TAVO_LOGW("url is error!\n");
    return -1;
  }
  TAVO_LOGI("url : %s!\n", url->valuestring);
  // The order is acknowledged only once the download has it.
  if (tavo_ota_thread(url->valuestring) != 0) return -1;
  return reply_json(req, body, AES_KEY_TYPE_RANDOM);
}
