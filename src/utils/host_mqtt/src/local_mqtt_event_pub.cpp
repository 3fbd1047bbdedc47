// The bus's publishing side: the ten publisher connections that drain the
// control and status lists, and the calls that queue for them. Apart from
// the subscriber side (local_mqtt_event.cpp): a publisher never waits for a
// module, a subscriber never for a send.
#include <MQTTAsync.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/tavo_log.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/local_mqtt_event_internal.h"
#include "utils/host_mqtt/src/mqtt_request.h"
#include "utils/ovela_rudal/src/tavo_log.h"

using namespace local_bus;

namespace {

// ---- publishers -------------------------------------------------------

// Step 1 of a publisher: a connected client. The client is made once and
// kept: its session (with any message whose completion is still under way)
// survives the reconnects, so such a message completes once rather than
// being sent twice.
void pub_connect(local_event_handle* h) {
  for (;;) {
    if (h->mqtt_client != nullptr && MQTTAsync_isConnected(h->mqtt_client)) return;
    if (client_start(h, 30) != 0) {
      sleep(1);
      continue;
    }
    // The connect time-out is 30 s; a little more is allowed for the answer.
    for (int waited = 0; waited < 35; ++waited) {
      sleep(1);
      if (h->flag_connected.load()) {
        TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:MQTT's local pub connection was successful[%s]\n", h->clientid);
        return;
      }
      if (h->flag_connect_local_fail.load()) break;
    }
    TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:Local Pub Connect failed, rc %d[%s]\n", -1, h->clientid);
  }
}

// Sends one message at QoS 2 and waits up to 3 s for its completion. The
// wait ends on the library's completion callback rather than by polling the
// token, which the library does in 100 ms steps and which would hold every
// publisher to ten messages a second. 1 sent, -1 failed (the node is the
// caller's again), 0 no answer in time (the node went with the request).
int pub_send(local_event_handle* h, local_pub_msg* node, local_pub_list_t* list) {
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = node->payload;
  msg.payloadlen = static_cast<int>(strlen(node->payload));
  msg.qos = 2;
  msg.retained = node->isretain;
  auto r = std::make_shared<mqtt_request>();
  MQTTAsync_responseOptions ro = mqtt_request_options(r);
  int rc = MQTTAsync_sendMessage(h->mqtt_client, node->topic, &msg, &ro);
  if (rc != MQTTASYNC_SUCCESS) {
    mqtt_request_release(ro.context);
    TAVO_LOGW("MQTTAsync_sendMessage failed,rc : %d\n", rc);
    return -1;
  }
  int state = r->wait(3000);
  // No answer in time. The message stays with the library's session of this
  // client and completes there; its outcome decides: a completion that was
  // only late means the broker has it, so it never goes out again; a
  // failure means it never completed, so it goes out again, first.
  if (state == 0) state = r->abandon([node, list](int late) {
    if (late != 1 && ++node->attempts < LOCAL_MQTT_SEND_ATTEMPTS) local_pub_list_requeue(list, node);
    else local_pub_msg_free(node);
  });
  if (state == 1) return 1;
  TAVO_LOGW("MQTTAsync_waitForCompletion failed,rc :%d\n", state != 0 ? state : MQTTASYNC_FAILURE);
  return state != 0 ? -1 : 0;
}

// What the library told a publisher's connection (its losses), logged here.
void pub_events(local_event_handle* h) {
  std::deque<sub_event> events;
  {
    std::lock_guard<std::mutex> lock(h->inbox_mutex);
    events.swap(h->inbox);
  }
  for (const auto& ev : events)
    if (ev.kind == sub_event::lost) log_lost(h, ev);
}

}  // namespace

namespace local_bus {

void* local_pub_thread(void* arg) {
  auto* h = new local_event_handle;
  snprintf(h->clientid, sizeof h->clientid, "%s_%d", LOCAL_MQTT_PUB_PREFIX, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  TAVO_MLOG(LOGLEVEL_MQTT, "pool clientid is %s\n", h->clientid);
  size_t prev_len = SIZE_MAX;
  for (;;) {
    pub_events(h);
    pub_connect(h);
    for (;;) {
      pub_events(h);
      local_pub_list_t* list;
      if (local_pub_list_count(&g_ctrl_list) > 0) list = &g_ctrl_list;
      else if (local_pub_list_count(&g_status_list) > 0) list = &g_status_list;
      else {
        sleep(1);
        continue;
      }
      bool ctrl = list == &g_ctrl_list;
      if (!MQTTAsync_isConnected(h->mqtt_client)) {
        if (ctrl) TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqttPub client is not connected -->%s\n", h->clientid);
        else TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqtt client is not connected-->%s\n", h->clientid);
        break;
      }
      local_pub_msg* node = local_pub_list_take(list);
      if (node == nullptr) continue;  // another thread was quicker
      if (ctrl)
        TAVO_LOGI("[%s]publish remaining ctrl node is %d --> [%s]%s\n", h->clientid, local_pub_list_count(list),
                  node->topic, node->payload);
      else
        TAVO_LOGI("[%s]publish remaining status node is %d --> [%s]\n", h->clientid, local_pub_list_count(list),
                  node->topic);
      size_t len = strlen(node->payload);
      // The broker side of some siblings cannot tell two back-to-back
      // messages of the same length apart; a short pause separates them.
      if (len == prev_len) msleep(50);
      prev_len = len;
      int sent = pub_send(h, node, list);
      if (sent != 1) {
        if (MQTTAsync_isConnected(h->mqtt_client)) {
          TAVO_MLOG(LOGLEVEL_MQTT, "[LOCAL]:mqtt client is connected-->%s\n", h->clientid);
        }
        client_disconnect(h);
        // A message that failed goes out first once a connection is back,
        // so a broker restart loses nothing; one still under way is left to
        // its completion (see pub_send).
        if (sent == -1) {
          if (++node->attempts < LOCAL_MQTT_SEND_ATTEMPTS) {
            local_pub_list_requeue(list, node);
          } else {
            TAVO_LOGW("[%s] message to [%s] dropped after %d failed sends\n", h->clientid, node->topic,
                      node->attempts);
            local_pub_msg_free(node);
          }
        }
        break;
      }
      local_pub_msg_free(node);
      msleep(1);
    }
  }
  return nullptr;
}

}  // namespace local_bus

int local_mqtt_pending(int* control, int* status) {
  lists_ready();
  int c = local_pub_list_count(&g_ctrl_list);
  int s = local_pub_list_count(&g_status_list);
  if (control != nullptr) *control = c;
  if (status != nullptr) *status = s;
  return c + s;
}

int mqtt_event_publish(const char* topic, const char* text, std::size_t length, int isretain) {
  if (topic == nullptr || topic[0] == '\0') {
    TAVO_LOGW("topic is null or topic len is too small,sendmessage is %s\n", text != nullptr ? text : "");
    return -1;
  }
  if (text == nullptr) {
    TAVO_LOGW("sendmessage is null\n");
    return -1;
  }
  lists_ready();
  std::string copy(text, strnlen(text, length));
  if (is_status_topic(topic)) {
    if (local_pub_list_insert(&g_status_list, topic, copy.c_str(), isretain, false) != 0) {
      TAVO_LOGW("insert message to publish status message list fail,list node numbers is %d!!!\n",
                local_pub_list_count(&g_status_list));
      return -1;
    }
  } else if (local_pub_list_insert(&g_ctrl_list, topic, copy.c_str(), isretain, false) != 0) {
    TAVO_LOGW("insert message to publish message list fail,list node numbers is %d!!!\n",
              local_pub_list_count(&g_ctrl_list));
    return -1;
  }
  return 0;
}

int delete_mqtt_retain(const char* topic) { return mqtt_event_publish(topic, "", 0, 1); }
