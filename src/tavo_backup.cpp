// The backup unit sits below identity and the bus; what it needs of them is
// handed down here at start.
#include "tavo_backup.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <string>

#include "common/tavo_backend.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "tavo_info.h"
#include "tavo_info_state.h"
#include "tavo_uds_pub.h"

namespace {

int copy_text(const char* text, char* out, std::size_t size) {
  if (text == nullptr || out == nullptr || size == 0) return -1;
  snprintf(out, size, "%s", text);
  return 0;
}

int default_key(char* out, std::size_t size) { return copy_text(product_get_default_key(), out, size); }
int host_mac(char* out, std::size_t size) { return copy_text(product_get_host_mac_str(), out, size); }
int dis_host(char* out, std::size_t size) { return copy_text(product_get_dis_host(), out, size); }
void activation_clear() { product_set_activation(0, 1); }
void publish_result(const char* what, const char* result) { event_host_publish(what, result, 0); }
void result_to_cloud(int code, int id) { cloud_backup_result(code, std::to_string(id).c_str()); }
// The host status channel that carries a restore's progress is not part of
// this program: the two numbers are logged.
void host_mqtt_status(int state, int flag) { TAVO_LOGI("host restore status %d %d\n", state, flag); }

}  // namespace

void tavo_backup_init() {
  // Once, before any thread transfers: libcurl's implicit start is not
  // safe when two threads make their first handles at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tavo_backend_hooks_t h{};
  h.default_key = default_key;
  h.host_mac = host_mac;
  h.dis_host = dis_host;
  h.active_status = product_get_active_status;
  h.cloud_backup_sw = product_get_cloud_backup_sw;
  h.restore_status_get = product_get_resotre_status;
  h.restore_status_set = product_set_resotre_status;
  h.activation_clear = activation_clear;
  h.publish_result = publish_result;
  h.cloud_backup_result = result_to_cloud;
  h.update_host_mqtt_status = host_mqtt_status;
  tavo_backend_hooks_set(h);
}

int tavo_cloudbackup_handle(cJSON* body, void* /*unused*/) {
  long long id = 0;
  const char* mac = tavo_json_str(body, "hostMac");
  const char* env = tavo_json_str(body, "download_env");
  if (!tavo_json_member_whole(body, "id", INT32_MIN, INT32_MAX, &id) || mac == nullptr) {
    TAVO_LOGW("id or hostMac is null\n");
    return -1;
  }
  const char* self = product_get_host_mac_str();
  if (self == nullptr || strcasecmp(mac, self) != 0) {
    TAVO_LOGW("hostMac %s is not this host\n", mac);
    return -1;
  }
  cloud_restore_data_t data{};
  data.id = static_cast<int>(id);
  snprintf(data.hostMac, sizeof data.hostMac, "%s", mac);
  snprintf(data.download_env, sizeof data.download_env, "%s", env != nullptr ? env : "");
  tavo_backend_cloud_restore_set(data);
  return tavo_sd_restore_nblocking(2, 1);
}
