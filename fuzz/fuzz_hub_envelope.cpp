// The event hub's path from a received bus message to the handler call:
// object framing, envelope checks, sender classification, key choice,
// decryption, the prefix table and the handlers behind it.
//
// Input: one mode byte, the topic up to the first line feed, then the
// payload. Even modes hand the payload over as it came from the broker; odd
// modes first seal it as the payload of a genuine envelope (default key), so
// the handlers see fuzzed payloads instead of stopping at the decryption.
//
// The rows of the host's own key and parameter events are left out: their
// handler resets the host and reboots the board on request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_uds.h"

namespace {

const char* const kDefaultKey = "tavoDevDefault16";

void setup() {
  char root[] = "/tmp/tavo_fuzz_hub_XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  setenv("TAVO_ROOT", root, 1);
  tavo_board_init();
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_text_copy(tavo_dev_info.host_mac_str, static_cast<const char*>("02a0b1c2d3e41234"));
  tavo_text_copy(tavo_dev_info.home_mac_str, static_cast<const char*>("0a0b0c0d0e0f1111"));
  tavo_text_copy(tavo_dev_info.home_key, static_cast<const char*>("FuzzHomeKey01234"));
  tavo_text_copy(tavo_dev_info.random_key, static_cast<const char*>("FuzzRandomKey012"));
  tavo_text_copy(tavo_dev_info.default_key, kDefaultKey);
  tavo_subdev_list_t rec{};
  tavo_text_copy(rec.mac, static_cast<const char*>("a1b2c3d4e5f6"));
  tavo_text_copy(rec.key, static_cast<const char*>("DeviceKey0123456"));
  rec.dev_type = DEV_TYPE_UDP;
  rec.dev_socket.fd = -1;
  product_add_subdev_to_host(&rec);
}

bool host_control_topic(const std::string& topic) {
  for (const char* row : {"/key", "/parameter", "mqtt/connect", "/host", "/check", "opGateway/tokens"})
    if (topic.compare(0, strlen(row), row) == 0) return true;
  return false;
}

std::string sealed(const std::string& payload) {
  std::string text(payload.c_str());  // up to the first zero byte, as a text
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(kDefaultKey, buf.data(), &size) != 0) return {};
  cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "cid", "cloudservice");
  cJSON_AddStringToObject(env.get(), "tcid", "");
  cJSON_AddNumberToObject(env.get(), "uid", 0);
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", 1);
  cJSON_AddStringToObject(env.get(), "pack", std::string(buf.data(), static_cast<size_t>(size)).c_str());
  return tavo_json_print(env.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  std::string topic = rest.substr(0, nl);
  std::string payload = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  topic = topic.c_str();  // a broker topic holds no zero byte
  if (host_control_topic(topic)) return 0;
  if (data[0] & 1) payload = sealed(payload);
  tavo_uds_message_handle(topic.c_str(), payload.c_str());
  return 0;
}
