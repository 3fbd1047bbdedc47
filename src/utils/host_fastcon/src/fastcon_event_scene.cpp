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

// {"cols":[name],"dat":[value]} on `topic`.
int publish_column(const char* topic, const char* name, int value) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddItemToArray(cJSON_AddArrayToObject(body, "cols"), cJSON_CreateString(name));
  cJSON_AddItemToArray(cJSON_AddArrayToObject(body, "dat"), cJSON_CreateNumber(value));
  return fastcon_event_publish(topic, "", "", body);
}

info_t device_at(uint16_t addr) {
  const int key = addr;
  std::vector<info_t> rows = fastcon_rows_where("ADDR", &key);
  return rows.empty() ? info_t{} : rows[0];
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
  if (fastcon_mid_in(d.mid, {"80205", "80601"})) {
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
  if (fastcon_mid_in(d.mid, {"80601", "80205"})) {
    bind_answer(*msg, 500, d);
  } else if (fastcon_mid_in(d.mid, {"70718", "70724", "70725", "70726"})) {
    bind_answer(*msg, 200, d);
  } else {
    // Lights do not confirm scene sets; neither do curtains and switches
    // for a scene set (but they do for a binding).
    bool ok = fastcon_mid_in(d.mid, {"70314", "70315", "70361", "70362"});
    if (!bind_queue) ok = ok || fastcon_mid_in(d.mid, {"70710", "70711", "70713", "70720", "70721", "70722"});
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
  return publish_column("/parameter", "scenelock", 0);
}

int fastcon_scene_lock3_send() {
  if (scene_lock_three != 1) return 0;
  return publish_column("/scene/lock3", "scenelock3", 1);
}

void fastcon_bigscene_sent() {
  scene_lock_three = 1;
  fastcon_scene_lock3_send();
}

void fastcon_retry_queue_empty() { fastcon_scene_lock_send(0, scene_lock_two); }
