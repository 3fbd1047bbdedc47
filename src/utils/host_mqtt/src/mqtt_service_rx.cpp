/*
 * Takes messages that the cloud broker's callback queued, drops the unusable ones, and routes each
 * by the first matching word in its topic. Requests are republished on the local bus when they are
 * addressed to this device, and queued as requests to parse. Time messages calibrate the system
 * clock. Air-management events are relayed as they are. Room-map packs are decrypted with the home
 * key and then relayed. mqtt_submessage_rx_handler is the consuming loop: it pops from
 * mqtt_sub_rx_list under g_list_mutex and handles each message after the lock is released.
 */
#include "utils/host_mqtt/src/mqtt_service_rx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "tavo_request.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/host_mqtt/src/mqtt_service_internal.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace {

// Wraps `payload` in an envelope from the host (key type 0) and publishes it
// on the local bus.
void local_relay(const char* topic, const char* payload) {
  // A failed build publishes nothing; the printed text goes out with its exact length.
  cjson_ptr env(event_msg_package_aseemble(product_get_host_mac_str(), 0, "", 0, payload));
  if (!env) return;
  std::string out = tavo_json_print(env.get());
  mqtt_event_publish(topic, out.c_str(), out.size(), 0);
}

// Does two independent things with one parsed request. A copy stamped with this device's MAC as
// "cid" goes to "/jsonRequest/<mac>", but only for the topics "request/<mac>" and
// "request/<mac>/<mac>". Then, if a "pack" is present, the raw payload goes to the request queue
// with the third topic segment as the target. Example: "request/AA/0102" queues with ctx "0102";
// "request/AA" queues with no ctx.
void handle_request(const char* topic, const std::string& payload) {
  cjson_ptr doc(cJSON_Parse(payload.c_str()));
  if (!doc) {
    TAVO_LOGW("cjson_msg is NULL\n");
    return;
  }
  // The same copied text serves the topic comparison, the cid value and the local topic.
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  std::string own = std::string("request/") + mac;
  // The comparison is exact: a topic naming another MAC is not republished locally, but it may
  // still be queued below.
  if ((own == topic || own + "/" + mac == topic)) {
    // Any existing cid is removed first, so the object ends up with exactly one cid, this
    // device's.
    cJSON_DeleteItemFromObjectCaseSensitive(doc.get(), "cid");
    cJSON_AddStringToObject(doc.get(), "cid", mac);
    std::string text = tavo_json_print(doc.get());
    char local[MQTT_PUB_TOPIC_SIZE];
    snprintf(local, sizeof local, "/jsonRequest/%s", mac);
    mqtt_event_publish(local, text.c_str(), text.size(), 0);
  }
  // A request without "pack" stops here, after the local republish above.
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "pack") == nullptr) {
    TAVO_LOGW("pack is null\n");
    return;
  }
  std::string sub;
  const char* first = strchr(topic, '/');
  const char* second = first != nullptr ? strchr(first + 1, '/') : nullptr;
  // A trailing slash with nothing after it counts as no sub-device.
  if (second != nullptr && second[1] != '\0') {
    sub = second + 1;
    // Only a MAC-sized text names a device: anything longer is no target.
    if (sub.size() > 16 || sub.find('/') != std::string::npos) {
      TAVO_LOGW("sub mac is not usable --> %s\n", topic);
      return;
    }
  } else {
    TAVO_LOGI("the target isn't sub machine,sub mac is empty\n");
  }
  // req.data is not a copy; it points into payload's own bytes.
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(payload.c_str());
  req.size = static_cast<unsigned>(payload.size());
  req.sockinfo.fd = -1;
  req.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
  // The request owns its copy of the target MAC once queued.
  char* ctx = nullptr;
  if (!sub.empty()) {
    ctx = strdup(sub.c_str());
    TAVO_CHECK_MALLOC(ctx, sub.size() + 1);
  }
  req.ctx = ctx;
  // On a failed send the queue never took ctx, so it is freed here; on success it is left alone.
  if (tavo_request_queue_send(&req) != 0) {
    free(ctx);
    TAVO_LOGW("mqtt request queue send failed\n");
  }
  TAVO_LOGI("mqtt ctrl: %s --> %s,topic is %s\n", sub.c_str(), payload.c_str(), topic);
}

void handle_time(const std::string& payload) {
  cjson_ptr doc(cJSON_Parse(payload.c_str()));
  if (!doc) {
    TAVO_LOGW("cjson_time is NULL\n");
    return;
  }
  // A message that is not JSON, or that has no "time" string, leaves the clock untouched.
  const char* t = tavo_json_str(doc.get(), "time");
  // The clock text is "%04d-%02d-%02d %02d:%02d:%02d" (19 characters); the
  // calibration rewrites it in place, so it gets room of its own.
  if (t == nullptr || strlen(t) != 19) {
    TAVO_LOGW("cloud time is not usable\n");
    return;
  }
  char buf[32];
  tavo_text_copy(buf, t);
  product_systime_calibrate(0, buf);
}

// Wraps the decrypted content twice: first as a payload carrying this device's MAC and mid with an
// empty sub, then in the host envelope that local_relay adds.
void handle_room_map(const std::string& text) {
  cjson_ptr doc(cJSON_Parse(text.c_str()));
  const char* pack = tavo_json_str(doc.get(), "pack");
  if (pack == nullptr) {
    TAVO_LOGW("json_pack is NULL\n");
    return;
  }
  // The decrypted text replaces the pack in the same buffer, so the pack is copied with its
  // terminator into writable storage first.
  std::vector<char> buf(pack, pack + strlen(pack) + 1);
  int size = 0;
  // A non-zero decrypt result and plain text that does not parse both give null.
  cJSON* plain = tavo_aes_decrypt(product_get_home_key(), buf.data(), &size) == 0 ? cJSON_Parse(buf.data()) : nullptr;
  if (plain == nullptr) {
    TAVO_LOGW("json_plain is NULL\n");
    return;
  }
  // The payload builder takes ownership of plain, also when it fails, so plain is never freed
  // here.
  cjson_ptr payload(event_msg_payload_aseemble(product_get_mac_str(), "", product_get_mid_str(), plain));
  if (!payload) return;
  local_relay("roomMap/davad", tavo_json_print(payload.get()).c_str());
}

}  // namespace

// The first matching word wins, searched anywhere in the topic, in this order. A topic holding
// both "request" and "time" is treated as a request.
void mqtt_cloud_message_handle(const char* topic, const std::string& payload) {
  if (strstr(topic, "request") != nullptr) handle_request(topic, payload);
  else if (strstr(topic, "time") != nullptr) handle_time(payload);
  else if (strstr(topic, "airManageDevice") != nullptr) local_relay("/AirEvent", payload.c_str());
  else if (strstr(topic, "thirdRoomMap") != nullptr) handle_room_map(payload);
  else TAVO_LOGW("no subscript topic is %s\n", topic);
}

using namespace mqtt_cloud;

namespace {

// What came from the cloud broker, taken as its callback queued it.
bool incoming_usable(const mqtt_sub_msg_t& rx) {
  // Rejects, in order: messages the callback marked unusable, empty payloads, and lengths over the
  // limit. Firmware topics are republished before the last two checks, so they go out even when
  // they are then rejected.
  if (rx.unusable) {
    TAVO_LOGW("[Subscribe]:message->payload or topicName or payloadlen is NULL\n");
    return false;
  }
  TAVO_LOGI("cloud recv message payload: %.*s --> %s\n", static_cast<int>(rx.length), rx.payload.c_str(), rx.topic);
  if (strstr(rx.topic, "firmware") != nullptr) mqtt_event_publish(rx.topic, rx.payload.c_str(), rx.payload.size(), 0);
  if (rx.payload.empty() || rx.payload[0] == '\0') {
    TAVO_LOGW("[Subscribe]:message palyload length is zero\n");
    return false;
  }
  // Example: with a limit of L, a length of L passes and a length of L + 1 is rejected.
  if (rx.length >= MQTT_SUB_PAYLOAD_SIZE + 1) {
    TAVO_LOGW("[Subscribe]:message->payloadlen > sizeof(rx_msg.payload):%d\n", static_cast<int>(rx.length));
    TAVO_LOGW("payload is too long --> %s\n", rx.topic);
    return false;
  }
  return true;
}

}  // namespace

namespace mqtt_cloud {

// Never returns. An empty list sleeps one second before looking again. A 10 ms pause follows each
// message, so at most about 100 messages a second are handled.
void mqtt_submessage_rx_handler() {
  for (;;) {
    mqtt_sub_msg_t rx{};
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(g_list_mutex);
      if (!mqtt_sub_rx_list.empty()) {
        // Moved out under the lock; handling runs after the lock is dropped, so the producer is
        // held only for the pop.
        rx = std::move(mqtt_sub_rx_list.front());
        mqtt_sub_rx_list.pop_front();
        have = true;
      }
    }
    if (!have) {
      tavo_sleep(1);
      continue;
    }
    if (incoming_usable(rx)) mqtt_cloud_message_handle(rx.topic, rx.payload);
    msleep(10);
  }
}

}  // namespace mqtt_cloud
