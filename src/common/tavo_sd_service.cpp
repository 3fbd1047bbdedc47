// The SD card object and the two copies between a folder and the card.
//
// Names come from the card or from a download: they are handed to the tools
// as argv, never through a shell, and must be plain file names.
#include "common/tavo_sd_service.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_data_tool.h"
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "platform/tavo_board.h"

namespace {

int sd_init(sd_class_t* sd);

sd_class_t g_sd{};
std::once_flag g_sd_once;

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// A file name of its own: no folder part, not "." or "..", no NUL inside the
// given length.
bool plain_name(const char* name, int len) {
  if (name == nullptr || len <= 0 || static_cast<std::size_t>(len) != strnlen(name, static_cast<std::size_t>(len) + 1)) return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The card is mounted when the mount table lists its mount point.
bool sd_mounted(const sd_class_t* sd) {
  std::string out;
  if (tavo_run_read({"mount"}, out, 256 * 1024) != 0) return false;
  const std::string needle = std::string(" on ") + tavo_path(sd->mnt_path) + " ";
  return out.find(needle) != std::string::npos;
}

int sd_mount(sd_class_t* sd) {
  const std::string dev = tavo_path(sd->hal_path), mnt = tavo_path(sd->mnt_path);
  TAVO_LOGI("mount %s %s\n", dev.c_str(), mnt.c_str());
  create_directories(mnt.c_str());
  if (tavo_run({"mount", dev, mnt}) != 0 || !sd_mounted(sd)) {
    sd->status = SD_UMOUNT;
    return -1;
  }
  sd->status = SD_MOUNTED;
  return 0;
}

// A fresh unmount and mount, so a card swapped since the last operation is
// read as the card now in the slot.
int sd_remount(sd_class_t* sd) {
  if (sd_mounted(sd) && tavo_run({"umount", tavo_path(sd->mnt_path)}) != 0) {
    TAVO_LOGW("sdcard umount fail!\n");
    return -1;
  }
  sd->status = SD_UMOUNT;
  if (sd_mount(sd) != 0) {
    TAVO_LOGW("sdcard mount fail!\n");
    return -1;
  }
  return 0;
}

// Holds the card's lock and marks the one operation running.
class sd_operation {
 public:
  sd_operation(sd_class_t* sd, sd_oper_t oper) : sd_(sd), guard_(&sd->sem) {
    if (sd_->oper != SD_IDLE) return;
    sd_->oper = oper;
    owned_ = true;
  }
  ~sd_operation() {
    if (owned_) sd_->oper = SD_IDLE;
  }
  sd_operation(const sd_operation&) = delete;
  sd_operation& operator=(const sd_operation&) = delete;
  bool owned() const { return owned_; }

 private:
  sd_class_t* sd_;
  tavo_sem_guard guard_;
  bool owned_ = false;
};

// The copy both ways share: the source must exist, an old destination goes,
// the copy must exist afterwards; with verify its MD5 must equal the
// source's (a short write on a full or failing card is caught here).
int sd_copy(const std::string& src, const std::string& dst, bool verify) {
  if (!exists(src)) {
    TAVO_LOGW("%s isn't exist\n", src.c_str());
    return -1;
  }
  if (exists(dst)) {
    TAVO_LOGI("rm -rf %s\n", dst.c_str());
    tavo_run({"rm", "-rf", dst});
  }
  TAVO_LOGI("cp -r %s %s\n", src.c_str(), dst.c_str());
  const int rc = tavo_run({"cp", "-r", src, dst});
  if (!exists(dst)) {
    TAVO_LOGW("%s isn't exist\n", dst.c_str());
    return -1;
  }
  if (verify) {
    char src_md5[33] = {0}, dst_md5[33] = {0};
    file_md5sum_get(src.c_str(), src_md5);
    file_md5sum_get(dst.c_str(), dst_md5);
    TAVO_LOGI("src md5:%s   ; dst md5:%s\n", src_md5, dst_md5);
    if (rc != 0 || src_md5[0] == '\0' || strcmp(src_md5, dst_md5) != 0) {
      TAVO_LOGW("md5 verify failed !!\n");
      tavo_run({"rm", "-rf", dst});
      return -1;
    }
    tavo_run({"sync"});
  } else if (rc != 0) {
    tavo_run({"rm", "-rf", dst});
    return -1;
  }
  return 0;
}

int sd_transfer(const char* name, int len, const char* dir, bool to_card) {
  sd_class_t* sd = tavo_sd_class_get();
  if (!plain_name(name, len) || dir == nullptr) {
    TAVO_LOGW("src is null or name is illegal\n");
    return -1;
  }
  sd_operation op(sd, to_card ? SD_WRITE : SD_READ);
  if (!op.owned()) {
    TAVO_LOGW("sdcard is busy\n");
    return -1;
  }
  if (sd_remount(sd) != 0) return -1;
  const std::string folder = tavo_path(dir), card = tavo_path(sd->mnt_path);
  const std::string in_folder = folder + "/" + name, on_card = card + "/" + name;
  return to_card ? sd_copy(in_folder, on_card, true) : sd_copy(on_card, in_folder, false);
}

int sd_init(sd_class_t* sd) {
  sd->fd = -1;
  snprintf(sd->hal_path, sizeof sd->hal_path, "%s", TAVO_SD_DEVICE);
  snprintf(sd->mnt_path, sizeof sd->mnt_path, "%s", TAVO_SD_MOUNT_DIR);
  sd->status = SD_INVALID;
  sd->oper = SD_IDLE;
  sem_init(&sd->sem, 0, 1);
  sd->init = sd_init;
  sd->write = sd_write;
  sd->read = sd_read;
  return 0;
}

}  // namespace

sd_class_t* tavo_sd_class_get() {
  std::call_once(g_sd_once, [] { sd_init(&g_sd); });
  return &g_sd;
}

int tavo_sd_check() {
  sd_class_t* sd = tavo_sd_class_get();
  tavo_sem_guard guard(&sd->sem);
  if (!exists(tavo_path(sd->hal_path))) {
    sd->status = SD_INVALID;
    TAVO_LOGW("%s isn't exist\n", sd->hal_path);
    return -1;
  }
  if (sd_mounted(sd)) {
    sd->status = SD_MOUNTED;
    return 0;
  }
  return sd_mount(sd);
}

int sd_write(const char* name, int len, const char* dir) { return sd_transfer(name, len, dir, true); }

int sd_read(const char* name, int len, const char* dir) { return sd_transfer(name, len, dir, false); }
