#pragma once
// The host's HTTPS exchanges with the cloud's services, shared by updates and
// backup: which environment a request goes to, and the signed open-platform
// transfers of backup archives (upload as a multipart form, download by
// archive id). The endpoint host names, the partner identifier and keys are
// values of the cloud account, held in configuration, never in the source.
#include <cstddef>
#include <string>

typedef enum {
  TAVO_HTTP_ENV_DEV = 0,
  TAVO_HTTP_ENV_TEST = 1,
  TAVO_HTTP_ENV_PROD = 2,
} tavo_http_env_t;

// From the distribution-server host: development when it contains "kf",
// else test when it contains "ts", else production.
tavo_http_env_t tavo_http_env_from_dishost(const char* dis_host);
// From a cloud-requested restore's `download_env`: "dev", "test", other.
tavo_http_env_t tavo_http_env_from_name(const char* download_env);

// The request signature "vc": lower-case hex MD5 of the partner key, the
// action name, the time text, the random text and the encrypted body, in that
// order ("%s%s%s%s%s").
std::string tavo_http_sign(const char* partner_key, const char* action, const char* time_ms,
                           const char* random6, const char* body);

// Uploads an outer backup archive to "/api/host/file/hostUpload" (action
// "installMaintainHostFileUpload"): up to 3 attempts, 1 s then 2 s apart,
// 600 s time-out. 0 when the reply's decrypted "code" is 0, -1 otherwise.
int tavo_http_host_file_upload(tavo_http_env_t env, const char* host_mac, const char* archive_path);
// Downloads archive `id` from "/api/host/file/hostDownload" (action
// "installMaintainHostFileDownload") into out_path: one attempt, 600 s
// time-out. 0 on HTTP status 200, -1 otherwise.
int tavo_http_host_file_download(tavo_http_env_t env, const char* host_mac, int id, const char* out_path);

// The cloud account's endpoints, read from the configuration file below on
// each call (the board's set-up writes it; a simulated board points it at the
// simulated server):
//   {"versionHost":{"dev":"https://...","test":"...","prod":"..."},
//    "maintainHost":{"dev":"https://...","test":"...","prod":"..."},
//    "thirdId":"<numeric partner id>","partnerKey":"<6 characters>",
//    "platformKey":"<16 characters>",
//    "caFile":"/data/domuso/configs/cloud_ca.pem"}
// Without an endpoint or key the transfer is refused (-1), never sent to a
// made-up address.
#define TAVO_HTTP_CONFIG_PATH "/data/domuso/configs/cloud_http.json"
// Base address (scheme, host, port) of the module-version service of an
// environment; empty when the configuration does not name one.
std::string tavo_http_version_host(tavo_http_env_t env);
// Rooted path of the CA file the host trusts for its downloads besides the
// system's store; empty when none is configured or the file is missing.
std::string tavo_http_ca_file();
