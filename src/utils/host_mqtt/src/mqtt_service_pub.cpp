// The cloud connection's way out: the control and status lists any module
// queues for the cloud, and the publisher thread that drains them over the
// connection (mqtt_service.cpp). Apart from the connection so that queueing,
// which every module does, does not sit among the connect and reconnect
// steps it never waits for.
#include <MQTTAsync.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "utils/host_mqtt/src/mqtt_request.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/host_mqtt/src/mqtt_service_internal.h"

using namespace mqtt_cloud;

namespace {

// The host's own status topic "jsonStatus/<home MAC>" or a prefix of it.
bool is_host_status(const char* topic) {
  // The whole of topic must match the start of the host's own. Example: "jsonStatus/" matches,
  // while "jsonStatus/<MAC>/x" does not.
  char own[MQTT_PUB_TOPIC_SIZE];
  snprintf(own, sizeof own, "jsonStatus/%s", product_get_mac_str());
  return strncmp(own, topic, strlen(topic)) == 0;
}

mqtt_pub_msg_t pub_msg(const char* topic, int qos, int retain, std::string payload) {
  mqtt_pub_msg_t m{};
  tavo_text_copy(m.topic, topic);
  m.qos = qos;
  m.retain_flag = retain;
  m.payload = std::move(payload);
  return m;
}

// The status list is bounded: at the bound its newest record gives way.
void status_bound(const char* why) {
  // size() > 4999 means 5000 records already wait; the newest is dropped so that the caller's push
  // keeps the list at 5000. Both queue calls apply this before choosing a list, so it runs for
  // control messages too.
  if (mqtt_pub_status_list.size() > MQTT_STATUS_LIST_MAX - 1) {
    TAVO_LOGW("%s\n", why);
    mqtt_pub_status_list.pop_back();
  }
}

void async_mqtt_publish(const char* topic, const std::string& payload, int qos, int retain) {
  // sem_mqtt stays held through the wait of up to 3 s, so other sends, and creating or destroying
  // the client, wait behind it. With no client, or a flag showing the connection down, the message
  // is dropped without a log.
  std::lock_guard<std::recursive_mutex> lock(sem_mqtt);
  if (g_client == nullptr || flag_connect != 1 || flag_conlost == -1 || flag_disc == 1) return;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retain;
  // Each send waits for its own completion: the answer to an earlier send
  // that came late never passes for this one.
  auto r = std::make_shared<mqtt_request>();
  MQTTAsync_responseOptions opts = mqtt_request_options(r);
  int rc = MQTTAsync_sendMessage(g_client, topic, &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    mqtt_request_release(opts.context);
    TAVO_LOGW("[Publish]:Failed to sendMessage, return code %d\n", rc);
    // Counts failed hand-overs to the library; the 11th since the last success sets flag_disc,
    // after which every send returns at once.
    if (++send_loss > 10) {
      TAVO_LOGW("[Publish]:size of MQTTAsync_sendMessage function is called failed is more than 10\n");
      flag_disc = 1;
    }
    return;
  }
  // The wait returns 0 on time-out, 1 on success and otherwise the failure code.
  int state = r->wait(3000);
  if (state == 0) {
    int n = ++send_timeouts;
    TAVO_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d\n", n);
    // The 10th time-out since the last success asks for the connection to be rebuilt.
    if (n > 9) {
      TAVO_LOGW("[Publish]:Number of timeout is %d\n", n);
      flag_disc = 1;
    }
    std::string t = topic;
    // abandon returns 0 while the send is still open; its outcome then reaches the event thread
    // later as a late delivery carrying a copy of the topic. Otherwise it returns the outcome that
    // arrived in the meantime, which is handled below as usual.
    state = r->abandon([t](int late) { event_push(cloud_event::late_delivery, 0, late, t); });
    if (state == 0) return;
  }
  if (state == 1) delivered(topic, payload);
  else delivery_failed(state);
}

}  // namespace

namespace mqtt_cloud {

void delivered(const char* topic, const std::string& payload) {
  TAVO_LOGI("[Publish]:MQTT publish successfully with payload %.*s  --> %s\n", static_cast<int>(payload.size()),
            payload.c_str(), topic);
  // A success clears all three failure counts, so each threshold counts failures in a row.
  send_loss = 0;
  send_timeouts = 0;
  delivery_fail = 0;
}

void delivery_failed(int code) {
  TAVO_LOGW("[Publish]:MQTTAsync_sendMessage API is called failed\n");
  TAVO_LOGW("[Publish]:error code:%d ,error message:%s\n", code, MQTTAsync_strerror(code));
  if (++delivery_fail > 10) {
    TAVO_LOGW("[Publish]:MQTT send failure size is more than 10\n");
    flag_disc = 1;
  }
}

void async_mqtt_list_pub() {
  for (;;) {
    // Nothing leaves the lists until the subscription is done, so messages queued before then keep
    // waiting.
    if (subscribed != 1) {
      tavo_sleep(1);
      continue;
    }
    mqtt_pub_msg_t msg{};
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(g_list_mutex);
      if (!mqtt_pub_list.empty()) {
        TAVO_LOGD("[Publish]MQTT ctrl publish node number is %d\n", static_cast<int>(mqtt_pub_list.size()));
        msg = std::move(mqtt_pub_list.front());
        mqtt_pub_list.pop_front();
        have = true;
      } else if (!mqtt_pub_status_list.empty()) {
        TAVO_LOGD("[Publish]MQTT status publish node number is %d\n", static_cast<int>(mqtt_pub_status_list.size()));
        msg = std::move(mqtt_pub_status_list.front());
        mqtt_pub_status_list.pop_front();
        have = true;
      }
    }
    if (!have) {
      // An empty round sleeps 500 ms; after each send there is a 1 ms pause.
      msleep(500);
      continue;
    }
    async_mqtt_publish(msg.topic, msg.payload, msg.qos, msg.retain_flag);
    msleep(1);
  }
}

}  // namespace mqtt_cloud

int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, std::size_t length) {
  if (topic == nullptr || payload == nullptr || length == 0) return -1;
  // QoS is clamped to 0..2, and retain becomes 1 only for exactly 1. The payload ends at length or
  // at its first NUL, whichever comes first.
  qos = qos > 2 ? 2 : (qos < 0 ? 0 : qos);
  mqtt_pub_msg_t m = pub_msg(topic, qos, retain == 1 ? 1 : 0, std::string(payload, strnlen(payload, length)));
  std::lock_guard<std::mutex> lock(g_list_mutex);
  status_bound("status queue size more than 5000,last one is skipped");
  // A relayed status (a jsonStatus topic that is not the host's) removes every queued status whose
  // topic contains this topic, then goes to the end. Everything else goes to the control list with
  // no merging.
  if (strstr(m.topic, "jsonStatus") != nullptr && !is_host_status(m.topic)) {
    std::erase_if(mqtt_pub_status_list, [&](const mqtt_pub_msg_t& q) { return strstr(q.topic, m.topic) != nullptr; });
    mqtt_pub_status_list.push_back(std::move(m));
  } else {
    mqtt_pub_list.push_back(std::move(m));
  }
  return 0;
}

int mqtt_status_publish(const char* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return -1;
  // Statuses are sent with QoS 2 and retained.
  mqtt_pub_msg_t m = pub_msg(topic, 2, 1, payload);
  std::lock_guard<std::mutex> lock(g_list_mutex);
  status_bound("status Queue size more than 5000,last one is skipped");
  if (is_host_status(m.topic)) {
    mqtt_pub_list.push_back(std::move(m));
    return 0;
  }
  // An exact topic match is overwritten in place and keeps its position in the line. Unlike
  // mqtt_publish_api, records whose topics merely contain this one stay.
  for (auto& q : mqtt_pub_status_list) {
    if (strcmp(q.topic, m.topic) == 0) {
      q = std::move(m);
      return 0;
    }
  }
  mqtt_pub_status_list.push_back(std::move(m));
  return 0;
}

void mqtt_pub_pending(int* control, int* status) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  if (control != nullptr) *control = static_cast<int>(mqtt_pub_list.size());
  if (status != nullptr) *status = static_cast<int>(mqtt_pub_status_list.size());
}
