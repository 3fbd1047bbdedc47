// The binary-command queue of Wi-Fi/UDP sub-devices and the commands the host
// makes for them.
//
// The request thread queues commands and acknowledges them, the retry thread
// sends and reports them, the tick thread counts the waits down: all three
// change the queue, so every change happens under one lock. The retry thread
// takes the register's lock first (it copies the command into the device's
// entry and may remove the device), then the queue's.
#include "tavo_handle_retry.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "common/tavo_thread.h"
#include "common/tavo_timer.h"
#include "json_hex_transfer.h"
#include "platform/tavo_board.h"
#include "tavo_handle_ctrl.h"
#include "tavo_info.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

namespace {

typedef struct {
  std::string cmd;
  bincmd_res_t flag_res;
} bincmd_cmd_node_t;

typedef struct {
  char mac[17];
  int timer;        // ms until the next action
  int retry_count;  // sends left for the current command
  std::deque<bincmd_cmd_node_t> cmd_list;  // the front is the command being sent
} bincmd_retry_node_t;

typedef struct {
  std::list<bincmd_retry_node_t> nodes;
} bincmd_retry_list_t;

std::mutex g_retry_mutex;
std::condition_variable g_retry_cv;
bincmd_retry_list_t binCmd_Retry_List;
bool g_retry_wake = false;
tavo_thread_group g_retry_threads;
int g_retry_timer = -1;

bincmd_retry_node_t* node_find(const char* mac) {
  for (auto& n : binCmd_Retry_List.nodes) {
    if (strncmp(n.mac, mac, sizeof n.mac) == 0) return &n;
  }
  return nullptr;
}

void retry_timer_reflesh(void*) {
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  for (auto& n : binCmd_Retry_List.nodes) n.timer = std::max(0, n.timer - TAVO_TIMER_TICK_MS);
}

void* bincmd_retry_handler(void*) {
  while (!g_retry_threads.stopping()) {
    {
      std::unique_lock<std::mutex> lk(g_retry_mutex);
      if (binCmd_Retry_List.nodes.empty()) {
        // Nothing to do: sleep up to a second, woken by a new command.
        g_retry_cv.wait_for(lk, std::chrono::seconds(1),
                            [] { return g_retry_wake || g_retry_threads.stopping(); });
        g_retry_wake = false;
        continue;
      }
    }
    bincmd_retry_pass();
    g_retry_threads.pause(10);
  }
  return nullptr;
}

// The entry's binCmd holds `text`: allocated with 4 x binParam_size bytes
// (1024 when no status is known), grown to the text plus 256 when short.
void bincmd_copy(tavo_subdev_list_t* entry, const std::string& text) {
  const int need = static_cast<int>(text.size()) + 1;
  if (entry->binCmd == nullptr) {
    int size = entry->binParam_size > 0 ? 4 * entry->binParam_size : 1024;
    if (size < need) size = need + 255;
    entry->binCmd = static_cast<char*>(malloc(static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(entry->binCmd, size);
    entry->binCmd_size = size;
  } else if (entry->binCmd_size < need) {
    int size = need + 255;
    char* grown = static_cast<char*>(realloc(entry->binCmd, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(grown, size);
    entry->binCmd = grown;
    entry->binCmd_size = size;
  }
  memcpy(entry->binCmd, text.c_str(), text.size() + 1);
}

struct report_t {
  std::string mac;
  std::string cmd;
  bincmd_res_t result;
};

// Queues a command built from `obj` (printed unformatted).
int queue_json(tavo_subdev_list_t* entry, const cJSON* obj) {
  return subdev_udp_bincmd_ctrl(entry, tavo_json_print(obj).c_str());
}

// Builds the device's binary command from a JSON command with its model's
// converter and queues it.
int queue_converted(tavo_subdev_list_t* entry, const cJSON* cmd) {
  TAVO_CHECK_ARG(entry != nullptr);
  std::vector<char> buf(TAVO_CONVERTER_OUT_SIZE);
  tavo_register_guard reg;
  if (tavo_json_to_hex_to_buffer(tavo_json_print(cmd).c_str(), entry, buf.data(), static_cast<int>(buf.size())) < 0) {
    return -1;
  }
  return subdev_udp_bincmd_ctrl(entry, buf.data());
}

}  // namespace

int bincmd_retry_thread() {
  if (!g_retry_threads.claim()) return 0;
  if (tavo_timer_find("bincmd_retry_timer_reflesh") < 0) {
    g_retry_timer = tavo_timer_create("bincmd_retry_timer_reflesh", retry_timer_reflesh, TAVO_TIMER_TICK_MS, nullptr, 1);
  }
  if (g_retry_threads.start(bincmd_retry_handler, "bincmd_retry_handler") != 0) {
    g_retry_threads.reset();
    return -1;
  }
  return 0;
}

void bincmd_retry_reset() {
  {
    std::lock_guard<std::mutex> lk(g_retry_mutex);
    g_retry_wake = true;
  }
  g_retry_cv.notify_all();
  g_retry_threads.stop();
  g_retry_threads.reset();
  int id = tavo_timer_find("bincmd_retry_timer_reflesh");
  if (id >= 0) tavo_timer_delete(&id);
  g_retry_timer = -1;
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  binCmd_Retry_List.nodes.clear();
  g_retry_wake = false;
}

int subdev_udp_bincmd_ctrl(tavo_subdev_list_t* entry, const char* command) {
  TAVO_CHECK_ARG(entry != nullptr && command != nullptr);
  if (entry->mac[0] == '\0') return -1;
  {
    std::lock_guard<std::mutex> lk(g_retry_mutex);
    bincmd_retry_node_t* node = node_find(entry->mac);
    if (node == nullptr) {
      binCmd_Retry_List.nodes.push_back(bincmd_retry_node_t{});
      node = &binCmd_Retry_List.nodes.back();
      tavo_text_copy(node->mac, entry->mac);
    }
    if (node->cmd_list.empty()) {
      // The first command of a queue is due at once.
      node->retry_count = BINCMD_RETRY_SENDS;
      node->timer = 0;
    }
    node->cmd_list.push_back({command, FLAG_RES_IDLE});
    g_retry_wake = true;
  }
  g_retry_cv.notify_all();
  return 0;
}

int subdev_udp_bincmd_clean(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  bincmd_retry_node_t* node = node_find(entry->mac);
  if (node == nullptr) return 0;
  for (auto& c : node->cmd_list) c.flag_res = FLAG_RES_IGNORE;
  return 0;
}

int bincmd_retry_ack(const char* mac, bincmd_res_t result) {
  TAVO_CHECK_ARG(mac != nullptr);
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  bincmd_retry_node_t* node = node_find(mac);
  if (node == nullptr || node->cmd_list.empty()) return -1;
  // A late answer to a command given up on, or one to be dropped, changes
  // nothing.
  bincmd_cmd_node_t& cur = node->cmd_list.front();
  if (cur.flag_res != FLAG_RES_IDLE) return -1;
  cur.flag_res = result;
  return 0;
}

int bincmd_retry_count(const char* mac) {
  if (mac == nullptr) return 0;
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  bincmd_retry_node_t* node = node_find(mac);
  return node != nullptr ? static_cast<int>(node->cmd_list.size()) : 0;
}

int bincmd_retry_pending(const char* mac) {
  if (mac == nullptr) return 0;
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  bincmd_retry_node_t* node = node_find(mac);
  if (node == nullptr) return 0;
  return static_cast<int>(std::count_if(node->cmd_list.begin(), node->cmd_list.end(),
                                        [](const bincmd_cmd_node_t& c) { return c.flag_res == FLAG_RES_IDLE; }));
}

void bincmd_retry_pass() {
  std::vector<report_t> reports;
  std::vector<std::string> sends;
  tavo_register_guard reg;
  {
    std::lock_guard<std::mutex> lk(g_retry_mutex);
    for (auto it = binCmd_Retry_List.nodes.begin(); it != binCmd_Retry_List.nodes.end();) {
      bincmd_retry_node_t& node = *it;
      if (node.timer > 0 || node.cmd_list.empty()) {
        // A device with nothing left to send gives its node back.
        it = node.cmd_list.empty() && node.timer <= 0 ? binCmd_Retry_List.nodes.erase(it) : std::next(it);
        continue;
      }
      tavo_subdev_list_t* entry = product_get_subdev_form_host(node.mac);
      if (entry == nullptr || strncmp(entry->mac, node.mac, sizeof node.mac) != 0) {
        TAVO_LOGW("%s haven't this device,clear the retry list node:%p\n", node.mac, static_cast<void*>(&node));
        it = binCmd_Retry_List.nodes.erase(it);
        continue;
      }
      auto& cmds = node.cmd_list;
      while (!cmds.empty()) {
        bincmd_cmd_node_t& cur = cmds.front();
        if (cur.flag_res == FLAG_RES_IGNORE) {
          while (!cmds.empty() && cmds.front().flag_res == FLAG_RES_IGNORE) cmds.pop_front();
          node.retry_count = BINCMD_RETRY_SENDS;
          continue;
        }
        if (cur.flag_res == FLAG_RES_SUCCESS || cur.flag_res == FLAG_RES_FAILURE) {
          reports.push_back({node.mac, cur.cmd, cur.flag_res});
          cmds.pop_front();
          node.retry_count = BINCMD_RETRY_SENDS;
          continue;
        }
        if (cmds.size() > BINCMD_QUEUE_MAX) {
          TAVO_LOGW("'%s' has more than %d commands queued, drop the oldest\n", node.mac, BINCMD_QUEUE_MAX);
          cmds.pop_front();
          node.retry_count = BINCMD_RETRY_SENDS;
          continue;
        }
        break;
      }
      if (cmds.empty()) {
        it = binCmd_Retry_List.nodes.erase(it);
        continue;
      }
      if (node.retry_count > 0) {
        bincmd_copy(entry, cmds.front().cmd);
        sends.push_back(node.mac);
      }
      node.retry_count--;
      if (node.retry_count < 0) {
        TAVO_LOGW("timeout ,delete at retry done\n");
        reports.push_back({node.mac, cmds.front().cmd, FLAG_RES_TIMEOUT});
        cmds.pop_front();
        node.retry_count = BINCMD_RETRY_SENDS;
      }
      node.timer = BINCMD_RETRY_PERIOD;
      ++it;
    }
  }
  // The send reads the command from the entry on the request thread, under
  // the register's lock; the event names the device by its MAC, since the
  // entry may be deleted before the event runs.
  for (const std::string& mac : sends) {
    if (tavo_event_send_mac(TAVO_EVENT_BIN_CMD, mac.c_str()) != 0) TAVO_LOGW("'%s' binCmd not posted\n", mac.c_str());
  }
  for (const report_t& r : reports) {
    tavo_subdev_list_t* entry = product_get_subdev_form_host(r.mac.c_str());
    if (entry != nullptr) tavo_udp_respone_handle(entry, r.cmd.c_str(), r.result);
  }
}

void tavo_udp_respone_handle(tavo_subdev_list_t* entry, const char* command, bincmd_res_t result) {
  if (entry == nullptr || command == nullptr) return;
  TAVO_LOGI("'%s' command result %d: %s\n", entry->mac, static_cast<int>(result), command);
  cjson_ptr cmd = tavo_json_parse(command);
  if (const char* reqId = tavo_json_str(cmd.get(), "reqId")) {
    event_scene_rsp_reqId_publish(entry, reqId, result == FLAG_RES_SUCCESS ? 0 : 1);
  }
  const char* t = tavo_json_str(cmd.get(), "t");
  if (t == nullptr) return;
  if (result == FLAG_RES_SUCCESS && strcmp(t, "reset") == 0) {
    tavo_register_guard reg;
    char* mac = strdup(entry->mac);
    TAVO_CHECK_MALLOC(mac, strlen(entry->mac) + 1);
    if (product_delete_subdev_form_host(mac) == 0) {
      if (tavo_event_loop_send(TAVO_EVENT_DEV_RECORD_DELETE, mac) != 0) free(mac);
    } else {
      free(mac);
    }
  } else if (result == FLAG_RES_TIMEOUT && strcmp(t, "statusCheck") == 0) {
    subdev_udp_scan_command_send(entry);
  }
}

int subdev_udp_reset_command_send(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  subdev_udp_bincmd_clean(entry);
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "reset");
  cJSON_AddStringToObject(obj.get(), "mac", entry->mac);
  cJSON_AddNumberToObject(obj.get(), "timestamp", static_cast<double>(tavo_clock_now()));
  std::string text = tavo_json_print(obj.get());
  if (subdev_udp_bincmd_ctrl(entry, text.c_str()) != 0) return -1;
  pub_binReques_event(entry, text.c_str(), static_cast<int>(text.size()));
  return 0;
}

int subdev_udp_scan_command_send(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "scan");
  cJSON_AddNumberToObject(obj.get(), "allRange", 1);
  return queue_json(entry, obj.get());
}

int subdev_udp_statusCheck_send(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%ld", static_cast<long>(tavo_clock_now()));
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "statusCheck");
  cJSON_AddStringToObject(obj.get(), "timestamp", stamp);
  return queue_json(entry, obj.get());
}

int tavo_udpdev_set_reportFreq(tavo_subdev_list_t* entry) {
  cjson_ptr cmd = tavo_json_parse(R"({"t":"cmd","opt":["ReportFreq"],"p":[60]})");
  return queue_converted(entry, cmd.get());
}

int tavo_udpdev_set_scene(tavo_subdev_list_t* entry, long sceneId, long operType, const char* reqId, unsigned roomId,
                          const cJSON* command) {
  // The scene keeps what the device runs when the scene comes: the converter
  // gets the command as the scene's "cmd" member, never as a command to run
  // now (writing a room's on and off scenes must not switch the device).
  cjson_ptr parsed;
  if (cJSON_IsString(command)) {
    parsed = tavo_json_parse(command->valuestring);
    command = parsed.get();
    if (command == nullptr) {
      TAVO_LOGW("scene %ld command is not a JSON object\n", sceneId);
      return -1;
    }
  }
  if (command != nullptr && !cJSON_IsObject(command)) {
    TAVO_LOGW("scene %ld command is not a JSON object\n", sceneId);
    return -1;
  }
  cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  cJSON_AddNumberToObject(cmd.get(), "sceneId", static_cast<double>(sceneId));
  cJSON_AddNumberToObject(cmd.get(), "operType", static_cast<double>(operType));
  cJSON_AddStringToObject(cmd.get(), "reqId", reqId != nullptr ? reqId : "");
  cJSON_AddNumberToObject(cmd.get(), "roomId", roomId);
  if (command != nullptr) cJSON_AddItemToObject(cmd.get(), "cmd", cJSON_Duplicate(command, 1));
  return queue_converted(entry, cmd.get());
}

int tavo_udpdev_set_roomId(tavo_subdev_list_t* entry, unsigned roomId) {
  cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  const char* const opt[] = {"RoomId"};
  cJSON_AddItemToObject(cmd.get(), "opt", cJSON_CreateStringArray(opt, 1));
  cJSON* p = cJSON_CreateArray();
  cJSON_AddItemToArray(p, cJSON_CreateNumber(roomId));
  cJSON_AddItemToObject(cmd.get(), "p", p);
  cJSON_AddNumberToObject(cmd.get(), "roomId", roomId);
  return queue_converted(entry, cmd.get());
}

int pub_binReques_event(tavo_subdev_list_t* entry, const char* command, int length) {
  TAVO_CHECK_ARG(entry != nullptr && command != nullptr && length >= 0);
  // The bus sees the command as the device will: sealed with the device's key,
  // in a plain envelope from the host.
  std::vector<char> sealed(tavo_aes_encrypt_buffer_size(static_cast<std::size_t>(length)));
  memcpy(sealed.data(), command, static_cast<std::size_t>(length));
  sealed[static_cast<std::size_t>(length)] = '\0';
  int size = length;
  if (tavo_aes_encrypt(entry->key, sealed.data(), &size) != 0) return -1;
  cjson_ptr envelope(event_msg_package_aseemble(product_get_host_mac_text().c_str(), AES_KEY_TYPE_NONE, entry->mac,
                                                0, sealed.data()));
  if (!envelope) return -1;
  char topic[64];
  snprintf(topic, sizeof topic, "/binRequest/%s/%s", product_get_mac_str(), entry->mac);
  std::string text = tavo_json_print(envelope.get());
  return mqtt_event_publish(topic, text.c_str(), text.size(), 0);
}
