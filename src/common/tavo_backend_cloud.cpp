// The cloud's install-and-maintenance service: signed uploads of outer
// archives and downloads by archive id. The account's values (partner id and
// key, platform key, one base address per environment) are configuration:
// "/usr/local/etc/tavo_maint.json", outside the data directory, so a restore
// never changes where the next backup goes.
//   {"thirdId": 10086, "partnerKey": "6 chars", "platformKey": "16 chars",
//    "dev": "https://...", "test": "https://...", "prod": "https://..."}
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_backend.h"
#include "common/tavo_backend_internal.h"
#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

constexpr const char* kConfig = "/usr/local/etc/tavo_maint.json";
constexpr const char* kUploadPath = "/api/host/file/hostUpload";
constexpr const char* kDownloadPath = "/api/host/file/hostDownload";
constexpr const char* kUploadAction = "installMaintainHostFileUpload";
constexpr const char* kDownloadAction = "installMaintainHostFileDownload";
// Caps each whole transfer at 600 s, and that cap covers sending the archive itself, not only the
// connection.
constexpr long kTimeoutSeconds = 600;
// Tries per upload. The pauses between tries grow with the try number, so three tries wait 1 s and
// then 2 s, with no pause after the last.
constexpr int kUploadAttempts = 3;

// One environment's account values. third_id is kept as text because it is only ever sent as a
// header line, and base is the single address that config_load picked.
struct maint_config {
  std::string third_id, partner_key, platform_key, base;
};

// The environment's base address: a cloud-requested restore names it, every
// other transfer follows the distribution-server host.
bool config_load(const char* env, maint_config* out) {
  char* text = nullptr;
  // Any result other than 1 from tavo_file_read counts as an unreadable configuration, so no
  // transfer is attempted.
  if (tavo_file_read(tavo_path(kConfig).c_str(), &text) != 1) {
    TAVO_LOGW("maintenance service is not configured (%s)\n", kConfig);
    return false;
  }
  cjson_ptr root = tavo_json_parse(text);
  free(text);
  // A given env picks "dev" or "test" only on an exact match; any other text, including an empty
  // one, picks "prod". With no env, a distribution host containing "kf" picks dev, then one
  // containing "ts" picks test. A missing hook leaves dis empty, which picks prod.
  const char* which = "prod";
  if (env != nullptr) {
    which = strcmp(env, "dev") == 0 ? "dev" : strcmp(env, "test") == 0 ? "test" : "prod";
  } else {
    const tavo_backend_hooks_t h = tavo_backend::hooks();
    char dis[128] = {0};
    if (h.dis_host != nullptr) h.dis_host(dis, sizeof dis);
    which = strstr(dis, "kf") != nullptr ? "dev" : strstr(dis, "ts") != nullptr ? "test" : "prod";
  }
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(root.get(), "thirdId");
  // thirdId may be a whole number from 0 to 1e15 or a string. For example, 10086 becomes "10086".
  // Any other form leaves third_id empty, and the check below then fails.
  long long n = 0;
  if (tavo_json_whole(id, 0, 1e15, &n)) out->third_id = std::to_string(n);
  else if (cJSON_IsString(id)) out->third_id = id->valuestring;
  const char* pk = tavo_json_str(root.get(), "partnerKey");
  const char* plk = tavo_json_str(root.get(), "platformKey");
  const char* base = tavo_json_str(root.get(), which);
  // All four values must be present. A file holding only the "prod" address fails for a restore
  // that names "dev".
  if (out->third_id.empty() || pk == nullptr || plk == nullptr || base == nullptr) {
    TAVO_LOGW("maintenance service configuration is incomplete (%s)\n", which);
    return false;
  }
  out->partner_key = pk;
  out->platform_key = plk;
  out->base = base;
  return true;
}

std::string aes_seal(const std::string& key, const std::string& text) {
  // The buffer is sized for the encrypted result so tavo_aes_encrypt can work in place. The copy
  // includes the terminating nul. An empty return is the failure signal that callers test for.
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return std::string();
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

std::string host_mac() {
  const tavo_backend_hooks_t h = tavo_backend::hooks();
  char mac[64] = {0};
  // Without the hook the MAC sent is an empty text.
  if (h.host_mac != nullptr) h.host_mac(mac, sizeof mac);
  return mac;
}

// Deleters for unique_ptr, so the header list and the curl handle are freed on every return path
// of both transfers.
struct curl_list_free {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct curl_easy_free {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using slist_ptr = std::unique_ptr<curl_slist, curl_list_free>;
using easy_ptr = std::unique_ptr<CURL, curl_easy_free>;

// The signed headers both transfers carry.
slist_ptr signed_headers(const maint_config& c, const char* action, const std::string& body, const char* type) {
  char t[32];
  // t is milliseconds since the epoch and r is 6 random characters, with r[6] left as the
  // terminator. vc is the hex MD5 of partner key + action + t + r + body. A retry builds new
  // headers, so each try carries a fresh t, r and vc.
  snprintf(t, sizeof t, "%lld", static_cast<long long>(tavo_clock_now()) * 1000);
  char r[7] = {0};
  tavo_random_text(r, 6, TAVO_KEY_CHARSET);
  const std::string plain = c.partner_key + action + t + r + body;
  char vc[33] = {0};
  md5_to_hex_string_small(plain.c_str(), vc);
  curl_slist* l = nullptr;
  const std::string lines[] = {std::string("thirdId: ") + c.third_id, std::string("action: ") + action,
                               std::string("t: ") + t, std::string("r: ") + r, std::string("vc: ") + vc,
                               std::string("Content-Type: ") + type};
  for (const std::string& line : lines) l = curl_slist_append(l, line.c_str());
  return slist_ptr(l);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  std::string* s = static_cast<std::string*>(out);
  // Limits the kept reply to about 1 MiB. Once that is passed, returning 0 makes curl abort with a
  // write error, and upload_once returns -1.
  if (s->size() > (1u << 20)) return 0;
  s->append(data, size * n);
  return size * n;
}

// Returns the bytes written. A short write, such as a full disk, makes curl stop the download with
// an error.
size_t to_file(char* data, size_t size, size_t n, void* out) { return fwrite(data, size, n, static_cast<FILE*>(out)) * size; }

int upload_progress(void*, curl_off_t, curl_off_t, curl_off_t total, curl_off_t now) {
  // Logs once per 10 % band. For example, 0–9 % is band 0 and 10–19 % is band 1. The band is per
  // thread and survives across calls, so a new upload on the same thread logs its first band only
  // if it differs from the last one logged. Returning 0 lets the transfer continue.
  static thread_local int last = -1;
  if (total > 0) {
    const double pct = 100.0 * static_cast<double>(now) / static_cast<double>(total);
    if (static_cast<int>(pct) / 10 != last) {
      last = static_cast<int>(pct) / 10;
      TAVO_LOGD("Upload progress: %.2f%%\n", pct);
    }
  }
  return 0;
}

// The reply {"errorCode","result"}: the result is sealed with the platform key
// and its "code" 0 is success.
int upload_reply(const maint_config& c, const std::string& reply) {
  cjson_ptr root = tavo_json_parse(reply.c_str());
  long long err = -1;
  const char* sealed = tavo_json_str(root.get(), "result");
  // The outer reply must carry errorCode 0 and a string result. The result is then decrypted in
  // place with the platform key, and its JSON "code" must also be 0.
  if (!tavo_json_member_whole(root.get(), "errorCode", -1e9, 1e9, &err) || err != 0 || sealed == nullptr) {
    TAVO_LOGW("request of upload host data is failed\n");
    return -1;
  }
  std::vector<char> buf(sealed, sealed + strlen(sealed) + 1);
  int size = 0;
  long long code = -1;
  cjson_ptr result;
  if (tavo_aes_decrypt(c.platform_key.c_str(), buf.data(), &size) == 0) result = tavo_json_parse(buf.data());
  if (!tavo_json_member_whole(result.get(), "code", -1e9, 1e9, &code) || code != 0) {
    TAVO_LOGW("request of upload host data is error\n");
    return -1;
  }
  TAVO_LOGI("backup file upload successfully\n");
  return 0;
}

int upload_once(const maint_config& c, const std::string& body, const std::string& archive) {
  // Each try uses a fresh handle, form and header set. The signature covers the sealed body sent
  // as the "data" part, not the archive file.
  easy_ptr curl(curl_easy_init());
  if (!curl) return -1;
  slist_ptr headers = signed_headers(c, kUploadAction, body, "multipart/form-data");
  curl_mime* form = curl_mime_init(curl.get());
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "data");
  curl_mime_data(part, body.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, archive.c_str());
  std::string reply;
  const std::string url = c.base + kUploadPath;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, upload_progress);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  // Read even after a failed perform; it stays 0 when no response arrived.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The form is freed here by hand, while the handle and headers are freed by their owners on
  // return.
  curl_mime_free(form);
  if (rc != CURLE_OK) {
    TAVO_LOGW("upload failed: %s\n", curl_easy_strerror(rc));
    return -1;
  }
  if (status != 200) {
    TAVO_LOGW("Failed to upload file. HTTP response code: %ld\n", status);
    return -1;
  }
  return upload_reply(c, reply);
}

}  // namespace

namespace tavo_backend {

int cloud_upload(const std::string& archive_path) {
  maint_config c;
  if (!config_load(nullptr, &c)) return -1;
  cjson_ptr body(cJSON_CreateObject());
  // The body is only {"mac": …}. It is sealed once and the same sealed text is reused for every
  // try.
  cJSON_AddStringToObject(body.get(), "mac", host_mac().c_str());
  const std::string sealed = aes_seal(c.platform_key, tavo_json_print(body.get()));
  if (sealed.empty()) return -1;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    if (upload_once(c, sealed, archive_path) == 0) return 0;
    if (attempt < kUploadAttempts) pause_seconds(static_cast<unsigned>(attempt));
  }
  return -1;
}

int cloud_download(int id, const char* env, const std::string& out_path) {
  maint_config c;
  if (!config_load(env, &c)) return -1;
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "mac", host_mac().c_str());
  cJSON_AddNumberToObject(body.get(), "id", id);
  const std::string sealed = aes_seal(c.platform_key, tavo_json_print(body.get()));
  easy_ptr curl(curl_easy_init());
  // The output file is opened before the checks so one failure branch can close it. A file opened
  // here remains empty on disk when the request is not sent.
  FILE* out = fopen(out_path.c_str(), "wb");
  if (sealed.empty() || !curl || out == nullptr) {
    if (out != nullptr) fclose(out);
    return -1;
  }
  slist_ptr headers = signed_headers(c, kDownloadAction, sealed, "text/plain");
  const std::string url = c.base + kDownloadPath;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // The sealed text is posted as the plain body. The reply body is streamed straight into
  // out_path.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sealed.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // fclose is checked because buffered write errors can surface only at close. Any failure removes
  // the partial download, so archive_list cannot pick it up later.
  const bool closed = fclose(out) == 0;
  if (rc != CURLE_OK || status != 200 || !closed) {
    TAVO_LOGW("download archive %d failed: %s, HTTP %ld\n", id, curl_easy_strerror(rc), status);
    remove(out_path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace tavo_backend
