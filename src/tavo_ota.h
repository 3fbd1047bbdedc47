#pragma once
// Firmware update: the package is fetched (with resume), verified with
// `md5sum -c` and handed to the installer beside the daemon, which replaces
// the firmware outside this process. At most one download runs.
#include <atomic>
#include <cstddef>

#define TAVO_OTA_DIR "/data/domuso/compress/"
#define TAVO_OTA_PACKAGE "/data/domuso/compress/480917203366+QMR22C7.tar.gz"
#define TAVO_OTA_MD5_FILE "/data/domuso/compress/480917203366+QMR22C7.tar.gz.md5"
#define TAVO_OTA_HEADER_FILE "/data/domuso/compress/header"
#define TAVO_OTA_ERROR_FILE "/data/domuso/compress/download_error"
#define TAVO_OTA_INSTALLER "flock -xno /run/ota.lock -c '/data/domuso/tavo_hc_ota ota'"
// Failed transfers (header and package requests together), and failed
// passes, before the host reboots.
#define TAVO_OTA_ATTEMPTS 5

// Set while a download thread runs; keeps a second request out.
extern std::atomic<bool> is_upgrading;

// Starts the detached thread "tavo_ota" ("running the upgrade thread!!!"),
// or, while one runs, logs "It is upgrade now!!!!!!" and "will cancel this
// upgrade" and does nothing. 0, or -1 when no thread could be started.
int tavo_ota_thread(const char* url);
// The download itself; clears is_upgrading when done.
void tavo_ota(const char* url);
// The 4-character current firmware version at the cloud, or null. The text
// stays valid until the next check.
const char* tavo_ota_version_check();
// At start, before the services: 0 when a verified package waits for the
// installer, -1 otherwise (an unverifiable package is removed).
int ota_package_verify();
// "md5sum -c" on a checksum file: 0 when its output says "OK", -1 otherwise.
int md5_verify(const char* path);
// Appends a record to the download error file and the system operation log.
void download_error_record(const char* text, std::size_t size);
