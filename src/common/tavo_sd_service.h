#pragma once
// The SD card: device "/dev/mmcblk1p1" mounted on "/home/root/sdcard" (board
// paths, rooted by tavo_path()). Copies to and from the card run one at a
// time under the card's lock, each after a fresh unmount and mount, so a card
// swapped between two operations is seen as the new card.
#include <semaphore.h>

#define TAVO_SD_DEVICE "/dev/mmcblk1p1"
#define TAVO_SD_MOUNT_DIR "/home/root/sdcard"

typedef enum {
  SD_INVALID = -1,
  SD_MOUNTED = 0,
  SD_UMOUNT = 1,
} sd_status_t;

typedef enum {
  SD_BUSY = -1,
  SD_IDLE = 0,
  SD_WRITE = 1,
  SD_READ = 2,
} sd_oper_t;

// The card object, one per process.
typedef struct sd_class {
  int fd;
  char hal_path[65];   // device node, up to 64 characters
  char mnt_path[65];   // mount point, up to 64 characters
  sd_status_t status;
  sd_oper_t oper;      // at most one operation: SD_IDLE between them
  sem_t sem;           // the card's lock
  int (*init)(struct sd_class* sd);
  int (*write)(const char* name, int len, const char* dir);
  int (*read)(const char* name, int len, const char* dir);
} sd_class_t;

// The process-wide card object, set up on first use.
sd_class_t* tavo_sd_class_get();
// The card is usable: its device node is present and it is mounted (mounted
// now with "mount %s %s" when it was not). 0, or -1.
int tavo_sd_check();
// Copies the file `name` (`len` its length in characters) from the folder
// `dir` to the card: remount ("sdcard umount fail!", "sdcard mount fail!"),
// the source must exist, an existing copy is removed ("rm -rf %s"), "cp -r
// %s %s", the copy must exist and its MD5 equal the source's ("src md5:%s   ;
// dst md5:%s"; a mismatch removes it: "md5 verify failed !!"), then "sync".
// 0, or -1 (also while another card operation runs).
int sd_write(const char* name, int len, const char* dir);
// Copies the file `name` from the card into the folder `dir`, as sd_write
// without the MD5 comparison. 0 or -1.
int sd_read(const char* name, int len, const char* dir);
