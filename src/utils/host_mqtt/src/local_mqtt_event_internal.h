#pragma once
// Shared by the two files of the local bus (local_mqtt_event.cpp, the
// subscriber side and the start; local_mqtt_event_pub.cpp, the publishers):
// one connection's record, the publish lists and the connection steps both
// sides take.
#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_list.h"

namespace local_bus {

using steady = std::chrono::steady_clock;

// What the library handed to a subscriber client, in arrival order. The
// library's callbacks only copy into this queue: every client of the library
// (the cloud's included) shares its callback thread, so the work (the
// modules' receivers, some of which wait for the register lock) runs on the
// client's own thread instead.
struct sub_event {
  enum kind_t { message, lost, connected, connect_failed } kind = message;
  std::string topic;    // message: topic; lost: cause
  std::string payload;  // message
  int session_present = 0;
};

// One connection to the broker: a subscriber client (with its topics and
// callbacks) or a publisher thread's client.
//
// Lock order, outermost first: local_mqtt_sub_lock, conn_mutex,
// g_handle_list.sem, topics_mutex, inbox_mutex. The publish and receive lists'
// semaphores are leaves. None of them is held while a module's receiver runs.
typedef struct local_event_handle {
  MQTTAsync mqtt_client = nullptr;
  char clientid[LOCAL_MQTT_CLIENTID_SIZE] = {};
  local_mqtt_callback_t callback = nullptr;
  std::atomic<int> flag_local_conlost{0};
  std::atomic<int> flag_connect_local_fail{0};
  std::atomic<int> flag_subscribe_fail{0};
  std::atomic<int> flag_connected{0};
  bool subscriber = false;
  // Creating, connecting and destroying the library client (subscribers:
  // the set-up and the client's own thread both do it).
  std::mutex conn_mutex;
  std::mutex topics_mutex;
  std::vector<std::pair<std::string, local_mqtt_callback_t>> topics;
  std::mutex inbox_mutex;
  std::condition_variable inbox_cv;
  // Told (under inbox_mutex) when a connect ends either way: the set-up's
  // wait for the connection wakes at once instead of at its next poll.
  std::condition_variable connect_cv;
  std::deque<sub_event> inbox;
  std::atomic<unsigned long> inbox_dropped{0};
  struct local_event_handle* next = nullptr;
} local_event_handle;

// The control and status publish lists (the publishers serve control first).
extern local_pub_list_t g_ctrl_list;
extern local_pub_list_t g_status_list;

// The lists, once per process.
void lists_ready();
void msleep(long ms);
bool is_status_topic(const char* topic);
void log_lost(const local_event_handle* h, const sub_event& ev);
// Disconnects when connected and waits (bounded) until the library is done.
void client_disconnect(local_event_handle* h);
// Starts a connect of the client (created first when there is none). 0 once
// started, -1 (client destroyed) when it never started.
int client_start(local_event_handle* h, int connect_timeout);
// A publisher thread; `arg` is its number (1 to LOCAL_MQTT_PUB_THREADS).
void* local_pub_thread(void* arg);

}  // namespace local_bus
