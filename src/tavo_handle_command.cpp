// Handlers of the status and control group that take orders: commands to a
// device and their answers, schedules, the configuration buffer and the
// update order. Apart from the status reports (tavo_handle_status.cpp) only
// to keep each file readable; both share tavo_handle_internal.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_cloud_app.h"
#include "tavo_handle.h"
#include "tavo_handle_internal.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds_pub.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using tavo_handle::registered;
using tavo_handle::reply_json;


// Two request shapes: when t is "jsonCmd" the device is found in the register by the body's mac,
// which must then be present; otherwise the sender's own entry is the target. A "cmd" object is
// built from the body and handed to product_subdev_ctrl_handle, and only a command that was
// accepted gets a reply.
int request_handle_jsonCmd(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const char* t = tavo_json_str(body, "t");
  const bool json_cmd = t != nullptr && strcasecmp(t, "jsonCmd") == 0;
  // The guard lives until the handler returns, so target and its mac and mid fields are still read
  // under it when the reply is built.
  tavo_register_guard reg;
  tavo_subdev_list_t* target = entry;
  const char* mac = tavo_json_str(body, "mac");
  if (json_cmd) {
    if (mac == nullptr) {
      TAVO_LOGW("jsonCmd packet have not 'mac' key!\n");
      return -1;
    }
    target = product_get_subdev_form_host(mac);
  }
  // Null here means either that the sender has no entry (plain shape) or that the body's mac is
  // not in the register (jsonCmd shape).
  if (target == nullptr) {
    TAVO_LOGW("'%s' device is not bound!\n", mac != nullptr ? mac : "");
    return -1;
  }
  // Only one concrete class from DEV_TYPE_CAN up to DEV_TYPE_MAX can be controlled; a class of
  // none or a group is refused with -1 and no reply.
  if (!tavo_single_class(target->dev_type)) {
    TAVO_LOGW("device type error!\n");
    return -1;
  }
  const char* sub = tavo_json_str(body, "sub");
  const char* mid = tavo_json_str(body, "mid");
  cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  // Only opt and p are carried over, as deep copies, so body keeps its own items and is freed
  // separately.
  for (const char* key : {"opt", "p"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, key);
    if (item != nullptr) cJSON_AddItemToObject(cmd.get(), key, cJSON_Duplicate(item, 1));
  }
  // Missing sub and mid fall back to the target's own values; for example, a body without sub
  // aimed at a device whose mac is X produces sub X.
  cJSON_AddStringToObject(cmd.get(), "sub", sub != nullptr ? sub : target->mac);
  cJSON_AddStringToObject(cmd.get(), "mid", mid != nullptr ? mid : target->mid);
  cJSON_AddStringToObject(cmd.get(), "mac", target->mac);
  const std::string text = tavo_json_print(cmd.get());
  // A command that could not be given is not answered as given.
  if (product_subdev_ctrl_handle(target, text.c_str(), static_cast<int>(text.size())) != 0) {
    TAVO_LOGW("'%s' control failed\n", target->mac);
    return -1;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "res");
  // The plain shape always answers 200 with the target's mac. The jsonCmd shape answers 200 only
  // if the target is online and 405 otherwise, even though the command was already queued, and it
  // echoes mac, sub, opt and p.
  if (!json_cmd) {
    cJSON_AddNumberToObject(obj.get(), "r", 200);
    cJSON_AddStringToObject(obj.get(), "mac", target->mac);
    return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
  }
  cJSON_AddNumberToObject(obj.get(), "r", target->online ? 200 : 405);
  cJSON_AddStringToObject(obj.get(), "mac", mac);
  if (sub != nullptr) cJSON_AddStringToObject(obj.get(), "sub", sub);
  for (const char* key : {"opt", "p"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, key);
    if (item != nullptr) cJSON_AddItemToObject(obj.get(), key, cJSON_Duplicate(item, 1));
  }
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Handles a device's answer to a command; it never sends a reply. r must be a whole number within
// 32 bits. A 200 acknowledges the retry queue for that mac: UDP devices report failure when a code
// key is present and success otherwise, central controllers and Wi-Fi devices always report
// success, and every other class is ignored.
int request_handle_res(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  // Cleared first, so every return path, the errors included, sends nothing back.
  req->rsp_size = 0;
  long long r = 0;
  if (!tavo_json_member_whole(body, "r", INT32_MIN, INT32_MAX, &r)) {
    TAVO_LOGW("res packet have not 'r' key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  // Any answer from a UDP device refreshes its heartbeat time, non-200 answers too, because this
  // runs before r is checked.
  if (entry->dev_type == DEV_TYPE_UDP) entry->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());
  if (r != 200) {
    TAVO_LOGW("res packet r is not 200, r-> %d\n", static_cast<int>(r));
    return 0;
  }
  bincmd_res_t result = FLAG_RES_SUCCESS;
  if (entry->dev_type == DEV_TYPE_UDP) {
    if (cJSON_GetObjectItemCaseSensitive(body, "code") != nullptr) result = FLAG_RES_FAILURE;
  } else if (entry->dev_type != DEV_TYPE_CENTCTRL && entry->dev_type != DEV_TYPE_WIFI) {
    return 0;
  }
  bincmd_retry_ack(entry->mac, result);
  return 0;
}

// Sends no reply. Only a 200 from a DEV_TYPE_MINIPRO sender cancels the checkRes retry; unlike
// res, a sender with no entry is accepted and returns 0.
int request_handle_ret(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  long long r = 0;
  if (!tavo_json_member_whole(body, "r", INT32_MIN, INT32_MAX, &r)) {
    TAVO_LOGW("ret packet have not 'r' key!\n");
    return -1;
  }
  if (r == 200 && entry != nullptr && entry->dev_type == DEV_TYPE_MINIPRO) checkRes_send_retry_cansle();
  return 0;
}

// With oper "w" the data text is written atomically to the config buffer file; with oper "r" the
// file's text is returned as data. Any other oper, or none, gets -1 and no reply.
int request_handle_configStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const char* oper = tavo_json_str(body, "oper");
  const std::string path = tavo_path("/data/domuso/data/config_buffer");
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "configStatusAck");
  if (oper != nullptr && strcmp(oper, "w") == 0) {
    const char* data = tavo_json_str(body, "data");
    if (data == nullptr) {
      TAVO_LOGW("configStatus packet have not 'data' key!\n");
      return -1;
    }
    if (tavo_file_write_atomic(path, data, strlen(data)) != 0) {
      TAVO_LOGW("config buffer write fail!\n");
      return -1;
    }
  } else if (oper != nullptr && strcmp(oper, "r") == 0) {
    std::string text;
    struct stat st{};
    if (access(path.c_str(), F_OK) != 0) {
      TAVO_LOGW("the file is not existent!\n");
    } else if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= TAVO_REQUEST_BUF_SIZE) {
      TAVO_LOGW("stat get  fail!\n");
    } else {
      FILE* f = fopen(path.c_str(), "rb");
      if (f != nullptr) {
        // fread can return fewer bytes than stat reported, and text keeps only what was actually
        // read.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 1);
        text.assign(buf.data(), fread(buf.data(), 1, static_cast<std::size_t>(st.st_size), f));
        fclose(f);
      }
      // Up to the first NUL: the reply is a text.
      text.resize(strnlen(text.c_str(), text.size()));
    }
    cJSON_AddStringToObject(obj.get(), "data", text.c_str());
  } else {
    TAVO_LOGW("configStatus oper is illegal!\n");
    return -1;
  }
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

namespace {

// One schedule command on the list; the app's code (200 done, 500 refused,
// 501 the id exists, 503 the limit is reached).
int schedule_command(const char* t, const tavo_subdev_list_t* dev, int timeid, const cJSON* body) {
  // 1 for a central controller and 0 otherwise; this flag is passed to each timer list call.
  const int multi = dev->dev_type == DEV_TYPE_CENTCTRL ? 1 : 0;
  if (strcasecmp(t, "DeleteTiming") == 0) return timer_app_delete(&timer_app_list, dev->mac, timeid, multi) == 0 ? 200 : 500;
  // Reads the item without a null check, so it depends on request_handle_time having already
  // checked mday, hour, min and enable. DeleteTiming returns before this is ever used.
  auto number = [body](const char* key) {
    return static_cast<int>(cJSON_GetObjectItemCaseSensitive(body, key)->valuedouble);
  };
  // The action object is stored in the timer as its printed JSON text.
  const std::string action = tavo_json_print(cJSON_GetObjectItemCaseSensitive(body, "action"));
  if (strcasecmp(t, "AddTiming") == 0) {
    timer_node_s* node = timer_node_create(timeid, static_cast<timer_valid_pday_t>(number("mday")), number("hour"),
                                           number("min"), number("enable"), action.c_str());
    if (node == nullptr) return 500;
    // The list's own limit comes from the device model (mid). Example: a full list returns -3,
    // which is answered as 503.
    switch (timer_node_Add(&timer_app_list, node, dev->mac, multi, tavo_timer_max_quantity_get(dev->mid))) {
      case 0: return 200;
      case -2: return 501;
      case -3: return 503;
      default: return 500;
    }
  }
  if (strcasecmp(t, "UpdateTiming") == 0) {
    return timer_node_Modify(&timer_app_list, dev->mac, timeid, number("mday"), number("hour"), number("min"),
                             number("enable"), action.c_str(), multi) == 0
               ? 200
               : 500;
  }
  // An unknown t still receives a tres reply carrying 500.
  return 500;
}

}  // namespace

// Checks the request, finds the device by mac, runs the schedule command and answers with tres
// wrapped in an event payload, unencrypted, on the TimerRsp topic. On 200 it also sends the
// request and the whole timer list to the event loop.
int request_handle_time(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const char* t = tavo_json_str(body, "t");
  const char* mac = tavo_json_str(body, "mac");
  long long timeid = 0;
  if (t == nullptr || mac == nullptr ||
      !tavo_json_member_whole(body, "timeid", 0, INT32_MAX, &timeid)) {
    TAVO_LOGW("json_mac or json_tid is null\n");
    return -1;
  }
  // A delete needs only t, mac and timeid. Add and update also need mday, hour 0..23, min 0..59,
  // enable 0..1 and an action; for example hour 24 returns -1 with no reply.
  const bool del = strcasecmp(t, "DeleteTiming") == 0;
  if (!del) {
    long long v = 0;
    static const struct {
      const char* key;
      double lo, hi;
    } fields[] = {{"mday", 0, INT32_MAX}, {"hour", 0, 23}, {"min", 0, 59}, {"enable", 0, 1}};
    for (const auto& f : fields) {
      if (!tavo_json_member_whole(body, f.key, f.lo, f.hi, &v)) {
        TAVO_LOGW("json_mday json_hour json_min json_action json_enable is null\n");
        return -1;
      }
    }
    // The action is the command object itself.
    if (cJSON_GetObjectItemCaseSensitive(body, "action") == nullptr) {
      TAVO_LOGW("json_mday json_hour json_min json_action json_enable is null\n");
      return -1;
    }
  }
  tavo_register_guard reg;
  tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  if (dev == nullptr) {
    TAVO_LOGW("subdev is not exist\n");
    return -1;
  }
  // The code is sent back whatever it is; a refused schedule is answered, not dropped.
  const int result = schedule_command(t, dev, static_cast<int>(timeid), body);
  cJSON* tres = cJSON_CreateObject();
  cJSON_AddStringToObject(tres, "t", "tres");
  cJSON_AddNumberToObject(tres, "r", result);
  cJSON_AddNumberToObject(tres, "timeid", static_cast<double>(timeid));
  cJSON_AddStringToObject(tres, "mac", dev->mac);
  cjson_ptr payload(event_msg_payload_aseemble(product_get_host_mac_str(), dev->mac, dev->mid, tres));
  if (!payload) return -1;
  // Over the cloud the answer goes to the schedule topic of the home and the
  // device, not the usual response topic.
  snprintf(req->rsp_topic, sizeof req->rsp_topic, "TimerRsp/%s/%s", product_get_mac_str(), dev->mac);
  // The handler returns 0 whatever reply_json reports.
  reply_json(req, payload.get(), AES_KEY_TYPE_NONE);
  if (result == 200) {
    // The other apps learn the change and the whole list from the local bus.
    char* command = strdup(tavo_json_print(body).c_str());
    TAVO_CHECK_MALLOC(command, 1);
    if (tavo_event_loop_send(TAVO_EVENT_TIMER_BROADCAST, command) != 0) free(command);
    // The timer list text follows the same ownership rule; a null list is skipped.
    char* list = timer_app_list_get_Timedat(&timer_app_list);
    if (list != nullptr && tavo_event_loop_send(TAVO_EVENT_TIMER_INFO, list) != 0) free(list);
  }
  return 0;
}

// Starts a firmware update only if t is "upgrade", mac is this host's mac and url is 9 to 255
// characters long, then echoes the request body as the reply.
int request_handle_upgrade(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(body, "t");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(body, "mac");
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(body, "url");
  if (t == nullptr || mac == nullptr || url == nullptr) {
    TAVO_LOGW("t_json or mac_json or url_json is null!\n");
    return -1;
  }
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "upgrade") != 0) {
    TAVO_LOGW("this isn't upgrade!\n");
    return -1;
  }
  if (!cJSON_IsString(mac) || strcmp(mac->valuestring, product_get_mac_str()) != 0) {
    TAVO_LOGW("the target host isn't this machine\n");
    return -1;
  }
  // A cut URL names another file: longer ones are refused, not shortened.
  if (!cJSON_IsString(url) || strlen(url->valuestring) <= 8 || strlen(url->valuestring) > 255) {
    TAVO_LOGW("url is error!\n");
    return -1;
  }
  TAVO_LOGI("url : %s!\n", url->valuestring);
  // The order is acknowledged only once the download has it.
  if (tavo_ota_thread(url->valuestring) != 0) return -1;
  return reply_json(req, body, AES_KEY_TYPE_RANDOM);
}
