#pragma once
// The host's side of backup and restore: fills the backup unit's hooks with
// the identity, host state and publishers, and takes the cloud's restore
// request.
#include <cjson/cJSON.h>

// Installs the backup unit's hooks. Once, at start, before any backup.
void tavo_backup_init();
// The cloud's "restore/cloud/touch" request: its `id` (the archive at the
// cloud), `hostMac` (must name this host) and `download_env` ("dev", "test",
// other production) start a cloud restore reported back to the cloud.
// 0, or -1 when refused.
int tavo_cloudbackup_handle(cJSON* body, void* unused);
