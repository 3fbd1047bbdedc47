#include "tavo_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace {

// Public NTP service asked by the automatic clock calibration.
constexpr const char* kNtpServer = "pool.ntp.org";

// Set by the first calibration that succeeds.
std::atomic<bool> g_first_calibration_done{false};

// Called once, on the first successful calibration: the timer schedules were
// computed against an unset clock and must be worked out again.
// The schedule list (timer schedules) does not exist yet; when it does, its
// recompute goes here.
void schedules_recompute_after_calibration() {}

}  // namespace

int tavo_info_rtc_matches(std::string_view status, const char* want) {
  // Compared to the minute: the clock moves on while the tools run.
  if (want == nullptr || status.size() < 16 || strnlen(want, 16) < 16) return -1;
  return status.compare(0, 16, std::string_view(want, 16)) == 0 ? 0 : -1;
}

int tavo_info_ntpdate_ok(std::string_view out) { return out.find("offset") != std::string_view::npos ? 0 : -1; }

int product_set_systime(char* time, int zone) {
  if (time == nullptr) return -1;
  int year, mon, day, hour, min, sec;
  if (sscanf(time, "%4d-%2d-%2d %2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
    TAVO_LOGW("time text '%s' is not a time\n", time);
    return -1;
  }
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  time_t when = timegm(&t) + static_cast<time_t>(zone) * 3600;
  struct tm local{};
  if (gmtime_r(&when, &local) == nullptr) return -1;
  char text[64];
  int len = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (len != 19) {
    TAVO_LOGW("time text '%s' is out of range\n", time);
    return -1;
  }
  // The caller's text is rewritten only when it has room for the full form.
  if (strlen(time) >= 19) memcpy(time, text, 20);
  TAVO_LOGI("systime -> %s\n", text);

  tavo_run({"timedatectl", "set-ntp", "false"});
  TAVO_LOGI("timedatectl set-time \"%s\"\n", text);
  tavo_run({"timedatectl", "set-time", text});
  int rc = -1;
  std::string out;
  if (tavo_popen_read("timedatectl status | grep -w \"Local time\" | awk '{ print $4, $5}'", out, 19) < 0) {
    TAVO_LOGW("f_timestatus file popen is fail!\n");
  } else if (tavo_info_rtc_matches(out, text) == 0) {
    TAVO_LOGI("RTC time set success!\n");
    rc = 0;
  } else {
    TAVO_LOGW("RTC time set fail! time:%s\n", out.c_str());
  }
  tavo_run({"timedatectl", "set-ntp", "true"});
  return rc;
}

int product_synctime_autoSync() {
  std::string out;
  int rc = tavo_run_read({"ntpdate", kNtpServer}, out, 1024);
  if (rc < 0 && out.empty()) {
    TAVO_LOGW("popen failed!\n");
    return -1;
  }
  if (out.empty()) {
    TAVO_LOGW("read failed!\n");
    TAVO_LOGW("the ntpdate failed!\n\n");
    return -1;
  }
  TAVO_LOGI("read content is %s\n\n", out.c_str());
  if (tavo_info_ntpdate_ok(out) == 0) {
    TAVO_LOGI("the ntpdate success!\n\n");
    return 0;
  }
  TAVO_LOGW("the ntpdate failed!\n\n");
  return -1;
}

int product_systime_calibrate(int kind, char* time) {
  // A test-and-set, so two callers never both start a calibration.
  for (;;) {
    const int state = product_get_time_calibration();
    if (state == TAVO_TIME_CALIBRATED) {
      TAVO_LOGI("the system time is calibrated!\n");
      return 0;
    }
    if (state == TAVO_TIME_CALIBRATING) {
      TAVO_LOGW("the system time is calibrating!\n");
      return -1;
    }
    if (tavo_info_state_exchange(TAVO_STATE_TIME_CALIBRATION, state, TAVO_TIME_CALIBRATING) == 1) break;
  }
  int rc = -1;
  if (kind == 0) {
    TAVO_LOGI("calibrate the system time by manual,time:%s\n", time != nullptr ? time : "");
    if (time != nullptr) rc = product_set_systime(time, 0);
  } else if (kind == 1) {
    TAVO_LOGI("calibrate the system time by automatic\n");
    rc = product_synctime_autoSync();
  }
  if (rc != 0) {
    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    return -1;
  }
  product_set_time_calibration(TAVO_TIME_CALIBRATED);
  if (!g_first_calibration_done.exchange(true)) schedules_recompute_after_calibration();
  return 0;
}
