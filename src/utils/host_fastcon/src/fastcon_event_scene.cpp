// The answers to scene requests (a device's confirmation, or its silence
// once the repeats ran out, answered by model) and the scene-lock events.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "utils/host_fastcon/src/fastcon_internal.h"

std::atomic<int> scene_lock_one{0};
std::atomic<int> scene_lock_two{0};
std::atomic<int> scene_lock_three{0};
std::atomic<int> scene_linkpad2_status{0};

namespace {

std::mutex g_lock_lock;  // leaf: the last lock value passed
int g_last_lock = 0;

using info_t = host_fastcon_devcie_info_t;

bool is(const char* mid, std::initializer_list<const char*> list) {
  for (const char* m : list) {
    if (strcmp(mid, m) == 0) return true;
  }
  return false;
}

int answer(const char* topic, const char* reqId, int code, const char* mac, const char* mid) {
  cJSON* body = cJSON_CreateObject();
  if (reqId != nullptr) cJSON_AddStringToObject(body, "reqId", reqId);
  cJSON_AddNumberToObject(body, "r", code);
  return fastcon_event_publish(topic, mac, mid, body);
}

// A bind or unbind answered on its own topic.
void bind_answer(const fastcon_msg_t& m, int code, const info_t& d) {
  if (m.scene_bind == 1) {
    fastcon_scene_bind_status_event_send(m.scene_reqId, code, d.mac, d.mid);
  } else {
    fastcon_scene_unbind_status_event_send(m.scene_reqId, code, d.mac, d.mid);
  }
}

// Finishes the ring's head when it is a mesh message to `addr`: the copy of
// the head, or false.
bool finish_head(fastcon_msg_queue& q, uint16_t addr, bool any_addr, fastcon_msg_t* done) {
  return fastcon_queue_head_update(q, [&](fastcon_msg_t& h) {
    if (h.repeat_times == 0 || (!any_addr && h.addr != addr)) return false;
    h.repeat_times = 0;
    h.scene_set_flag = 1;
    *done = h;
    return true;
  });
}

info_t device_at(uint16_t addr) {
  info_t d{};
  info_t* out = nullptr;
  const int key = addr;
  if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &out) > 0 && out != nullptr) {
    d = out[0];
  }
  free(out);
  return d;
}

}  // namespace

int fastcon_scene_set_status_event_send(const char* reqId, int code, const char* mac, const char* mid) {
  return answer("scene/resp", reqId, code, mac, mid);
}
int fastcon_scene_bind_status_event_send(const char* reqId, int code, const char* mac, const char* mid) {
  return answer("scene/bind/resp", reqId, code, mac, mid);
}
int fastcon_scene_unbind_status_event_send(const char* reqId, int code, const char* mac, const char* mid) {
  return answer("scene/unbind/resp", reqId, code, mac, mid);
}

void fastcon_scene_confirmed(const host_fastcon_devcie_info_t& d) {
  fastcon_msg_t m{};
  // A cube's or scene switch's answer is about the binding being sent.
  if (is(d.mid, {"80205", "80601"})) {
    if (finish_head(fa_scene_bind_queue, d.addr, true, &m) && m.scene_reqId[0] != '\0') bind_answer(m, 200, d);
    return;
  }
  // A panel confirms its key binding on the binding's own answer topic (the
  // app waits for that one, not for a scene answer).
  if (finish_head(fa_scene_bind_queue, d.addr, false, &m)) {
    if (m.scene_reqId[0] != '\0') bind_answer(m, 200, d);
    return;
  }
  if (finish_head(fa_scene_queue, d.addr, false, &m) && m.scene_reqId[0] != '\0') {
    fastcon_scene_set_status_event_send(m.scene_reqId, 200, d.mac, d.mid);
  }
}

void fastcon_scene_unconfirmed(const fastcon_msg_t* msg, bool bind_queue) {
  // Colour sequences, group controls and deletions ride the same rings but
  // answer nobody.
  if (msg == nullptr || msg->scene_reqId[0] == '\0') return;
  const info_t d = device_at(msg->addr);
  if (d.mac[0] == '\0') return;
  if (is(d.mid, {"80601", "80205"})) {
    bind_answer(*msg, 500, d);
  } else if (is(d.mid, {"70718", "70724", "70725", "70726"})) {
    bind_answer(*msg, 200, d);
  } else {
    // Lights do not confirm scene sets; neither do curtains and switches
    // for a scene set (but they do for a binding).
    bool ok = is(d.mid, {"70314", "70315", "70361", "70362"});
    if (!bind_queue) ok = ok || is(d.mid, {"70710", "70711", "70713", "70720", "70721", "70722"});
    fastcon_scene_set_status_event_send(msg->scene_reqId, ok ? 200 : 500, d.mac, d.mid);
  }
}

int fastcon_scene_lock_send(int lock1, int lock2) {
  const int value = lock1 != 0 || lock2 != 0 ? 1 : 0;
  int last;
  {
    std::lock_guard<std::mutex> lk(g_lock_lock);
    last = g_last_lock;
    g_last_lock = value;
  }
  if (value != 0 || last == 0) {
    FASTCON_LOG_INFO("[FASTCON]SCENE_LOCK is lock!");
    return 0;
  }
  cJSON* body = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(body, "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock"));
  cJSON* dat = cJSON_AddArrayToObject(body, "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(0));
  return fastcon_event_publish("/parameter", "", "", body);
}

int fastcon_scene_lock3_send() {
  if (scene_lock_three != 1) return 0;
  cJSON* body = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(body, "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock3"));
  cJSON* dat = cJSON_AddArrayToObject(body, "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(1));
  return fastcon_event_publish("/scene/lock3", "", "", body);
}

void fastcon_bigscene_sent() {
  scene_lock_three = 1;
  fastcon_scene_lock3_send();
}

void fastcon_retry_queue_empty() { fastcon_scene_lock_send(0, scene_lock_two); }
