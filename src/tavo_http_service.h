#pragma once
// The host's HTTPS exchanges with the cloud's update services: which
// environment a request goes to, where the version service is and which CA
// the host trusts. The endpoint host names are values of the cloud account,
// held in configuration, never in the source. (The backup archives' signed
// transfers are the backup unit's, common/tavo_backend.h, with the account
// kept outside the data directory.)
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
// The cloud account's endpoints, read from the configuration file below on
// each call (the board's set-up writes it; a simulated board points it at the
// simulated server):
//   {"versionHost":{"dev":"https://...","test":"...","prod":"..."},
//    "caFile":"/data/domuso/configs/cloud_ca.pem"}
// Without an endpoint nothing is asked, never a made-up address.
#define TAVO_HTTP_CONFIG_PATH "/data/domuso/configs/cloud_http.json"
// Base address (scheme, host, port) of the module-version service of an
// environment; empty when the configuration does not name one.
std::string tavo_http_version_host(tavo_http_env_t env);
// Rooted path of the CA file the host trusts for its downloads besides the
// system's store; empty when none is configured or the file is missing.
std::string tavo_http_ca_file();
