/*
 * Connects the MQTT library's callbacks to mqtt_request records. Each request gets a
 * heap-allocated shared pointer (hold) as its context, so the record outlives a waiter that has
 * gone. finish records the outcome, wakes the waiters, runs any late handler and deletes the hold.
 * mqtt_request_release deletes the hold instead when the request never started.
 */
#include "utils/host_mqtt/src/mqtt_request.h"

#include <chrono>
#include <utility>

namespace {

using hold = mqtt_request_ptr;

// The late handler is taken under the lock but called after it is released. Because abandon takes
// the same lock, exactly one of the two deals with the outcome: either abandon sees the state
// already set, or finish finds the handler.
void finish(void* context, int state) {
  auto* h = static_cast<hold*>(context);
  mqtt_request& r = **h;
  std::function<void(int)> late;
  {
    std::lock_guard<std::mutex> lock(r.m);
    r.state = state;
    late = std::move(r.late);
    r.late = nullptr;
    r.cv.notify_all();
  }
  if (late) late(state);
  delete h;
}

// A missing response or a code of 0 becomes MQTTASYNC_FAILURE. So does code 1, because state 1
// means success.
int failure_code(const MQTTAsync_failureData* response) {
  int code = response != nullptr && response->code != 0 ? response->code : MQTTASYNC_FAILURE;
  return code == 1 ? MQTTASYNC_FAILURE : code;
}

void on_done(void* context, MQTTAsync_successData* /*response*/) { finish(context, 1); }
void on_failed(void* context, MQTTAsync_failureData* response) { finish(context, failure_code(response)); }

// The granted QoS of a subscription is in alt.qos when one filter was asked
// for and in alt.qosList when several were.
void on_subscribed(void* context, MQTTAsync_successData* response) {
  int filters = (**static_cast<hold*>(context)).filters;
  bool refused = false;
  if (response != nullptr) {
    if (filters <= 1) refused = response->alt.qos == MQTT_BAD_SUBSCRIBE;
    else if (response->alt.qosList != nullptr)
      for (int k = 0; k < filters; ++k) refused = refused || response->alt.qosList[k] == MQTT_BAD_SUBSCRIBE;
  }
  finish(context, refused ? MQTT_BAD_SUBSCRIBE : 1);
}

}  // namespace

// Returns at once when the state is already set; otherwise it returns 0 once `ms` milliseconds
// pass without an answer.
int mqtt_request::wait(int ms) {
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state != 0; });
  return state;
}

// If the answer arrived since wait(), its state is returned and `then` is dropped.
int mqtt_request::abandon(std::function<void(int)> then) {
  std::lock_guard<std::mutex> lock(m);
  if (state != 0) return state;
  late = std::move(then);
  return 0;
}

// With filters above 0, success goes through on_subscribed, which checks each granted QoS;
// otherwise it goes straight to done.
MQTTAsync_responseOptions mqtt_request_options(const mqtt_request_ptr& r, int filters) {
  r->filters = filters;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = filters > 0 ? on_subscribed : on_done;
  ro.onFailure = on_failed;
  ro.context = new hold(r);
  return ro;
}

// The disconnect's success and failure end `r` just as a send does; timeout_ms is handed to the
// library as its disconnect time-out.
MQTTAsync_disconnectOptions mqtt_request_disconnect_options(const mqtt_request_ptr& r, int timeout_ms) {
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = timeout_ms;
  d.onSuccess = on_done;
  d.onFailure = on_failed;
  d.context = new hold(r);
  return d;
}

void mqtt_request_release(void* context) { delete static_cast<hold*>(context); }
