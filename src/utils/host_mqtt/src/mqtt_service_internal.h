#pragma once
// Shared by the files of the cloud connection (mqtt_service.cpp, the
// connection; mqtt_service_pub.cpp, the publish lists and their publisher;
// mqtt_service_rx.cpp, what comes in): the lists, the client and the
// connection's flags, and the queue of what the library reported.
//
// Lock order, outermost first: sem_mqtt, the lookup's MQTT_Info lock,
// g_list_mutex, g_event_mutex, g_state_mutex (mqtt_service.cpp).
#include <MQTTAsync.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "utils/host_mqtt/src/mqtt_service.h"

namespace mqtt_cloud {

struct mqtt_pub_msg_t {
  char topic[MQTT_PUB_TOPIC_SIZE];
  int qos;
  int retain_flag;
  std::string payload;
};

struct mqtt_sub_msg_t {
  char topic[MQTT_PUB_TOPIC_SIZE];
  std::string payload;     // at most one byte over the limit
  std::size_t length = 0;  // as it came
  bool unusable = false;   // no topic or no payload
};

// What the library reported, queued by its callbacks for the cloud's event
// thread. Every client in the process shares the library's callback thread,
// so the callbacks do nothing else: the subscription, the logs and the
// reports on the local bus (which build envelopes and post to the event
// loop) run here.
struct cloud_event {
  enum kind_t { connected, connect_failed, lost, subscribed_result, late_delivery } kind = connected;
  unsigned generation = 0;
  int code = 0;
  std::string text;  // lost: the cause; late delivery: the topic
};

extern std::mutex g_list_mutex;  // the three lists
extern std::deque<mqtt_pub_msg_t> mqtt_pub_list;
extern std::deque<mqtt_pub_msg_t> mqtt_pub_status_list;
extern std::deque<mqtt_sub_msg_t> mqtt_sub_rx_list;

// Around every send, and around creating and destroying the client.
extern std::recursive_mutex sem_mqtt;
extern MQTTAsync g_client;

extern std::atomic<int> flag_connect;   // 1 connected, -1 failed
extern std::atomic<int> flag_conlost;   // -1 lost
extern std::atomic<int> flag_disc;      // 1: sends keep failing, reconnect
extern std::atomic<int> subscribed;     // 1 done, -1 failed
extern std::atomic<int> send_loss;
extern std::atomic<int> send_timeouts;
extern std::atomic<int> delivery_fail;

// Queues what the library reported for the cloud's event thread.
void event_push(cloud_event::kind_t kind, unsigned generation, int code = 0, std::string text = {});
void msleep(long ms);

// A send completed / failed (mqtt_service_pub.cpp; the event thread reports
// a late outcome through them as well).
void delivered(const char* topic, const std::string& payload);
void delivery_failed(int code);
// The publisher thread: drains the control list first, then the status list.
void async_mqtt_list_pub();
// The incoming thread: hands what the broker sent to its handler
// (mqtt_service_rx.cpp).
void mqtt_submessage_rx_handler();

}  // namespace mqtt_cloud
