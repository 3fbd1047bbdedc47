#include "tavo_http_service.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"

namespace {

cjson_ptr http_config() {
  char* text = nullptr;
  if (tavo_file_read(tavo_path(TAVO_HTTP_CONFIG_PATH).c_str(), &text) != 1) return nullptr;
  cjson_ptr doc = tavo_json_parse(text);
  free(text);
  return doc;
}

}  // namespace

tavo_http_env_t tavo_http_env_from_dishost(const char* dis_host) {
  if (dis_host != nullptr && strstr(dis_host, "kf") != nullptr) return TAVO_HTTP_ENV_DEV;
  if (dis_host != nullptr && strstr(dis_host, "ts") != nullptr) return TAVO_HTTP_ENV_TEST;
  return TAVO_HTTP_ENV_PROD;
}

tavo_http_env_t tavo_http_env_from_name(const char* download_env) {
  if (download_env != nullptr && strcmp(download_env, "dev") == 0) return TAVO_HTTP_ENV_DEV;
  if (download_env != nullptr && strcmp(download_env, "test") == 0) return TAVO_HTTP_ENV_TEST;
  return TAVO_HTTP_ENV_PROD;
}

std::string tavo_http_sign(const char* partner_key, const char* action, const char* time_ms, const char* random6,
                           const char* body) {
  std::string text;
  for (const char* part : {partner_key, action, time_ms, random6, body}) text += part != nullptr ? part : "";
  char hex[33] = {0};
  if (md5_to_hex_string_small(text.c_str(), hex) != 0) return {};
  return hex;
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
  if (ca == nullptr || ca[0] != '/') return {};
  std::string path = tavo_path(ca);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return path;
}

// ---- the open platform's archive transfers ------------------------------------

namespace {

constexpr const char* kUploadAction = "installMaintainHostFileUpload";
constexpr const char* kDownloadAction = "installMaintainHostFileDownload";
constexpr long kTransferTimeout = 600;
constexpr std::size_t kReplyMax = 64 * 1024;

struct platform_t {
  std::string base, third_id, partner_key, platform_key, ca;
};

bool platform_get(tavo_http_env_t env, platform_t* p) {
  cjson_ptr doc = http_config();
  const char* name = env == TAVO_HTTP_ENV_DEV ? "dev" : env == TAVO_HTTP_ENV_TEST ? "test" : "prod";
  const char* base = tavo_json_str(cJSON_GetObjectItemCaseSensitive(doc.get(), "maintainHost"), name);
  const char* third = tavo_json_str(doc.get(), "thirdId");
  const char* partner = tavo_json_str(doc.get(), "partnerKey");
  const char* platform = tavo_json_str(doc.get(), "platformKey");
  if (base == nullptr || third == nullptr || partner == nullptr || platform == nullptr) {
    TAVO_LOGW("no open platform endpoint or keys in %s\n", TAVO_HTTP_CONFIG_PATH);
    return false;
  }
  *p = {base, third, partner, platform, tavo_http_ca_file()};
  return true;
}

// The body sealed with the platform key, as the packets are.
std::string platform_seal(const std::string& key, const std::string& text) {
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

curl_slist* platform_headers(const platform_t& p, const char* action, const std::string& cipher,
                             const char* content_type) {
  char time_ms[24], random6[7] = {0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(time_ms, sizeof time_ms, "%lld", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  random_key_create(random6, 6);
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("thirdId: " + p.third_id).c_str());
  h = curl_slist_append(h, (std::string("action: ") + action).c_str());
  h = curl_slist_append(h, (std::string("t: ") + time_ms).c_str());
  h = curl_slist_append(h, (std::string("r: ") + random6).c_str());
  h = curl_slist_append(h, ("vc: " + tavo_http_sign(p.partner_key.c_str(), action, time_ms, random6, cipher.c_str())).c_str());
  if (content_type != nullptr) h = curl_slist_append(h, content_type);
  return h;
}

CURL* platform_curl(const platform_t& p, const std::string& url, curl_slist* headers) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* curl = ready ? curl_easy_init() : nullptr;
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeout);
  if (!p.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, p.ca.c_str());
  return curl;
}

std::size_t reply_append(char* ptr, std::size_t size, std::size_t nmemb, void* data) {
  auto* text = static_cast<std::string*>(data);
  if (text->size() + size * nmemb > kReplyMax) return 0;
  text->append(ptr, size * nmemb);
  return size * nmemb;
}

// Logged in steps of a tenth, not on every callback.
int upload_progress(void* data, curl_off_t, curl_off_t, curl_off_t total, curl_off_t now) {
  auto* last = static_cast<int*>(data);
  if (total <= 0) return 0;
  const int tenth = static_cast<int>(now * 10 / total);
  if (tenth != *last) {
    *last = tenth;
    TAVO_LOGI("Upload progress: %.2f%%\n", static_cast<double>(now) * 100.0 / static_cast<double>(total));
  }
  return 0;
}

// One upload attempt: 0 when the platform's decrypted "code" is 0.
int upload_once(const platform_t& p, const std::string& cipher, const char* archive_path) {
  curl_slist* headers = platform_headers(p, kUploadAction, cipher, nullptr);
  CURL* curl = platform_curl(p, p.base + "/api/host/file/hostUpload", headers);
  if (curl == nullptr) {
    curl_slist_free_all(headers);
    return -1;
  }
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "data");
  curl_mime_data(part, cipher.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, archive_path);
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, reply_append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, upload_progress);
  int last_tenth = -1;
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &last_tenth);
  const CURLcode res = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  curl_mime_free(form);
  curl_slist_free_all(headers);
  if (res != CURLE_OK) {
    TAVO_LOGW("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    return -1;
  }
  if (code != 200) {
    TAVO_LOGW("Failed to upload file. HTTP response code: %ld\n", code);
    return -1;
  }
  cjson_ptr answer = tavo_json_parse(reply.c_str());
  long long error_code = -1;
  const char* result = tavo_json_str(answer.get(), "result");
  if (!tavo_json_member_whole(answer.get(), "errorCode", -1e9, 1e9, &error_code) || error_code != 0 || result == nullptr) {
    TAVO_LOGW("request of upload host data is failed\n");
    return -1;
  }
  std::vector<char> plain(result, result + strlen(result) + 1);
  int size = 0;
  cjson_ptr inner = tavo_aes_decrypt(p.platform_key.c_str(), plain.data(), &size) == 0 ? tavo_json_parse(plain.data()) : nullptr;
  long long inner_code = -1;
  if (!tavo_json_member_whole(inner.get(), "code", -1e9, 1e9, &inner_code)) {
    TAVO_LOGW("request of upload host data is error\n");
    return -1;
  }
  if (inner_code != 0) {
    TAVO_LOGW("request of upload host data is failed\n");
    return -1;
  }
  TAVO_LOGI("backup file upload successfully\n");
  return 0;
}

}  // namespace

int tavo_http_host_file_upload(tavo_http_env_t env, const char* host_mac, const char* archive_path) {
  platform_t p;
  if (host_mac == nullptr || archive_path == nullptr || !platform_get(env, &p)) return -1;
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "mac", host_mac);
  const std::string cipher = platform_seal(p.platform_key, tavo_json_print(body.get()));
  if (cipher.empty()) return -1;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (upload_once(p, cipher, archive_path) == 0) return 0;
    if (attempt < 3) tavo_clock_sleep_ms(attempt * 1000L);
  }
  return -1;
}

int tavo_http_host_file_download(tavo_http_env_t env, const char* host_mac, int id, const char* out_path) {
  platform_t p;
  if (host_mac == nullptr || out_path == nullptr || !platform_get(env, &p)) return -1;
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "mac", host_mac);
  cJSON_AddNumberToObject(body.get(), "id", id);
  const std::string cipher = platform_seal(p.platform_key, tavo_json_print(body.get()));
  if (cipher.empty()) return -1;
  FILE* out = fopen(out_path, "wb");
  if (out == nullptr) return -1;
  curl_slist* headers = platform_headers(p, kDownloadAction, cipher, "Content-Type: text/plain");
  CURL* curl = platform_curl(p, p.base + "/api/host/file/hostDownload", headers);
  CURLcode res = CURLE_FAILED_INIT;
  long code = 0;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, cipher.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    res = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
  }
  curl_slist_free_all(headers);
  const bool written = fclose(out) == 0;
  if (res != CURLE_OK) TAVO_LOGW("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
  return res == CURLE_OK && code == 200 && written ? 0 : -1;
}
