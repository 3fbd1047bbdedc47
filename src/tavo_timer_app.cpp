// The schedule list: devices, switches of central controllers and their
// timers, the operations the app and the restore use, and the list's texts.
#include "tavo_timer_app.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_mid_config.h"
#include "tavo_request.h"
#include "tavo_timer_app_internal.h"

// Keeps one timer list per device MAC: a plain device holds a doubly linked chain of timers, and a
// multi-switch device holds a chain of switches, each with its own timers. Everything lives in
// this global and is guarded by a semaphore that timer_list_lock takes and releases. Add, modify,
// delete and empty change the list under that lock. Each stored timer gets its next run time from
// timer_execute_time_set, and refresh_all recomputes every one of them. The list and single timers
// are printed as "Timedat" and "UpdateTiming" JSON texts and handed to the event loop, which owns
// a heap copy only when the send succeeds.
timer_app_list_t timer_app_list;

namespace {

// Ensures the semaphore is set up exactly once, even when the first lock is taken by several
// threads at the same time.
std::once_flag g_list_once;

char* heap_copy(const char* text) {
  char* copy = strdup(text);
  TAVO_CHECK_MALLOC(copy, strlen(text) + 1);
  return copy;
}

// A node owns its cmd string, so both are freed together.
void node_free(timer_node_s* node) {
  if (node == nullptr) return;
  free(node->cmd);
  free(node);
}

void node_chain_free(timer_node_s* node) {
  while (node != nullptr) {
    timer_node_s* next = node->next;
    node_free(node);
    node = next;
  }
}

// Walks to the tail, so chains keep insertion order, and that order is the order the Timedat list
// prints.
template <typename T>
void chain_append(T*& head, T* item) {
  item->next = nullptr;
  item->pre = nullptr;
  if (head == nullptr) {
    head = item;
    return;
  }
  T* tail = head;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = item;
  item->pre = tail;
}

template <typename T>
void chain_unlink(T*& head, T* item) {
  // When the first item is removed, head moves to its successor.
  if (item->pre != nullptr) item->pre->next = item->next;
  else head = item->next;
  if (item->next != nullptr) item->next->pre = item->pre;
  item->next = item->pre = nullptr;
}

timer_node_s* node_find(timer_node_s* head, int tid) {
  for (timer_node_s* n = head; n != nullptr; n = n->next) {
    if (n->timer_id == tid) return n;
  }
  return nullptr;
}

timer_multi_node_s* switch_find(dev_timer_s* dev, const char* name) {
  for (timer_multi_node_s* s = dev->multi_node; s != nullptr; s = s->next) {
    if (strcmp(s->switch_name, name) == 0) return s;
  }
  return nullptr;
}

void switches_free(timer_multi_node_s* s) {
  while (s != nullptr) {
    timer_multi_node_s* next = s->next;
    node_chain_free(s->node);
    free(s);
    s = next;
  }
}

cJSON* node_json(const char* mac, const timer_node_s* node) {
  cJSON* item = cJSON_CreateObject();
  if (item == nullptr) tavo_progress_exit("malloc failed!!!");
  cJSON_AddStringToObject(item, "mac", mac);
  cJSON_AddNumberToObject(item, "timeid", node->timer_id);
  // A cmd that parses as JSON is embedded as an object, and any other cmd is stored as a plain
  // string. "mday" carries the pday mask.
  cJSON* action = cJSON_Parse(node->cmd);
  cJSON_AddItemToObject(item, "action", action != nullptr ? action : cJSON_CreateString(node->cmd));
  cJSON_AddNumberToObject(item, "mday", node->date_config.pday);
  cJSON_AddNumberToObject(item, "hour", node->date_config.hour);
  cJSON_AddNumberToObject(item, "min", node->date_config.min);
  cJSON_AddNumberToObject(item, "enable", node->enable);
  return item;
}

}  // namespace

// ---- shared with the checking pass --------------------------------------

void timer_app_list_init() {
  // An initial value of 1 makes the semaphore act as a mutex, private to this process.
  std::call_once(g_list_once, [] { sem_init(&timer_app_list.oper_lock, 0, 1); });
}

timer_list_lock::timer_list_lock(timer_app_list_t* list) : list_(list) {
  timer_app_list_init();
  // The wait is retried when it fails, for example after a signal interrupts it. The lock is not
  // recursive, so code that holds it must not call a function that takes it again.
  while (sem_wait(&list_->oper_lock) != 0) {
  }
}
timer_list_lock::~timer_list_lock() { sem_post(&list_->oper_lock); }

// The caller must hold the list lock.
dev_timer_s* timer_dev_find(timer_app_list_t* list, const char* mac) {
  for (dev_timer_s* d = list->dev_timer_list; d != nullptr; d = d->next) {
    if (strcmp(d->mac, mac) == 0) return d;
  }
  return nullptr;
}

struct tm timer_local_time(time_t now) {
  // Local time comes from adding a fixed offset and reading the result as UTC, so no time zone
  // rules or daylight saving are applied.
  const time_t local = now + TAVO_TIMER_APP_UTC_OFFSET_S;
  struct tm t;
  gmtime_r(&local, &t);
  return t;
}

std::string timer_update_text(const char* mac, const timer_node_s* node) {
  cjson_ptr obj(node_json(mac, node));
  cJSON_AddStringToObject(obj.get(), "t", "UpdateTiming");
  return tavo_json_print(obj.get());
}

// The name is the printed opt text from the first "Sw" up to, but not including, the next comma or
// closing bracket. Any quote or space before that mark stays in the name, and the copy is cut to
// size-1 characters.
bool timer_switch_name(const char* cmd, char* name, std::size_t size) {
  cjson_ptr json = tavo_json_parse(cmd);
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(json.get(), "opt");
  if (opt == nullptr) {
    TAVO_LOGW("node->cmd haven't opt\n");
    return false;
  }
  if (!cJSON_IsArray(opt)) {
    TAVO_LOGW("opt type isn't ARRAY JSON\n");
    return false;
  }
  const std::string text = tavo_json_print(opt);
  const std::size_t start = text.find("Sw");
  if (start == std::string::npos) {
    TAVO_LOGW("Not include 'Sw'\n");
    return false;
  }
  std::size_t end = text.find(',', start);
  if (end == std::string::npos) end = text.find(']', start);
  if (end == std::string::npos) {
    TAVO_LOGW("'Sw' haven't end\n");
    return false;
  }
  snprintf(name, size, "%.*s", static_cast<int>(end - start), text.c_str() + start);
  return true;
}

void timer_post_list() {
  char* list = timer_app_list_get_Timedat(&timer_app_list);
  // An empty list yields null and nothing is sent. When the send fails, the text is freed here.
  if (list != nullptr && tavo_event_loop_send(TAVO_EVENT_TIMER_INFO, list) != 0) free(list);
}

// ---- operations ----------------------------------------------------------

timer_node_s* timer_node_create(int tid, timer_valid_pday_t pday, int hour, int min, int enable, const char* action) {
  if (action == nullptr) {
    TAVO_LOGW("action is NULL\n");
    return nullptr;
  }
  // pday is either SINGLE for a one-shot timer or a weekday bit mask below PDAY_MAX, with bit 0
  // for Sunday.
  if (static_cast<int>(pday) < 0 || pday >= PDAY_MAX) {
    TAVO_LOGW("pday is illegal\n");
    return nullptr;
  }
  auto* node = static_cast<timer_node_s*>(calloc(1, sizeof(timer_node_s)));
  TAVO_CHECK_MALLOC(node, sizeof(timer_node_s));
  node->timer_id = tid;
  node->date_config = {static_cast<int>(pday), hour, min};
  node->enable = enable;
  node->cmd = heap_copy(action);
  return node;
}

int timer_execute_time_set(timer_node_s* node, time_t now) {
  const int pday = node->date_config.pday;
  if (pday < 0 || pday >= PDAY_MAX) {
    TAVO_LOGW("pday is illegal,%d\n", pday);
    return -1;
  }
  const struct tm t = timer_local_time(now);
  const int hour = node->date_config.hour;
  const int min = node->date_config.min;
  // The current minute still counts as today: the pass due now runs it.
  const bool passed = hour < t.tm_hour || (hour == t.tm_hour && min < t.tm_min);
  int offset;
  if (pday != SINGLE) {
    offset = 7;
    // Example: a mask with only Monday's bit, now Monday 10:00, timer at 09:30. The time has
    // passed, so o runs 1..6, which covers Tuesday to Sunday, finds no bit, and offset stays 7,
    // giving next Monday.
    for (int o = passed ? 1 : 0; o < 7; ++o) {
      if (pday & (1 << ((t.tm_wday + o) % 7))) {
        offset = o;
        break;
      }
    }
  } else {
    offset = passed ? 1 : 0;
  }
  // Whole days are added to now, then hour and minute are overwritten; tm_sec keeps the current
  // second.
  struct tm next = timer_local_time(now + static_cast<time_t>(offset) * 86400);
  next.tm_hour = hour;
  next.tm_min = min;
  node->date_active_next = next;
  TAVO_LOGI("tid [%d] will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d\n", node->timer_id, next.tm_year + 1900,
            next.tm_mon + 1, next.tm_mday, next.tm_hour, next.tm_min, next.tm_sec, next.tm_wday);
  return 0;
}

// The node is always consumed: it joins the list on success and is freed on every failure. It
// returns -1 for bad input or a kind mismatch, -2 for a duplicate id and -3 when the list is full.
int timer_node_Add(timer_app_list_t* list, timer_node_s* node, const char* mac, int isMultiSwitch, int timers_max) {
  // A MAC longer than the entry holds would never be found again.
  if (list == nullptr || node == nullptr || mac == nullptr || strlen(mac) >= sizeof(dev_timer_s::mac) ||
      timers_max <= 0) {
    TAVO_LOGW("list or node or mac is NULL,timers_max <= 0\n");
    node_free(node);
    return -1;
  }
  // Normalised so that any nonzero flag compares equal to the stored 1.
  isMultiSwitch = isMultiSwitch != 0 ? 1 : 0;
  timer_list_lock lock(list);
  dev_timer_s* dev = timer_dev_find(list, mac);
  if (dev == nullptr) {
    dev = static_cast<dev_timer_s*>(calloc(1, sizeof(dev_timer_s)));
    TAVO_CHECK_MALLOC(dev, sizeof(dev_timer_s));
    tavo_text_copy(dev->mac, mac);
    dev->timers_max = timers_max;
    dev->isMultiSwitchNode = isMultiSwitch;
    chain_append(list->dev_timer_list, dev);
    list->dev_timer_count++;
  }
  // A device keeps one kind for its whole life, so a timer of the other kind is refused.
  if (dev->isMultiSwitchNode != isMultiSwitch) {
    TAVO_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d\n", dev->isMultiSwitchNode, isMultiSwitch);
    node_free(node);
    return -1;
  }
  // The latest caller's limit replaces the stored one.
  dev->timers_max = timers_max;
  timer_multi_node_s* sw = nullptr;
  if (!isMultiSwitch) {
    if (node_find(dev->node, node->timer_id) != nullptr) {
      TAVO_LOGW("the %s dev %d timer is exist\n", mac, node->timer_id);
      node_free(node);
      return -2;
    }
    // For a plain device, the limit applies to all of the device's timers. For a multi-switch
    // device, it applies to each switch, while timer_count still counts across every switch.
    if (dev->timer_count >= timers_max) {
      TAVO_LOGW("the %s dev timer count is %d\n", mac, dev->timer_count);
      node_free(node);
      return -3;
    }
    chain_append(dev->node, node);
  } else {
    char name[sizeof(timer_multi_node_s::switch_name)];
    if (!timer_switch_name(node->cmd, name, sizeof name)) {
      TAVO_LOGW("the node haven't legal switch name\n");
      node_free(node);
      return -1;
    }
    sw = switch_find(dev, name);
    // A new switch is empty, so it needs no duplicate or limit check.
    if (sw == nullptr) {
      sw = static_cast<timer_multi_node_s*>(calloc(1, sizeof(timer_multi_node_s)));
      TAVO_CHECK_MALLOC(sw, sizeof(timer_multi_node_s));
      tavo_text_copy(sw->switch_name, name);
      chain_append(dev->multi_node, sw);
    } else if (node_find(sw->node, node->timer_id) != nullptr) {
      TAVO_LOGW("the %s dev %d timer is exist\n", mac, node->timer_id);
      node_free(node);
      return -2;
    } else if (sw->node_count >= timers_max) {
      TAVO_LOGW("the %s dev %s timer count is %d\n", mac, sw->switch_name, sw->node_count);
      node_free(node);
      return -3;
    }
    sw->timers_max = timers_max;
    chain_append(sw->node, node);
    sw->node_count++;
  }
  dev->timer_count++;
  // The next run time is computed even for a disabled timer.
  timer_execute_time_set(node, tavo_clock_now());
  return 0;
}

int timer_node_Modify(timer_app_list_t* list, const char* mac, int tid, int pday, int hour, int min, int enable,
                      const char* action, int isMultiSwitch) {
  // Modify never creates a timer. For a multi-switch device, the switch is found from the new
  // action text, so the timer must already sit under that switch.
  if (list == nullptr || mac == nullptr || action == nullptr) return -1;
  // A mask the scheduler cannot run is refused, not stored.
  if (pday < 0 || pday >= PDAY_MAX) {
    TAVO_LOGW("pday is illegal,%d\n", pday);
    return -1;
  }
  timer_list_lock lock(list);
  dev_timer_s* dev = timer_dev_find(list, mac);
  timer_node_s* node = nullptr;
  if (dev != nullptr && isMultiSwitch) {
    char name[sizeof(timer_multi_node_s::switch_name)];
    if (!timer_switch_name(action, name, sizeof name)) {
      TAVO_LOGW("can't get node switch name,cmd is %s\n", action);
      return -1;
    }
    timer_multi_node_s* sw = switch_find(dev, name);
    if (sw == nullptr) {
      TAVO_LOGW("haven't multiNode,mac is %s,switch name %s,timer id is %d\n", mac, name, tid);
      return -1;
    }
    node = node_find(sw->node, tid);
  } else if (dev != nullptr) {
    node = node_find(dev->node, tid);
  }
  if (node == nullptr) {
    TAVO_LOGW("haven't this timer node,mac is %s,timer id is %d\n", mac, tid);
    return -1;
  }
  // The new copy is made before the old one is freed, so cmd always points to valid text.
  char* cmd = heap_copy(action);
  free(node->cmd);
  node->cmd = cmd;
  node->date_config = {pday, hour, min};
  node->enable = enable;
  // A disabled timer keeps its previous date_active_next.
  if (enable) timer_execute_time_set(node, tavo_clock_now());
  return 0;
}

int timer_app_delete(timer_app_list_t* list, const char* mac, int tid, int isMultiSwitch) {
  if (list == nullptr || mac == nullptr) return -1;
  timer_list_lock lock(list);
  // Every outcome after the null checks returns 0, including a MAC or id that is not found.
  if (list->dev_timer_list == nullptr) {
    TAVO_LOGW("list is empty\n");
    return 0;
  }
  dev_timer_s* dev = timer_dev_find(list, mac);
  if (dev == nullptr) {
    TAVO_LOGW("this mac haven't any timer!\n");
    return 0;
  }
  (void)isMultiSwitch;  // the entry knows its kind
  if (!dev->isMultiSwitchNode) {
    timer_node_s* node = node_find(dev->node, tid);
    if (node != nullptr) {
      chain_unlink(dev->node, node);
      node_free(node);
      dev->timer_count--;
      return 0;
    }
  } else {
    // The first switch holding tid loses that timer. Empty switch and device entries stay in the
    // list.
    for (timer_multi_node_s* sw = dev->multi_node; sw != nullptr; sw = sw->next) {
      timer_node_s* node = node_find(sw->node, tid);
      if (node == nullptr) continue;
      chain_unlink(sw->node, node);
      node_free(node);
      sw->node_count--;
      dev->timer_count--;
      return 0;
    }
  }
  TAVO_LOGW("this mac haven't this id timer!\n");
  return 0;
}

int tavo_timer_app_empty(const char* mac) {
  if (mac == nullptr) return -1;
  {
    timer_list_lock lock(&timer_app_list);
    dev_timer_s* dev = timer_dev_find(&timer_app_list, mac);
    if (dev == nullptr) {
      TAVO_LOGW("the timer is not exist:\n");
      TAVO_LOGW("timer mac:%s\n", mac);
      return -1;
    }
    // The device entry stays in the list with no timers, and dev_timer_count is not changed.
    node_chain_free(dev->node);
    dev->node = nullptr;
    switches_free(dev->multi_node);
    dev->multi_node = nullptr;
    dev->timer_count = 0;
  }
  // Called after the lock is released, because building the list takes the same non-recursive
  // lock.
  timer_post_list();
  TAVO_LOGI("%s devices times clear successfully\n", mac);
  return 0;
}

char* timer_app_list_get_Timedat(timer_app_list_t* list) {
  if (list == nullptr) return nullptr;
  // The JSON is built before the lock is taken. The early return below frees it through cjson_ptr
  // and gives null for an empty list.
  cjson_ptr root(cJSON_CreateObject());
  cJSON* items = cJSON_CreateArray();
  if (!root || items == nullptr) tavo_progress_exit("malloc failed!!!");
  cJSON_AddStringToObject(root.get(), "t", "Timedat");
  cJSON_AddItemToObject(root.get(), "list", items);
  {
    // Under the lock: another thread may free a node while this one walks.
    timer_list_lock lock(list);
    if (list->dev_timer_list == nullptr) {
      TAVO_LOGW("list is empty\n");
      return nullptr;
    }
    for (const dev_timer_s* d = list->dev_timer_list; d != nullptr; d = d->next) {
      for (const timer_node_s* n = d->node; n != nullptr; n = n->next) cJSON_AddItemToArray(items, node_json(d->mac, n));
      for (const timer_multi_node_s* s = d->multi_node; s != nullptr; s = s->next) {
        for (const timer_node_s* n = s->node; n != nullptr; n = n->next) cJSON_AddItemToArray(items, node_json(d->mac, n));
      }
    }
  }
  // The caller owns the returned string and releases it with free.
  char* text = heap_copy(tavo_json_print(root.get()).c_str());
  return text;
}

int timer_update_inform(timer_app_list_t* list, const char* mac, int isMulSwitch, const char* switchName, int tid) {
  if (list == nullptr || mac == nullptr) return -1;
  std::string text;
  {
    timer_list_lock lock(list);
    dev_timer_s* dev = timer_dev_find(list, mac);
    const timer_node_s* node = nullptr;
    // Here the switch comes from switchName, not from the timer's cmd, and a null switchName leads
    // to a search among the device's plain timers.
    if (dev != nullptr && isMulSwitch && switchName != nullptr) {
      timer_multi_node_s* sw = switch_find(dev, switchName);
      if (sw != nullptr) node = node_find(sw->node, tid);
    } else if (dev != nullptr) {
      node = node_find(dev->node, tid);
    }
    if (node == nullptr) {
      TAVO_LOGW("the timer is not exist:\n");
      if (isMulSwitch) TAVO_LOGW("multiple switch timer mac:%s,name:%s,id:%d\n", mac, switchName ? switchName : "", tid);
      else TAVO_LOGW("timer mac:%s\n", mac);
      return -1;
    }
    // The text is built under the lock, while the heap copy and the send happen after the lock is
    // released.
    text = timer_update_text(mac, node);
  }
  char* copy = heap_copy(text.c_str());
  if (tavo_event_loop_send(TAVO_EVENT_TIMER_BROADCAST, copy) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

int timer_execute_time_refresh_all(timer_app_list_t* list) {
  if (list == nullptr) return -1;
  // now is read once, so every timer is computed against the same instant.
  const time_t now = tavo_clock_now();
  timer_list_lock lock(list);
  for (dev_timer_s* d = list->dev_timer_list; d != nullptr; d = d->next) {
    for (timer_node_s* n = d->node; n != nullptr; n = n->next) timer_execute_time_set(n, now);
    for (timer_multi_node_s* s = d->multi_node; s != nullptr; s = s->next) {
      for (timer_node_s* n = s->node; n != nullptr; n = n->next) timer_execute_time_set(n, now);
    }
  }
  return 0;
}

int tavo_timer_max_quantity_get(const char* mid) {
  const cJSON* config = get_mid_config_json();
  if (config == nullptr) {
    TAVO_LOGW("mid config json is NULL\n");
    return -1;
  }
  const cJSON* entry = mid != nullptr ? cJSON_GetObjectItemCaseSensitive(config, mid) : nullptr;
  if (entry == nullptr) {
    TAVO_LOGW("mid config json haven't mid[%s] key-value\n", mid != nullptr ? mid : "");
    return -1;
  }
  long long max = 0;
  // A whole number from 0 to 1000000 is used as it is, and an absent or out-of-range value falls
  // back to the default. A missing config or mid gives -1.
  if (tavo_json_member_whole(entry, "timers_max", 0, 1000000, &max)) return static_cast<int>(max);
  return TAVO_TIMERS_MAX_DEFAULT;
}

int timer_app_list_size() {
  timer_list_lock lock(&timer_app_list);
  // Counts device entries, not timers.
  return timer_app_list.dev_timer_count;
}

void timer_app_list_reset() {
  timer_list_lock lock(&timer_app_list);
  dev_timer_s* d = timer_app_list.dev_timer_list;
  while (d != nullptr) {
    dev_timer_s* next = d->next;
    node_chain_free(d->node);
    switches_free(d->multi_node);
    free(d);
    d = next;
  }
  // The semaphore stays initialised, so the list can be used again right away.
  timer_app_list.dev_timer_list = nullptr;
  timer_app_list.dev_timer_count = 0;
}

