// Command builders and batch control (see tavo_handle_ctrl.h): the converter
// call, the control of one device by its class, and the batch controls.
#include "tavo_handle_ctrl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "json_hex_transfer.h"
#include "tavo_handle_retry.h"
#include "tavo_pending.h"
#include "tavo_uds_pub.h"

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
  // Sized for 4 output characters per 3 input bytes, plus padding and the NUL. Example: 10 bytes
  // give 3*4+8 = 20 slots, while the encoded text needs 16 characters.
  const std::size_t cmd_len = strlen(jsonCmd);
  std::vector<char> cmd_b64(cmd_len / 3 * 4 + 8);
  tavo_hex_base64_encode(jsonCmd, static_cast<int>(cmd_len), cmd_b64.data());

  if (entry->binParam == nullptr) {
    TAVO_LOGW("'%s' binParam is NULL, Unable to control!\n", entry->mac);
    return -1;
  }
  // binParam is itself JSON text; only its base64Param string is passed to the converter.
  cjson_ptr param = tavo_json_parse(entry->binParam);
  const char* base64_param = tavo_json_str(param.get(), "base64Param");
  if (base64_param == nullptr) {
    TAVO_LOGW("'%s' binParam have not base64Param!\n", entry->mac);
    return -1;
  }

  // The converter input is {"requestParam":"<Base64 command>","binParam":"<base64Param>",
  // "ver":"<ver>"}.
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
  // The converter is selected by the entry's mid. A length equal to out_size or greater is
  // refused, because the text would have filled or overrun the buffer.
  int n = json_to_hex(entry->mid, input.c_str(), out.data());
  if (n < 0 || static_cast<std::size_t>(n) >= out_size) {
    TAVO_LOGW("[%d]json_to_hex is fail!\n", n);
    return -1;
  }
  result.assign(out.data(), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// On first use the buffer size is 4 x binParam_size, raised to n+1 if the text needs more; for
// example binParam_size 100 with n 450 gives 451 bytes. Later growth goes to n+512.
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

// Leaves the entry unchanged. n >= bufsize fails, so the text and its NUL always fit; a 64-byte
// buffer holds at most 63 characters.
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

namespace {

// Prepares the entry's binCmd buffer for a command of `length` bytes.
int bincmd_buffer_prepare(tavo_subdev_list_t* entry, int length) {
  // The first allocation is zeroed: 4 x binParam_size, or 1024 bytes when there is no binParam,
  // which only a UDP device is refused for. Growth keeps room for the NUL that callers write after
  // length bytes; for example, length 1024 in a 1024-byte buffer grows it to 1536.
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

// The host is controlled before the register guard is taken. Bus classes copy the command into
// binCmd and publish it as a control. UDP converts "cmd" commands to binary, queues them and
// publishes the request event. Wi-Fi sends "cmd" commands retitled "jsonCmd". Power gateways,
// gateways and BLE devices return 0 and nothing is sent.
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
      // Copied with its explicit length, because command is not read as a NUL-terminated text.
      std::string text(command, static_cast<std::size_t>(length));
      if (t != nullptr && strcmp(t, "cmd") == 0) {
        std::vector<char> buf(TAVO_CONVERTER_OUT_SIZE);
        if (tavo_json_to_hex_to_buffer(text.c_str(), entry, buf.data(), static_cast<int>(buf.size())) < 0) return -1;
        // The buffer variant always terminates its text, so the copy stops at the converted
        // command.
        text = buf.data();
      }
      if (subdev_udp_bincmd_ctrl(entry, text.c_str()) != 0) return -1;
      // The result of publishing is not checked; the control already counts as done once the
      // command is queued.
      pub_binReques_event(entry, text.c_str(), static_cast<int>(text.size()));
      return 0;
    }
    case DEV_TYPE_WIFI: {
      if (bincmd_buffer_prepare(entry, length) != 0) return -1;
      cjson_ptr cmd = tavo_json_parse(command);
      const char* t = tavo_json_str(cmd.get(), "t");
      if (t != nullptr && strcmp(t, "cmd") == 0) {
        // Example: {"t":"cmd","p":...} goes to a Wi-Fi device as {"t":"jsonCmd","p":...}; any
        // other t is sent as received.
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
  // Scans no more than devCnt or TAVO_SUBDEV_LIST_SIZE slots, whichever is smaller, and counts
  // only the controls that returned 0.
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
    // Looked up again by mac, so a device removed by an earlier control is skipped instead of
    // being used.
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    if (e != nullptr && product_subdev_ctrl_handle(e, command, length) == 0) ++n;
  }
  return n;
}

bool room_args_ok(unsigned roomId, const char* command) {
  // Room 0 is refused, so no room batch ever addresses devices with roomId 0.
  if (roomId == 0 || command == nullptr) {
    TAVO_LOGW("oomid or command or host is error;\n");
    return false;
  }
  return true;
}

}  // namespace

int subdev_ctrl_batch_by_type(dev_type_t type, const char* command) {
  TAVO_CHECK_ARG(command != nullptr && tavo_single_class(type));
  // For DEV_TYPE_OPGATEWAY only the first matching entry in list order is controlled; for example,
  // two such gateways give a count of at most 1.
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

// The same room batch, but fast-control, central-controller and UDP devices are left out.
int subdev_nonFast_ctrl_batch_by_roomid(unsigned roomId, const char* command) {
  if (!room_args_ok(roomId, command)) return -1;
  return ctrl_batch(command, [&](const tavo_subdev_list_t* e) {
    return e->roomId == roomId && e->dev_type != DEV_TYPE_FASTCON && e->dev_type != DEV_TYPE_CENTCTRL &&
           e->dev_type != DEV_TYPE_UDP;
  });
}
