// Packets the host sends to the phone app on its own initiative: the resend
// channel that repeats a text until the app acknowledges it, and the pages of
// the device list pushed to the app.
//
// The app talks over UDP and may miss a datagram, so whatever the host starts
// (a device page, an answer that is not a reply) is repeated once a second
// until the app says it has it. One text at a time: a new one replaces the
// text being repeated.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_cloud_app.h"
#include "tavo_devlist.h"
#include "tavo_info.h"

namespace {

constexpr const char* kAppMac = "miniApp";
constexpr const char* kResendTimer = "miniApp_resend_timer";
constexpr long kResendPeriodMs = 1000;
// Repeats after the first send; the tick after the last one stops the timer.
constexpr int kResendMax = 10;
constexpr unsigned kPageDevices = 10;

// Senders run on the request thread (which holds the register's lock for the
// whole request), on the event hub's worker (a push the bus asks for) and on
// the scene answers' thread; the timer's tick on the tick thread.
//
// Lock order: the register's lock, then g_resend_mutex, then the timer
// table's and the event loop's own locks. Nothing is done in the register
// while g_resend_mutex is held: the text goes into the app's entry first, under
// the register's lock alone, and only then is the repeat (re)started. A sender
// that took g_resend_mutex first and the register's lock second would deadlock
// against the request thread, which comes here holding the register's lock.
std::mutex g_resend_mutex;
int g_resend_timer = -1;
std::atomic<int> g_resend_count{0};
std::atomic<bool> g_resend_active{false};

void resend_timer_stop() {
  if (g_resend_timer >= 0 && tavo_timer_get_state(g_resend_timer) >= 0) tavo_timer_stop(g_resend_timer);
  g_resend_active = false;
}

}  // namespace

void miniApp_resend_tick(void*) {
  std::lock_guard<std::mutex> lk(g_resend_mutex);
  if (g_resend_count > kResendMax - 1) {
    g_resend_count = 0;
    resend_timer_stop();
    return;
  }
  tavo_event_loop_send(TAVO_EVENT_MINIAPP_RES, nullptr);
  ++g_resend_count;
}

int miniApp_retry_response_send(tavo_subdev_list_t* app, const char* text) {
  if (text == nullptr) return -1;
  const std::size_t len = strlen(text);
  // A cut text is no JSON at the app's end: refuse it whole.
  if (len >= TAVO_SUBDEV_DATA_SIZE) {
    TAVO_LOGW("app text of %zu bytes does not fit the app's buffer\n", len);
    return -1;
  }
  {
    tavo_register_guard reg;
    if (app == nullptr) app = product_get_subdev_form_host(kAppMac);
    // Another class's buffer holds its status: an app text must not land there.
    if (app == nullptr || app->dev_type != DEV_TYPE_MINIPRO || app->data == nullptr) {
      TAVO_LOGW("no app to send to: %s\n", text);
      return -1;
    }
    // A repeat of the text being replaced that goes out from here on carries
    // the new text already: the app takes it as the new one sent early.
    memcpy(app->data, text, len + 1);
  }
  std::lock_guard<std::mutex> lk(g_resend_mutex);
  resend_timer_stop();
  g_resend_count = 0;
  if (tavo_event_loop_send(TAVO_EVENT_MINIAPP_RES, nullptr) != 0) return -1;
  // The table may have been emptied since the timer was made (tests).
  if (g_resend_timer < 0 || tavo_timer_get_state(g_resend_timer) < 0) {
    g_resend_timer = tavo_timer_create(kResendTimer, miniApp_resend_tick, kResendPeriodMs, nullptr, 1);
    if (g_resend_timer < 0) g_resend_timer = tavo_timer_find(kResendTimer);
  }
  if (g_resend_timer < 0 || tavo_timer_start(g_resend_timer) != 0) {
    TAVO_LOGW("%s cannot run: the text goes once\n", kResendTimer);
    return 0;
  }
  g_resend_active = true;
  return 0;
}

int checkRes_send_retry_cansle() {
  // The next tick stops the timer: a tick already under way may still send
  // once, which the app takes as a repeat.
  g_resend_count = kResendMax;
  return 0;
}

int miniApp_retry_active() { return g_resend_active ? 1 : 0; }

int miniApp_devListPush_Package_send(tavo_subdev_list_t* app, unsigned index, unsigned total, cJSON* devList) {
  cjson_ptr list(devList);
  if (!list) return -1;
  cjson_ptr obj(cJSON_CreateObject());
  TAVO_CHECK_MALLOC(obj.get(), sizeof(cJSON));
  cJSON_AddStringToObject(obj.get(), "t", "devListPush");
  cJSON_AddNumberToObject(obj.get(), "i", index);
  cJSON_AddNumberToObject(obj.get(), "sum", total);
  cJSON_AddItemToObject(obj.get(), "devList", list.release());
  return miniApp_retry_response_send(app, tavo_json_print(obj.get()).c_str());
}

int tavo_miniApp_devListPush_send(tavo_subdev_list_t* app, int from_register, unsigned start,
                                  tavo_subdev_info_list_t* list, dev_type_t selector) {
  tavo_host_info_t* host = product_get_host_list();
  cJSON* page = nullptr;
  unsigned total = 0;
  if (from_register) {
    tavo_register_guard reg;
    int count = product_subDevList_devType_count(host->subList, host->devCnt, selector);
    total = count > 0 ? static_cast<unsigned>(count) : 0;
    page = product_devList_subdev_jsonArry_get(host, start, kPageDevices, selector);
  } else {
    if (list == nullptr) return -1;
    {
      tavo_register_guard reg;
      total = list->subdev_count;
    }
    page = product_devList_info_jsonArry_get(list, start, kPageDevices, selector);
  }
  if (page == nullptr) return -1;
  if (miniApp_devListPush_Package_send(app, start, total, page) != 0) return -1;
  return static_cast<int>(total);
}
