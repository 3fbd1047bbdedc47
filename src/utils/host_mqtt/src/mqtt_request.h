#pragma once
// Waiting for one request of the MQTT library (a send, a subscription, a
// disconnect) to end. Each request carries its own record, so a late answer
// to one request never passes for the answer to another. The library's
// callbacks only record the outcome here (they run on the library's one
// callback thread, shared by every client in the process); whoever waits does
// the work.
#include <MQTTAsync.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

struct mqtt_request {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;       // 0 no answer yet, 1 done, otherwise the failure code
  int filters = 0;     // a subscription's filter count (0: not a subscription)
  // The outcome of a request whose waiter gave up, called on the library's
  // thread: it may only queue.
  std::function<void(int state)> late;

  // 1 or the failure code; 0 when `ms` passed without an answer.
  int wait(int ms);
  // After wait() gave 0: the outcome goes to `then` from now on. Returns the
  // outcome when it came meanwhile (and `then` is not kept), else 0.
  int abandon(std::function<void(int state)> then);
};
using mqtt_request_ptr = std::shared_ptr<mqtt_request>;

// Response options whose callbacks end `r`. With `filters` > 0 the request
// is a subscription of that many filters: a filter the broker refused
// (granted QoS 0x80) ends it as failed with MQTT_BAD_SUBSCRIBE.
MQTTAsync_responseOptions mqtt_request_options(const mqtt_request_ptr& r, int filters = 0);
MQTTAsync_disconnectOptions mqtt_request_disconnect_options(const mqtt_request_ptr& r, int timeout_ms);
// Takes back the callbacks' share of `r` when the request never started.
void mqtt_request_release(void* context);
