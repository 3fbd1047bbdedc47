// The predicted statuses of a triggered scene's lamps: the pending list and
// the thread that publishes each one when it falls due.
#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_redis.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

fastcon_false_list_t false_status_list;

namespace {

// Guards false_status_list (a leaf lock); the push thread waits on g_due
// until the head entry falls due or a new one arrives. Never destroyed: the
// push thread waits on it for the life of the process, and destroying a
// condition with a waiter blocks the exit.
std::mutex& g_list_lock = *new std::mutex;
std::condition_variable& g_due = *new std::condition_variable;

void entry_free(fastcon_false_status* e) {
  if (e == nullptr) return;
  cJSON_Delete(e->jopt);
  cJSON_Delete(e->jp);
  free(e);
}

void unlink_entry(fastcon_false_status* e) {
  if (e->pre != nullptr) e->pre->next = e->next;
  else false_status_list.head = e->next;
  if (e->next != nullptr) e->next->pre = e->pre;
  else false_status_list.tail = e->pre;
  e->next = e->pre = nullptr;
  false_status_list.num--;
}

void* false_status_push(void*) {
  for (;;) {
    fastcon_false_status* e = nullptr;
    int remaining = 0;
    {
      std::unique_lock<std::mutex> lock(g_list_lock);
      if (false_status_list.head == nullptr) {
        g_due.wait(lock);
        continue;
      }
      // Entries are appended in trigger order with one delay, so the head is
      // always the earliest due.
      const int64_t wait = false_status_list.head->timeamp - gettimeMilliseconds();
      if (wait > 0) {
        g_due.wait_for(lock, std::chrono::milliseconds(wait));
        continue;
      }
      e = false_status_list.head;
      unlink_entry(e);
      remaining = false_status_list.num;
    }
    publish_false_fastcon_status(e->mac, e->jopt, e->jp);
    entry_free(e);
    TAVO_LOGI("fasle status remaining num is %d\n", remaining);
  }
  return nullptr;
}

}  // namespace

int false_status_list_init() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  false_status_list.head = false_status_list.tail = nullptr;
  false_status_list.num = 0;
  return 0;
}

void false_status_list_reset() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  while (false_status_list.head != nullptr) {
    fastcon_false_status* e = false_status_list.head;
    unlink_entry(e);
    entry_free(e);
  }
}

int false_status_list_insert(const char* mac, const cJSON* opt, const cJSON* p, int64_t trigger_ms, bool isTrueStatus) {
  if (mac == nullptr) return -1;
  auto* e = static_cast<fastcon_false_status*>(calloc(1, sizeof(fastcon_false_status)));
  TAVO_CHECK_MALLOC(e, sizeof(fastcon_false_status));
  tavo_text_copy(e->mac, mac);
  e->jopt = opt != nullptr ? cJSON_Duplicate(opt, 1) : nullptr;
  e->jp = p != nullptr ? cJSON_Duplicate(p, 1) : nullptr;
  e->isTrueStatus = isTrueStatus;
  e->timeamp = trigger_ms + (isTrueStatus ? TAVO_TRUE_STATUS_DELAY_MS : TAVO_FALSE_STATUS_DELAY_MS);
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    // One pending status per device: the later trigger wins.
    for (fastcon_false_status* old = false_status_list.head; old != nullptr;) {
      fastcon_false_status* next = old->next;
      if (strcmp(old->mac, e->mac) == 0) {
        if (isTrueStatus) TAVO_LOGI("fastcon %s dev false status all is replace\n", e->mac);
        else TAVO_LOGI("device %s status isreplaced\n", e->mac);
        unlink_entry(old);
        entry_free(old);
      }
      old = next;
    }
    e->pre = false_status_list.tail;
    if (false_status_list.tail != nullptr) false_status_list.tail->next = e;
    else false_status_list.head = e;
    false_status_list.tail = e;
    false_status_list.num++;
  }
  g_due.notify_one();
  return 0;
}

fastcon_false_status* getFalseStatusListHead() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  fastcon_false_status* e = false_status_list.head;
  if (e != nullptr) unlink_entry(e);
  return e;
}

int publish_false_fastcon_status(const char* mac, const cJSON* cols, const cJSON* dat) {
  if (cols == nullptr || dat == nullptr) {
    TAVO_LOGW("json_clos or json_dat is null\n");
    return -1;
  }
  std::string device, mid;
  {
    tavo_register_guard reg;
    const tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (dev == nullptr) {
      TAVO_LOGW("dev_list is null\n");
      return -1;
    }
    device = dev->mac;
    mid = dev->mid;
  }
  cjson_ptr body(cJSON_CreateObject());
  if (!body) tavo_progress_exit("malloc failed!!!");
  cJSON_AddItemToObject(body.get(), "cols", cJSON_Duplicate(cols, 1));
  cJSON_AddItemToObject(body.get(), "dat", cJSON_Duplicate(dat, 1));
  cJSON_AddStringToObject(body.get(), "mac", device.c_str());
  cJSON_AddStringToObject(body.get(), "mid", mid.c_str());
  cJSON_AddNumberToObject(body.get(), "r", 200);
  cJSON_AddStringToObject(body.get(), "t", "dat");
  cJSON_AddNumberToObject(body.get(), "fakeStatus", 1);
  const char* home = product_get_mac_str();
  // Key selector 0 with the home MAC as cid: sealed with the home key.
  cjson_ptr env(event_msg_package_aseemble(home, 0, "0", 0, tavo_json_print(body.get()).c_str()));
  if (!env) return -1;
  const std::string text = tavo_json_print(env.get());
  char topic[128];
  snprintf(topic, sizeof topic, "%s/%s/%s", "/fakeStatus", home, device.c_str());
  return mqtt_event_publish(topic, text.c_str(), text.size(), 0);
}

int false_status_push_thread() {
  false_status_list_init();
  pthread_t tid;
  return tavo_pthread_create_detach(&tid, nullptr, false_status_push, nullptr, "false_status_push") == 0 ? 0 : -1;
}
