#pragma once
// Backup and restore of the host's data directory "/data/domuso/": one
// encrypted archive kept on the SD card or at the cloud, and brought back
// from either, after which the host reboots into the restored state.
//
// This is the mechanism (archives, checksums, card and cloud transfers, the
// busy words that keep a second request out). It sits in common/, below the
// identity record and the bus, so what it needs of them comes through a
// small table that the host actions fill at start (tavo_backend_hooks_set):
// the default key, the host's identity texts, the result publisher, pairing
// suspension. The policy (when to back up, what a key gesture means) stays
// with the host actions above.
//
// Outer archive: "%ld%s" of the current Unix time and "_backup.tar", a plain
// tar of `backup.tar` (the data directory's tar stream, des3-encrypted with
// the default key, salted, PBKDF2) and `backup.tar.md5` (its md5sum line).
#include <cstddef>
#include <ctime>

#define TAVO_BACKUP_DIR "/home/root/backup/"
#define TAVO_RESTORE_DIR "/home/root/restore"
#define TAVO_BACKUP_SUFFIX "_backup.tar"
// Archives kept on the card: a new backup first removes the oldest above it.
#define TAVO_SD_BACKUPS_KEPT 3

typedef enum {
  BACKUP_IDLE = 0,
  BACKUP_FREE = 1,
  BACKUP_BUSY = 2,
} backup_state_t;

typedef enum {
  IDLE = 0,
  BACKUP = 1,
  RESTORE = 2,
} back_status_t;

typedef enum {
  DEFAULT = 0,
  AUTO = 1,
} back_touch_t;

typedef struct {
  int restore_touch;  // 1 the cloud asked, 2 the host's own status channel, other local
  int restore_type;   // 1 from the SD card, 2 from the cloud
} restore_params_t;

typedef struct {
  int id;                 // archive id at the cloud
  char hostMac[20];       // up to 19 characters
  char download_env[10];  // "dev", "test" or other (production)
} cloud_restore_data_t;

// What backup and restore need from the units above them. Every member is
// set by the host actions at start; a null member is skipped (tests).
typedef struct {
  // The host's 16-character default key (the archive pass phrase) into out.
  int (*default_key)(char* out, std::size_t size);
  // The host MAC text and the distribution-server host, into out.
  int (*host_mac)(char* out, std::size_t size);
  int (*dis_host)(char* out, std::size_t size);
  int (*active_status)();        // 1 when the host is active at the cloud
  int (*cloud_backup_sw)();      // the cloud-backup switch
  int (*restore_status_get)();   // the identity's restore status
  void (*restore_status_set)(int status);
  void (*activation_clear)();    // product_set_activation(0, 1)
  // Announces a result: ("backup"|"restore"|"sdBackup", "success"|"fail").
  void (*publish_result)(const char* what, const char* result);
  // A cloud-requested restore's outcome (code 200/500, archive id).
  void (*cloud_backup_result)(int code, int id);
  // The host status channel's two state numbers.
  void (*update_host_mqtt_status)(int state, int flag);
  // Pairing is held while a backup or restore runs.
  void (*pairing_suspend)(bool suspend);
} tavo_backend_hooks_t;
void tavo_backend_hooks_set(const tavo_backend_hooks_t& hooks);

// Builds the outer archive `name` in "/home/root/backup/". 0 or -1.
int host_file_compress(const char* name);
// Compresses, then copies to the SD card ("backup successful", 3 s wait). 0 or -1.
int host_backup_oper(const char* name);
// Restores from the outer archive `name` in "/home/root/restore", copying it
// from the card first when from_sd. Nothing in "/data/domuso" is touched
// before the checksum has verified. 0 or -1.
int host_restore_oper(const char* name, bool from_sd);
// Remembers `kind` and starts the thread "host_backup_oper_thread" (cloud
// backup).
int tavo_backup_nblocking(int kind);
// Starts the thread "host_restore_oper_thread" with (touch, type); refused
// with "restore busy" while a backup or restore runs and with "it's
// restoring now!!" while the restore status is set.
int tavo_sd_restore_nblocking(int type, int touch);
// SD-card backup: prune the card to the newest archives, write a new one,
// publish ("sdBackup", "success"/"fail"). 0 or -1.
int tavo_sd_backup_handle();
// tavo_sd_backup_handle on its own thread "host_sd_backup_thread", so the
// caller (the hub's worker) does not wait for the card. 0 or -1.
int tavo_sd_backup_nblocking();
// The weekly cloud backup slot in the host's local time (UTC+8): weekday
// 0..6 (Sunday 0), hour, minute. A 60 s timer (made on the first call) starts
// the cloud backup once when the slot's minute comes. 0, or -1 for a value
// out of range.
int modify_timer_time(int weekday, int hour, int minute);
// The slot check the timer runs: 1 when `now` falls in the slot's minute and
// the backup was started, 0 otherwise (also for a minute already served).
int tavo_cloud_backup_slot_check(time_t now);
// backing_status.
backup_state_t get_backup_status();
// The cloud upload: refused while one runs ("It's uploading!!!"), while the
// host is not active or the cloud-backup switch is off; with compress a new
// archive is built first. 0 or -1.
int host_data_file_upload_block(bool compress, int touch);
// Makes a new outer archive name into name (more than 32 characters: "src is
// null or size is too small" otherwise). 0 or -1.
int host_backup_file_name_create(char* name, std::size_t size);
// host_bk_status and host_back_touch_way.
back_status_t tavo_backup_status_get();
int tavo_backup_touch_way_set(int way);  // 0 or 1 only ("value is error")
int tavo_backup_touch_way_get();
// The cloud's restore request (archive id, host MAC, environment) for the
// next cloud restore. 0.
int tavo_backend_cloud_restore_set(const cloud_restore_data_t& data);
// Back to the state of a fresh start, hooks removed (tests).
void tavo_backend_reset();
