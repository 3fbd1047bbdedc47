/*
 * Reads the cloud HTTP configuration file afresh on each call and answers from it: the
 * version-service host for an environment, and a CA file path that is checked to exist; the
 * environment itself comes only from the distribution host's text.
 */
#include "tavo_http_service.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"

namespace {

cjson_ptr http_config() {
  char* text = nullptr;
  // Any read result other than 1 gives a null document.
  if (tavo_file_read(tavo_path(TAVO_HTTP_CONFIG_PATH).c_str(), &text) != 1) return nullptr;
  cjson_ptr doc = tavo_json_parse(text);
  free(text);
  return doc;
}

}  // namespace

tavo_http_env_t tavo_http_env_from_dishost(const char* dis_host) {
  // "kf" is tested first, so a host holding both "kf" and "ts" counts as development; a null host
  // is production.
  if (dis_host != nullptr && strstr(dis_host, "kf") != nullptr) return TAVO_HTTP_ENV_DEV;
  if (dis_host != nullptr && strstr(dis_host, "ts") != nullptr) return TAVO_HTTP_ENV_TEST;
  return TAVO_HTTP_ENV_PROD;
}

std::string tavo_http_version_host(tavo_http_env_t env) {
  cjson_ptr doc = http_config();
  const cJSON* hosts = cJSON_GetObjectItemCaseSensitive(doc.get(), "versionHost");
  const char* name = env == TAVO_HTTP_ENV_DEV ? "dev" : env == TAVO_HTTP_ENV_TEST ? "test" : "prod";
  const char* host = tavo_json_str(hosts, name);
  return host != nullptr ? host : "";
}

std::string tavo_http_ca_file() {
  cjson_ptr doc = http_config();
  const char* ca = tavo_json_str(doc.get(), "caFile");
  // Only a path starting with '/' is accepted.
  if (ca == nullptr || ca[0] != '/') return {};
  std::string path = tavo_path(ca);
  struct stat st{};
  // A missing file or a directory at the mapped path gives an empty result.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return path;
}
