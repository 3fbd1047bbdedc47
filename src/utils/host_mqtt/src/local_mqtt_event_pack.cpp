// The bus's pure helpers: the event envelope (built and opened with the
// host keys), topic filter matching and the parameter-file lookup.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

namespace {

const char* key_for(const char* cid, int i) {
  if (i == AES_KEY_TYPE_DEFAULT) return product_get_default_key();
  // The home host's events travel under the home key, everyone else's under
  // the random key: the hub and the cloud relay open them by the same rule.
  const char* home = product_get_mac_str();
  if (cid != nullptr && home != nullptr && home[0] != '\0' && strcmp(cid, home) == 0) return product_get_home_key();
  return local_mqtt_random_key();
}

}  // namespace

bool local_mqtt_topic_match(const char* filter, const char* topic) {
  if (filter == nullptr || topic == nullptr) return false;
  const char* f = filter;
  const char* t = topic;
  for (;;) {
    if (*f == '#') return true;
    if (*f == '+') {
      while (*t != '\0' && *t != '/') ++t;
      ++f;
      continue;
    }
    if (*f == '\0') return *t == '\0';
    if (*t == '\0') return strcmp(f, "/#") == 0;  // "a/#" also matches "a"
    if (*f != *t) return false;
    ++f;
    ++t;
  }
}

int get_data_from_config(const char* key, void* value, int size, param_type_t kind) {
  TAVO_CHECK_ARG(key != nullptr && value != nullptr && size > 0);
  std::string path = tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME);
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    TAVO_LOGW("%s is not exist!\n", TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  char buf[TAVO_PARAMS_MAX_SIZE + 1];
  size_t n = fread(buf, 1, TAVO_PARAMS_MAX_SIZE, f);
  fclose(f);
  buf[n] = '\0';
  if (n == 0) {
    TAVO_LOGW("%s key read is fail from %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  cjson_ptr root = tavo_json_parse(buf);
  if (!root) {
    TAVO_LOGW("the tavo_config file haven't json data:%s\n", buf);
    return -1;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
  if (item == nullptr) {
    TAVO_LOGW("%s key is not exist in %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  if (cJSON_IsString(item)) {
    snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", item->valuestring);
  } else if (cJSON_IsNumber(item) && kind == TYPE_NUMBER && static_cast<size_t>(size) >= sizeof(int)) {
    *static_cast<int*>(value) = item->valueint;
  } else {
    TAVO_LOGW("%s key is not exist in %s\n", key, TAVO_PARAMS_FILE_NAME);
    return -1;
  }
  return 0;
}

cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack) {
  if (i < AES_KEY_TYPE_RANDOM || i > AES_KEY_TYPE_NONE) {
    TAVO_LOGW("i value input is error %d\n", i);
    return nullptr;
  }
  if (pack == nullptr) pack = "";
  std::string body = pack;
  if (i != AES_KEY_TYPE_NONE) {
    const char* key = key_for(cid, i);
    size_t len = strlen(pack);
    std::vector<char> buf(std::max(tavo_aes_encrypt_buffer_size(len), 2 * (len + 64)));
    memcpy(buf.data(), pack, len + 1);
    int size = 0;
    if (tavo_aes_encrypt(key, buf.data(), &size) != 0) {
      TAVO_LOGW("aes encrypt fail,pack is %s,random_key is %s\n", pack, key);
      return nullptr;
    }
    TAVO_LOGI("aes encrypt successfully,pack is %s,random_key is %s\n", pack, key);
    body.assign(buf.data(), static_cast<size_t>(size));
  }
  cJSON* env = cJSON_CreateObject();
  if (env == nullptr) return nullptr;
  cJSON_AddStringToObject(env, "cid", cid != nullptr ? cid : "");
  cJSON_AddStringToObject(env, "tcid", tcid != nullptr ? tcid : "");
  cJSON_AddNumberToObject(env, "uid", uid);
  cJSON_AddStringToObject(env, "t", "pack");
  cJSON_AddNumberToObject(env, "i", i);
  cJSON_AddStringToObject(env, "pack", body.c_str());
  return env;
}

cJSON* local_mqtt_get_pack_str(const char* text, const char* key, int plaintext) {
  if (key == nullptr) {
    TAVO_LOGW("aes_key is NULL\n");
    return nullptr;
  }
  cjson_ptr env = tavo_json_parse(text);
  if (!env) {
    TAVO_LOGW("input data is cjson type\n");
    return nullptr;
  }
  const char* pack = tavo_json_str(env.get(), "pack");
  if (pack == nullptr) {
    TAVO_LOGW("pack_json is null\n");
    return nullptr;
  }
  // A plain envelope says so itself; decrypting its text could only fail.
  const cJSON* sel = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  bool plain = cJSON_IsNumber(sel) && sel->valueint == AES_KEY_TYPE_NONE;
  std::string buf(pack);
  if (!plain) {
    int size = 0;
    if (tavo_aes_decrypt(key, buf.data(), &size) != 0) buf.clear();
    else buf.resize(static_cast<size_t>(size));
  }
  cjson_ptr payload = tavo_json_parse(buf.c_str());
  if (!payload) {
    TAVO_LOGW("payload_json is null\n");
    return nullptr;
  }
  if (plaintext != 1) return payload.release();
  const cJSON* plain_json = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
  if (plain_json == nullptr) {
    TAVO_LOGW("plain_json is null\n");
    return nullptr;
  }
  return cJSON_Duplicate(plain_json, 1);
}
