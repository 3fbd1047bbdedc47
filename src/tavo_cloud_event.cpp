// The event-loop side of request dispatch: the rows of the event table this
// unit fills (internal events that become outgoing packets), the connection
// status upload, the heart-beat supervision and the periodic timers.
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_cloud_event.h"
#include "tavo_info.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"

namespace {

constexpr unsigned long kHbTimeoutTicks = 9001;  // 90 s of times() ticks

int sync_done_count = 0;
// Touched by whoever asks for an upload (request thread, event hub, event
// loop) and by the tick thread when the timer fires.
std::mutex connect_upload_mutex;
int connect_upload_timer = -1;
std::atomic<int> connect_upload_restarts{0};

// The app's entry is named by its fixed MAC text.
constexpr const char* kAppMac = "miniApp";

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
  // The host's own status is the home host's record: published on
  // "/jsonStatus/<home MAC>", where the cloud connection picks it up and
  // sends it on as the host's status. Its columns are the host values whose
  // changes call for an upload.
  cjson_ptr status(cJSON_CreateObject());
  cJSON* opt = cJSON_AddArrayToObject(status.get(), "opt");
  cJSON* p = cJSON_AddArrayToObject(status.get(), "p");
  if (opt == nullptr || p == nullptr) tavo_progress_exit("malloc failed!!!");
  auto column = [&](const char* name, cJSON* value) {
    cJSON_AddItemToArray(opt, cJSON_CreateString(name));
    cJSON_AddItemToArray(p, value);
  };
  column("active", cJSON_CreateNumber(product_get_active_status()));
  column("scenelock", cJSON_CreateNumber(product_get_scene_lock()));
  column("BindResult", cJSON_CreateNumber(product_get_bind_result()));
  cJSON* tokens = tavo_uds_opgateway_tokens();
  column("opToken", tokens != nullptr ? tokens : cJSON_CreateNull());
  std::string text = tavo_json_print(status.get());
  if (text.size() >= TAVO_SUBDEV_DATA_SIZE) {
    TAVO_LOGW("host status of %zu bytes is too long, not uploaded\n", text.size());
    return -1;
  }
  tavo_subdev_list_t host{};
  tavo_text_copy(host.mac, product_get_mac_str());
  tavo_text_copy(host.mid, product_get_mid_str());
  host.dev_type = DEV_TYPE_HOST;
  host.macId = -1;
  host.dev_socket.fd = -1;
  std::vector<char> data(text.begin(), text.end());
  data.push_back('\0');
  host.data = data.data();
  return even_dev_ctrl_publish(&host, UDS_TYPE_STATUS_MQTT);
}

namespace {

int event_flash_erase(tavo_event_t, void*) {
  TAVO_LOGI("Erase information saved in flash and system restart\n");
  return 0;
}

int event_scan(tavo_event_t, void*) { return tavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr); }

// The MAC copy an event of one device carries; freed with this.
using mac_ctx = std::unique_ptr<char, decltype(&free)>;
mac_ctx event_mac(void* ctx) { return mac_ctx(static_cast<char*>(ctx), &free); }

// An internal send to the device an event names. The request thread looks
// the MAC up when the send runs and drops it if the device is gone by then.
int send_to(const char* sender, connect_type_t type, void* ctx) {
  mac_ctx mac = event_mac(ctx);
  if (!mac) return -1;
  return tavo_send_packet(sender, type, mac.get());
}

int event_sync_dev(tavo_event_t, void* ctx) { return send_to("syncDev", SOCKET_CONNECT_TYPE_UDP, ctx); }

// The status of one device goes to the event hub by its class (the
// "jsonStatus" sender answers nothing).
int event_json_status(tavo_event_t, void* ctx) {
  return send_to("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, ctx);
}

int event_bin_cmd(tavo_event_t, void* ctx) {
  mac_ctx mac = event_mac(ctx);
  if (!mac) return -1;
  connect_type_t type = SOCKET_CONNECT_TYPE_UDP;
  {
    tavo_register_guard reg;
    const tavo_subdev_list_t* entry = product_get_subdev_form_host(mac.get());
    if (entry == nullptr) {
      TAVO_LOGW("'%s' is no longer registered, binCmd not sent\n", mac.get());
      return -1;
    }
    if (entry->dev_socket.type == SOCKET_CONNECT_TYPE_TCP) type = SOCKET_CONNECT_TYPE_TCP;
  }
  return tavo_send_packet("binCmd", type, mac.get());
}

int event_sync_done(tavo_event_t event, void* ctx) {
  if (sync_done_count == 0) {
    // First of a run: the fastcon lists, the room set, the "upgrade"
    // device list and the due bus status syncs go out here once their
    // services are part of the program.
  }
  tavo_send_packet("syncDone", SOCKET_CONNECT_TYPE_UDP, kAppMac);
  if (++sync_done_count < 10 && tavo_event_loop_send(event, ctx) == 0) return 0;
  // Ten done, or the run could not go on: the next one starts a new run.
  sync_done_count = 0;
  return 0;
}

int event_miniapp_res(tavo_event_t, void*) { return tavo_send_packet("miniAppRes", SOCKET_CONNECT_TYPE_UDP, kAppMac); }

int event_json_status_mqtt(tavo_event_t, void* ctx) {
  return send_to("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, ctx);
}

int event_bin_status(tavo_event_t, void* ctx) { return send_to("binStatus", SOCKET_CONNECT_TYPE_MQTT, ctx); }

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
      {TAVO_EVENT_JSON_STATUS, event_json_status},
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
