// Handlers of the app synchronisation group that relay the app's orders to
// the services on the board's buses: switch binding (and the bind answers it
// collects), scenes (and the scene service's answers relayed back), RS-485
// configuration, status checks and up/down orders. Apart from the list and
// page handlers (tavo_handle_sync.cpp) only to keep each file readable; both
// share tavo_handle_internal.h.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/tavo_flash.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_cloud_app.h"
#include "tavo_cloud_event.h"
#include "tavo_handle.h"
#include "tavo_handle_internal.h"
#include "tavo_info.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using tavo_handle::app_of;
using tavo_handle::is_registered_app;
using tavo_handle::no_reply;
using tavo_handle::reply;

namespace tavo_handle {

// Whether `entry` is the app's own stored record (not a stand-in made for one
// request that merely claims the class).
bool is_registered_app(const tavo_subdev_list_t* entry) {
  if (!is_app(entry)) return false;
  tavo_register_guard reg;
  return product_get_subdev_form_host(entry->mac) == entry;
}

}  // namespace tavo_handle

namespace {

// ---- constants and state ------------------------------------------------------

constexpr const char* kRs485ConfigFile = "/data/domuso/data/485Com.config";
constexpr std::size_t kSceneReqIdMax = 30;
constexpr std::size_t kUpdownReqIdMax = 49;

// Switch binding: the request being answered and the answers collected so far
// (the bind answers arrive on the event hub's thread).
std::mutex g_bind_mutex;
std::string g_bind_reqid;
unsigned g_bind_expected = 0;
cjson_ptr g_bind_answers;

std::string g_updown_reqid;

// ---- small helpers ------------------------------------------------------------

// Publishes `text` on the local bus sealed for the receiver: the envelope
// names this host as sender and `tcid` as target, under the host's key rule 0.
int bus_publish_sealed(const char* topic, const char* tcid, const std::string& text) {
  cjson_ptr envelope(event_msg_package_aseemble(product_get_host_mac_str(), 0, tcid, 0, text.c_str()));
  if (!envelope) return -1;
  std::string out = tavo_json_print(envelope.get());
  return mqtt_event_publish(topic, out.c_str(), out.size(), 0);
}

// ---- answers of the board's scene service ------------------------------------------

// The scene service answers creations, deletions and checks on the event
// broker; each answer goes on to the app. One subscription per kind, started
// by the first request of that kind and kept for the life of the process.
void scene_answer_relay(const char* text, int) {
  cjson_ptr msg = tavo_json_parse(text);
  const cJSON* plaintext = event_msg_answer_body(msg.get());
  if (plaintext == nullptr) return;
  cjson_ptr out(cJSON_CreateObject());
  TAVO_CHECK_MALLOC(out.get(), sizeof(cJSON));
  cJSON_AddStringToObject(out.get(), "t", "sceneSingleSetRes");
  cJSON_AddItemToObject(out.get(), "res", cJSON_Duplicate(plaintext, 1));
  miniApp_retry_response_send(nullptr, tavo_json_print(out.get()).c_str());
}

// The subscriptions to the scene service's answers; each waits at the event
// broker for the life of the process.
tavo_thread_group g_scene_answer_threads;

void* scene_answers_task(void* topic) {
  event_subscribe("host", static_cast<const char*>(topic), scene_answer_relay, nullptr);
  return nullptr;
}

// Once per topic. A thread the system refuses is tried again by the next
// order that needs it.
void scene_answers_subscribe(std::atomic<bool>& started, const char* topic) {
  if (started.exchange(true)) return;
  if (g_scene_answer_threads.start(scene_answers_task, "scene_answers", const_cast<char*>(topic)) != 0) {
    started = false;
  }
}

std::atomic<bool> g_create_sub{false};
std::atomic<bool> g_delete_sub{false};
std::atomic<bool> g_check_sub{false};

}  // namespace

// ---- orders from the app for the board's services ---------------------------------------

int request_handle_switchBindPush(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(body, "type");
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(body, "config");
  const char* reqId = tavo_json_str(body, "requestId");
  long long wait = 0;
  if (type == nullptr || !cJSON_IsArray(config) || reqId == nullptr || !tavo_json_member_whole(body, "isWaitReq", 0, 1, &wait)) {
    TAVO_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null\n");
    return -1;
  }
  cjson_ptr answers(cJSON_CreateArray());
  TAVO_CHECK_MALLOC(answers.get(), sizeof(cJSON));
  {
    std::lock_guard<std::mutex> lk(g_bind_mutex);
    if (wait == 1 && g_bind_reqid == reqId) {
      TAVO_LOGW("json_reqId is same\n");
      return -1;
    }
    g_bind_answers.reset();
    g_bind_reqid = reqId;
    g_bind_expected = static_cast<unsigned>(cJSON_GetArraySize(config));
    if (g_bind_expected == 0) {
      TAVO_LOGW("json_config format is error\n");
      return -1;
    }
    if (wait == 1) g_bind_answers.reset(cJSON_CreateArray());
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, config) {
    const char* itemReqId = tavo_json_str(item, "reqId");
    if (itemReqId != nullptr) TAVO_LOGI("bind_end_reqid is %s\n", itemReqId);
    if (wait == 0 && itemReqId != nullptr) {
      cJSON* a = cJSON_CreateObject();
      TAVO_CHECK_MALLOC(a, sizeof(cJSON));
      cJSON_AddStringToObject(a, "reqId", itemReqId);
      cJSON_AddNumberToObject(a, "r", 200);
      cJSON_AddItemToArray(answers.get(), a);
    } else {
      TAVO_LOGW("json_config_reqid is null or isWaitReq is not 0\n");
    }
    const char* itemType = tavo_json_str(item, "type");
    if (itemType == nullptr) {
      TAVO_LOGW("type valuestring of switchbindpush is failed format\n");
      return -1;
    }
    const char* subMac = tavo_json_str(item, "subMac");
    char topic[LOCAL_MQTT_TOPIC_SIZE];
    snprintf(topic, sizeof topic, "scene/%s/%s", itemType, subMac != nullptr ? subMac : "");
    bus_publish_sealed(topic, product_get_mac_str(), tavo_json_print(item));
  }
  if (wait == 0) {
    cjson_ptr res(cJSON_CreateObject());
    cJSON_AddStringToObject(res.get(), "t", "switchBindRes");
    cJSON_AddStringToObject(res.get(), "requestId", reqId);
    cJSON_AddItemToObject(res.get(), "bindRes", answers.release());
    event_switch_bind_publish(res.get());
  }
  return no_reply(req);
}

// A bind answer of the scene service for the request being collected: when
// every item has its answer, the whole list goes to the app's back end.
namespace {
int bind_answer_collect(cJSON* payload) {
  const cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (plaintext == nullptr) plaintext = payload;
  const char* reqId = tavo_json_str(plaintext, "reqId");
  long long r = 0;
  if (reqId == nullptr || !tavo_json_member_whole(plaintext, "r", INT32_MIN, INT32_MAX, &r)) return -1;
  cjson_ptr res;
  {
    std::lock_guard<std::mutex> lk(g_bind_mutex);
    if (!g_bind_answers) return -1;
    cJSON* a = cJSON_CreateObject();
    TAVO_CHECK_MALLOC(a, sizeof(cJSON));
    cJSON_AddStringToObject(a, "reqId", reqId);
    cJSON_AddNumberToObject(a, "r", static_cast<double>(r));
    cJSON_AddItemToArray(g_bind_answers.get(), a);
    if (static_cast<unsigned>(cJSON_GetArraySize(g_bind_answers.get())) < g_bind_expected) return 0;
    res.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(res.get(), "t", "switchBindRes");
    cJSON_AddStringToObject(res.get(), "requestId", g_bind_reqid.c_str());
    cJSON_AddItemToObject(res.get(), "bindRes", g_bind_answers.release());
  }
  return event_switch_bind_publish(res.get());
}
}  // namespace

int magic_bind_resp_payload_handle(cJSON* payload) { return bind_answer_collect(payload); }
int magic_unbind_resp_payload_handle(cJSON* payload) { return bind_answer_collect(payload); }

int request_handle_sceneSinglepush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  // Anyone else gets no answer at all, not even a refusal.
  if (!is_registered_app(entry)) return -1;
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(body, "scene");
  const char* reqId = tavo_json_str(body, "requestId");
  long long oper = 0, type = 0;
  if (scene == nullptr || reqId == nullptr || !tavo_json_member_whole(body, "oper", INT32_MIN, INT32_MAX, &oper) ||
      !tavo_json_member_whole(body, "type", INT32_MIN, INT32_MAX, &type)) {
    TAVO_LOGW("scene, oper, type or requestId of sceneSinglepush is null\n");
    return -1;
  }
  const char* topic = nullptr;
  cJSON* plaintext = cJSON_CreateObject();
  TAVO_CHECK_MALLOC(plaintext, sizeof(cJSON));
  cjson_ptr plain_guard(plaintext);
  cJSON_AddStringToObject(plaintext, "reqId", std::string(reqId).substr(0, kSceneReqIdMax).c_str());
  if (oper == 0) {
    topic = type == 0 ? "scene/create/interactive" : type == 1 ? "scene/create/scene" : nullptr;
    cJSON_AddItemToObject(plaintext, "data", cJSON_Duplicate(scene, 1));
  } else if (oper == 1) {
    topic = type == 0 ? "scene/delete/interactive" : type == 1 ? "scene/delete/scene" : nullptr;
    long long sceneId = 0;
    if (!tavo_json_member_whole(body, "sceneid", INT32_MIN, INT32_MAX, &sceneId)) {
      TAVO_LOGW("sceneid of sceneSinglepush is null\n");
      return -1;
    }
    cJSON_AddNumberToObject(plaintext, "sceneId", static_cast<double>(sceneId));
  } else {
    TAVO_LOGW("oper value is error\n");
    return -1;
  }
  if (topic == nullptr) {
    TAVO_LOGW("scene_type is error\n");
    return -1;
  }
  cJSON* payload =
      event_msg_payload_aseemble(product_get_mac_str(), "", product_get_mid_str(), plain_guard.release());
  cjson_ptr msg(event_msg_send_aseemble(0, topic, payload, "host", "data", false));
  if (!msg) return -1;
  std::string text = tavo_json_print(msg.get());
  // The publisher connection to the broker is made on first use.
  event_brocker_init();
  if (event_publish(text.c_str(), static_cast<int>(text.size())) != 0) return -1;
  scene_answers_subscribe(oper == 0 ? g_create_sub : g_delete_sub, oper == 0 ? "scene/create/resp" : "scene/delete/resp");
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "sceneSinglepushRes");
  cJSON_AddNumberToObject(obj.get(), "res", 200);
  return reply(req, obj.get());
}

int request_handle_485Configure(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(body, "configure");
  if (cJSON_GetObjectItemCaseSensitive(body, "t") == nullptr || cfg == nullptr) {
    TAVO_LOGW("t_json or cfg_json is NULL!\n");
    return -1;
  }
  const std::string path = tavo_path(kRs485ConfigFile);
  if (save_file(path.c_str(), tavo_json_print(cfg).c_str()) == 0) {
    event_host_publish("485Config", "upgrade", 0);
  } else {
    TAVO_LOGW("%s not written\n", path.c_str());
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "485ConfigureAck");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  miniApp_retry_response_send(app_of(entry), tavo_json_print(obj.get()).c_str());
  return no_reply(req);
}

int request_handle_checksub(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  if (cJSON_GetObjectItemCaseSensitive(body, "mac") != nullptr) {
    tavo_host_status_upload_mqtt();
    unsigned can = 0, d485 = 0;
    {
      tavo_register_guard reg;
      can = product_get_host_list()->canCnt;
      d485 = product_get_host_list()->d485Cnt;
    }
    struct {
      dev_type_t kind;
      bool wanted;
    } const kinds[] = {{DEV_TYPE_FASTCON, true}, {DEV_TYPE_CAN, can > 0}, {DEV_TYPE_485, d485 > 0}};
    for (const auto& k : kinds) {
      if (!k.wanted) continue;
      uds_subdev_status_check_publish(k.kind, "status", nullptr);
      uds_subdev_status_check_publish(k.kind, "online", nullptr);
    }
    return no_reply(req);
  }
  const char* sub = tavo_json_str(body, "sub");
  if (sub == nullptr) {
    TAVO_LOGW("checksub packet have not 'sub'!\n");
    return -1;
  }
  dev_type_t kind = DEV_TYPE_NONE;
  {
    tavo_register_guard reg;
    if (const tavo_subdev_list_t* e = product_get_subdev_form_host(sub)) kind = e->dev_type;
  }
  if (kind != DEV_TYPE_NONE) {
    uds_subdev_status_check_publish(kind, "status", sub);
    uds_subdev_status_check_publish(kind, "online", sub);
  }
  return no_reply(req);
}

int request_handle_checkSceneExe(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  scene_answers_subscribe(g_check_sub, "scene/checkExe/resp");
  if (!is_registered_app(entry)) return -1;
  const cJSON* reqId = cJSON_GetObjectItemCaseSensitive(body, "reqId");
  const cJSON* sceneId = cJSON_GetObjectItemCaseSensitive(body, "sceneId");
  if (reqId == nullptr || sceneId == nullptr) {
    TAVO_LOGW("json_reqid or json_sceneid is null\n");
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddItemToObject(obj.get(), "reqId", cJSON_Duplicate(reqId, 1));
  cJSON_AddItemToObject(obj.get(), "sceneId", cJSON_Duplicate(sceneId, 1));
  event_type_0_publish("scene/checkExe", nullptr, nullptr, tavo_json_print(obj.get()).c_str(), 0);
  return no_reply(req);
}

int request_handle_updown(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  if (!is_registered_app(entry)) return -1;
  const char* reqId = tavo_json_str(body, "requestId");
  if (reqId == nullptr) {
    TAVO_LOGW("updown flag reqid is NULL\n");
    return -1;
  }
  const std::string id = std::string(reqId).substr(0, kUpdownReqIdMax);
  if (id == g_updown_reqid) {
    TAVO_LOGW("updown info  reqid is same\n");
    return -1;
  }
  g_updown_reqid = id;
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(body, "config");
  if (!cJSON_IsArray(config) || cJSON_GetArraySize(config) == 0) {
    TAVO_LOGW("config parameter is null or empty\n");
    return -1;
  }
  cjson_ptr answers(cJSON_CreateArray());
  TAVO_CHECK_MALLOC(answers.get(), sizeof(cJSON));
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, config) {
    const char* sub = tavo_json_str(item, "sub");
    const cJSON* itemReqId = cJSON_GetObjectItemCaseSensitive(item, "reqId");
    if (sub == nullptr) {
      TAVO_LOGW("updown sub is null\n");
      continue;
    }
    if (itemReqId == nullptr) continue;
    bool registered = false;
    {
      tavo_register_guard reg;
      registered = product_get_subdev_form_host(sub) != nullptr;
    }
    if (registered) {
      char topic[LOCAL_MQTT_TOPIC_SIZE];
      snprintf(topic, sizeof topic, "/jsonRequest/%s/%s", product_get_mac_str(), sub);
      bus_publish_sealed(topic, sub, tavo_json_print(item));
    }
    cJSON* a = cJSON_CreateObject();
    TAVO_CHECK_MALLOC(a, sizeof(cJSON));
    cJSON_AddStringToObject(a, "mac", sub);
    cJSON_AddNumberToObject(a, "r", 200);
    cJSON_AddItemToObject(a, "reqId", cJSON_Duplicate(itemReqId, 1));
    cJSON_AddItemToArray(answers.get(), a);
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "updownFlagRes");
  cJSON_AddItemToObject(obj.get(), "r", answers.release());
  if (miniApp_retry_response_send(entry, tavo_json_print(obj.get()).c_str()) != 0)
    TAVO_LOGW("updwownRes reply send failed\n");
  return no_reply(req);
}
