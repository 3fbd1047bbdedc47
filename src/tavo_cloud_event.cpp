// The event-loop side of request dispatch: the rows of the event table this
// unit fills (internal events that become outgoing packets), the connection
// status upload, the heart-beat supervision and the periodic timers.
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_timer.h"
#include "tavo_cloud.h"
#include "tavo_info.h"

namespace {

constexpr unsigned long kHbTimeoutTicks = 9001;  // 90 s of times() ticks

int sync_done_count = 0;
// Touched by whoever asks for an upload (request thread, event hub, event
// loop) and by the tick thread when the timer fires.
std::mutex connect_upload_mutex;
int connect_upload_timer = -1;
std::atomic<int> connect_upload_restarts{0};

tavo_subdev_list_t* app_entry() { return product_get_subdev_form_host("miniApp"); }

void connect_upload_cb(void*) {
  connect_upload_restarts = 0;
  tavo_send_udpdev_connect(nullptr, nullptr);
}

void scan_timer_cb(void*) { tavo_event_loop_send(TAVO_EVENT_SCAN, nullptr); }

void second_timer_cb(void*) { tavo_time_refresh(); }

}  // namespace

int tavo_send_udpdev_connect(cJSON* online, cJSON* offline) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "connect");
  cJSON_AddItemToObject(obj.get(), "onlineSub", online ? cJSON_Duplicate(online, 1) : cJSON_CreateArray());
  cJSON_AddItemToObject(obj.get(), "offlineSub", offline ? cJSON_Duplicate(offline, 1) : cJSON_CreateArray());
  std::string text = tavo_json_print(obj.get());
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_MQTT;
  return tavo_request_post(DATA_TYPE_NEED_PARSE, text.data(), text.size(), sock, nullptr);
}

int tavo_connect_upload_delay() {
  std::lock_guard<std::mutex> lk(connect_upload_mutex);
  int state = connect_upload_timer >= 0 ? tavo_timer_get_state(connect_upload_timer) : -1;
  if (state < 0) {
    // First use, or the timer table was emptied since.
    connect_upload_timer = tavo_timer_create("connect_upload_delay", connect_upload_cb, 2000, nullptr, 0);
    connect_upload_restarts = 0;
    return connect_upload_timer < 0 ? -1 : 0;
  }
  if (state != TIMER_START) {
    connect_upload_restarts = 0;
    return tavo_timer_start(connect_upload_timer);
  }
  // A steady stream of changes must not hold the upload back for ever.
  if (++connect_upload_restarts >= 20) {
    tavo_timer_stop(connect_upload_timer);
    connect_upload_restarts = 0;
    return tavo_send_udpdev_connect(nullptr, nullptr);
  }
  return tavo_timer_start(connect_upload_timer);
}

int tavo_host_status_upload_mqtt() {
  TAVO_LOGW("host status not uploaded: no cloud status upload in this build\n");
  return -1;
}

namespace {

int event_flash_erase(tavo_event_t, void*) {
  TAVO_LOGI("Erase information saved in flash and system restart\n");
  return 0;
}

int event_scan(tavo_event_t, void*) { return tavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr); }

int event_sync_dev(tavo_event_t, void* ctx) { return tavo_send_packet("syncDev", SOCKET_CONNECT_TYPE_UDP, ctx); }

int event_bin_cmd(tavo_event_t, void* ctx) {
  auto* entry = static_cast<tavo_subdev_list_t*>(ctx);
  if (entry == nullptr) return -1;
  return tavo_send_packet("binCmd",
                          entry->dev_socket.type == SOCKET_CONNECT_TYPE_TCP ? SOCKET_CONNECT_TYPE_TCP
                                                                            : SOCKET_CONNECT_TYPE_UDP,
                          ctx);
}

int event_sync_done(tavo_event_t event, void* ctx) {
  if (sync_done_count == 0) {
    // First of a run: the fastcon lists, the room set, the "upgrade"
    // device list and the due bus status syncs go out here once their
    // services are part of the program.
  }
  tavo_send_packet("syncDone", SOCKET_CONNECT_TYPE_UDP, app_entry());
  if (++sync_done_count < 10 && tavo_event_loop_send(event, ctx) == 0) return 0;
  // Ten done, or the run could not go on: the next one starts a new run.
  sync_done_count = 0;
  return 0;
}

int event_miniapp_res(tavo_event_t, void*) {
  return tavo_send_packet("miniAppRes", SOCKET_CONNECT_TYPE_UDP, app_entry());
}

int event_json_status_mqtt(tavo_event_t, void* ctx) {
  return tavo_send_packet("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, ctx);
}

int event_bin_status(tavo_event_t, void* ctx) { return tavo_send_packet("binStatus", SOCKET_CONNECT_TYPE_MQTT, ctx); }

int event_connect_upload(tavo_event_t, void*) { return tavo_send_udpdev_connect(nullptr, nullptr); }

}  // namespace

void tavo_cloud_event_init() {
  static const struct {
    tavo_event_t event;
    tavo_event_handle_t func;
  } rows[] = {
      {TAVO_EVENT_FLASH_ERASE, event_flash_erase},
      {TAVO_EVENT_SCAN, event_scan},
      {TAVO_EVENT_SYNC_DEV, event_sync_dev},
      {TAVO_EVENT_BIN_CMD, event_bin_cmd},
      {TAVO_EVENT_SYNC_DONE, event_sync_done},
      {TAVO_EVENT_MINIAPP_RES, event_miniapp_res},
      {TAVO_EVENT_JSON_STATUS_MQTT, event_json_status_mqtt},
      {TAVO_EVENT_BIN_STATUS, event_bin_status},
      {TAVO_EVENT_CONNECT_UPLOAD, event_connect_upload},
  };
  for (const auto& row : rows) tavo_event_set_handle(row.event, row.func);
  // The loop may already run (a service posted to it first): then only its
  // callback is replaced.
  if (tavo_event_loop_init(tavo_event_loop_cb) != 0) tavo_event_loop_set(tavo_event_loop_cb);
  if (tavo_timer_find("hb_timeout") < 0) tavo_timer_create("hb_timeout", tavo_hb_timeout_check, 46000, nullptr, 1);
}

int tavo_event_loop_cb(uint32_t event, void* ctx) {
  if (!tavo_event_known(event)) {
    TAVO_LOGW("unknown event %u\n", event);
    return -1;
  }
  tavo_event_handle_t func = tavo_event_get_handle(event);
  if (func != nullptr) return func(static_cast<tavo_event_t>(event), ctx);
  // Nobody takes it: a context handed over with the event goes with it.
  if (tavo_event_owns_ctx(event)) free(ctx);
  TAVO_LOGW("event %u has no handler in this build\n", event);
  return -1;
}

void tavo_hb_timeout_check(void* /*arg*/) { tavo_hb_timeout_scan(static_cast<unsigned long>(tavo_get_ticks())); }

int tavo_hb_timeout_scan(unsigned long now) {
  tavo_register_guard reg;
  tavo_host_info_t* host = product_get_host_list();
  bool changed = false;
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    tavo_subdev_list_t* e = host->subList[i];
    if (e == nullptr || e->hb_ticks == TAVO_HB_TICKS_NEVER) continue;
    switch (e->dev_type) {
      case DEV_TYPE_UDP:
      case DEV_TYPE_PWRGATEWAY:
      case DEV_TYPE_WIFI:
      case DEV_TYPE_GATEWAY:
      case DEV_TYPE_CENTCTRL:
        break;
      default:
        continue;
    }
    uint8_t online = now - e->hb_ticks < kHbTimeoutTicks ? 1 : 0;
    if (!online) TAVO_LOGW("dev '%s' is hb timeout, set off-line!\n", e->mac);
    if (product_subdev_online_set(e, online, "heartbeat") == 1) changed = true;
  }
  if (changed) tavo_event_loop_send(TAVO_EVENT_CONNECT_UPLOAD, nullptr);
  return changed ? 1 : 0;
}

int scan_period_timer_start() {
  return tavo_timer_create("scan_timeout", scan_timer_cb, 50000, nullptr, 1) < 0 ? -1 : 0;
}

int second_period_timer_start() {
  return tavo_timer_create("second_timer", second_timer_cb, 1000, nullptr, 1) < 0 ? -1 : 0;
}
