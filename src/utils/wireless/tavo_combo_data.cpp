// The data side of the Bluetooth provisioning link: what the phone writes is
// collected, reassembled from fragments and handed to the request queue;
// replies wait on the send list, cut into fragments when long, until the
// link's send timer notifies them.
//
// Both lists are first in, first out: the phone writes a long JSON text in
// pieces and sends fragments in order, and a reply leaves in the order it was
// cut (taking the newest first would join texts backwards and send fragments
// in reverse).
//
// Bounds on what the phone can make the host hold: the text being collected
// and one fragmented message each stay below the request buffer
// (TAVO_REQUEST_BUF_SIZE), so at most about 400 fragments of 50 characters.
//
// Threads: the receive thread ("ble_rx_data_handle") alone owns the
// reassembly state and the working buffer; the lists are guarded by their
// own semaphores; any thread may queue a reply (tavo_bt_data_send).
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_thread.h"
#include "tavo_request.h"
#include "utils/ovela_rudal/src/tavo_msglist.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/wireless/tavo_combo_data.h"

namespace {

constexpr std::size_t kChunkSize = 512;
constexpr std::size_t kTagSize = 6;

queue_msg_list g_rx_list;
queue_msg_list g_send_list;
std::atomic<bool> g_lists_ready{false};

// Reassembly of one fragmented message; the receive thread's alone.
struct Reassembly {
  std::vector<CP_pack_node_t> parts;
  int total_pins = 0;
  int rx_count = 0;
  std::string current_tag;

  void clear() {
    for (CP_pack_node_t& p : parts) std::free(p.data);
    parts.clear();
    total_pins = 0;
    rx_count = 0;
    current_tag.clear();
  }
};
Reassembly g_cp;

// The text the receive thread is collecting from the phone's writes.
std::string g_work;

tavo_thread_group g_rx_threads;

// The lists are made on first use, by whichever thread comes first; the
// others wait until they are whole.
std::mutex g_lists_mutex;

void lists_init() {
  if (g_lists_ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_lists_mutex);
  if (g_lists_ready.load(std::memory_order_relaxed)) return;
  queueMsgListInit(&g_rx_list);
  queueMsgListInit(&g_send_list);
  g_lists_ready.store(true, std::memory_order_release);
}

int whole_int(const cJSON* item, int* out) {
  long long v = 0;
  if (!tavo_json_whole(item, -2147483647.0, 2147483647.0, &v)) return 0;
  *out = static_cast<int>(v);
  return 1;
}

}  // namespace

int tavo_ble_data_enqueue(const char* text, int size) {
  if (text == nullptr || size <= 0) return -1;
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_BLE;
  // The phone is not a register entry: the request concerns no device.
  if (tavo_request_post(DATA_TYPE_NEED_PARSE, text, static_cast<std::size_t>(size), sock, nullptr) != 0) {
    TAVO_LOGW("tavo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

int ble_rx_data_CP_handle(const char* text) {
  cjson_ptr doc = tavo_json_parse(text);
  const cJSON* pins_item = cJSON_GetObjectItemCaseSensitive(doc.get(), "pins");
  const cJSON* pin_item = cJSON_GetObjectItemCaseSensitive(doc.get(), "pin");
  const cJSON* tag_item = cJSON_GetObjectItemCaseSensitive(doc.get(), "tag");
  const cJSON* cp_item = cJSON_GetObjectItemCaseSensitive(doc.get(), "CP");
  int pins = 0;
  int pin = 0;
  if (!whole_int(pins_item, &pins) || !whole_int(pin_item, &pin) || !cJSON_IsString(tag_item) ||
      !cJSON_IsString(cp_item)) {
    TAVO_LOGW("Invalid JSON structure in CP pack\n");
    return -1;
  }
  const std::string tag = std::string(tag_item->valuestring).substr(0, kTagSize);
  // A fragment count no message of ours can have starts nothing.
  if (pins <= 0 || static_cast<std::size_t>(pins) * 50 >= TAVO_REQUEST_BUF_SIZE) {
    TAVO_LOGW("Invalid JSON structure in CP pack\n");
    return -1;
  }
  if (g_cp.parts.empty() || pins != g_cp.total_pins || tag != g_cp.current_tag) {
    g_cp.clear();
    TAVO_LOGI("receive initial\n");
    g_cp.total_pins = pins;
    g_cp.parts.assign(static_cast<std::size_t>(pins), CP_pack_node_t{});
    g_cp.current_tag = tag;
  }
  if (pin < 1 || pin > g_cp.total_pins) return -1;
  CP_pack_node_t& part = g_cp.parts[static_cast<std::size_t>(pin - 1)];
  // A repeated fragment replaces the earlier text but counts once, so a
  // message with a gap is never taken as complete.
  const bool repeat = part.data != nullptr;
  const std::size_t len = std::strlen(cp_item->valuestring);
  // What one message may make the host hold: no more than a request can be.
  std::size_t held = len;
  for (const CP_pack_node_t& p : g_cp.parts) {
    if (&p != &part) held += static_cast<std::size_t>(p.len);
  }
  if (held >= TAVO_REQUEST_BUF_SIZE) {
    TAVO_LOGW("CP pack too long, message dropped\n");
    g_cp.clear();
    return -1;
  }
  std::free(part.data);
  part.data = strdup(cp_item->valuestring);
  part.len = static_cast<int>(len) + 1;
  part.pins = pins;
  part.pin = pin;
  if (!repeat) ++g_cp.rx_count;
  TAVO_LOGI("receive %d pack\n", g_cp.rx_count);
  TAVO_LOGI("receive %d bytes , data:%s\n", part.len - 1, part.data);
  TAVO_LOGI("save in %d index\n", pin - 1);
  if (g_cp.rx_count != g_cp.total_pins) return 0;

  TAVO_LOGI("receive complete pack\n");
  std::size_t total = 0;
  for (const CP_pack_node_t& p : g_cp.parts) total += static_cast<std::size_t>(p.len);
  TAVO_LOGI("tlen is %d\n", static_cast<int>(total));
  std::string joined;
  joined.reserve(total + 128);
  for (CP_pack_node_t& p : g_cp.parts) {
    if (p.data == nullptr) continue;  // a repeated fragment counted for a missing one
    joined += p.data;
    TAVO_LOGI("strcat done ;%s\n", p.data);
  }
  char pack[kChunkSize];
  int rc = -1;
  if (tavo_json_package_get(joined.c_str(), pack, sizeof pack) != nullptr) {
    TAVO_LOGI("total json pack :%s\n", pack);
    rc = tavo_ble_data_enqueue(pack, static_cast<int>(std::strlen(pack)));
  }
  g_cp.clear();
  return rc;
}

int ble_rx_data_sort(const char* text) {
  if (text == nullptr) {
    TAVO_LOGW("input invalid!\n");
    return -1;
  }
  cjson_ptr doc = tavo_json_parse(text);
  if (!doc) {
    TAVO_LOGW("j_data invalid!\n");
    return -1;
  }
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "pack") != nullptr) {
    return tavo_ble_data_enqueue(text, static_cast<int>(std::strlen(text)));
  }
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "CP") != nullptr) return ble_rx_data_CP_handle(text);
  return -1;
}

int tavo_ble_rx_data_insert(const void* data, std::size_t size) {
  lists_init();
  return insertQueMsgLengToList(&g_rx_list, data, size);
}

int tavo_ble_rx_data_step() {
  lists_init();
  const int n = getTheQueMsgNodeNumInList(&g_rx_list);
  if (n <= 0) return 0;
  TAVO_LOGI("have %d packages\n", n);
  std::vector<char> chunk(kChunkSize);
  const uint64_t head = getTheQueMsgNodeHeadDataLeng(&g_rx_list);
  if (head > chunk.size()) chunk.resize(static_cast<std::size_t>(head) + 128);
  if (getTheQueMsgLengInList(&g_rx_list, chunk.data(), static_cast<long>(chunk.size())) < 0) return 0;
  chunk.back() = '\0';
  TAVO_LOGI("receive data : %s\n", chunk.data());
  g_work += chunk.data();
  TAVO_LOGI("strcat data : %s\n", g_work.c_str());
  if (g_work.empty() || g_work.front() != '{') {
    TAVO_LOGW("first byte isn't {\n");
    g_work.clear();
    return 1;
  }
  // A text that cannot reach the request buffer whole is never completed.
  if (g_work.size() >= TAVO_REQUEST_BUF_SIZE) {
    TAVO_LOGW("data is too long, dropped\n");
    g_work.clear();
    return 1;
  }
  cjson_ptr doc = tavo_json_parse(g_work.c_str());
  if (!doc) {
    TAVO_LOGI("data is incomplete,\n");
    return 1;
  }
  const std::string whole = tavo_json_print(doc.get());
  TAVO_LOGI("total json pack :%s\n", whole.c_str());
  ble_rx_data_sort(whole.c_str());
  g_work.clear();
  return 1;
}

void* ble_rx_data_handle(void*) {
  lists_init();
  // Every write waiting is taken each pass, oldest first, one at a time
  // (so two whole writes never become one text); the pause stays between
  // passes. One write a second made a 20-fragment message take 20 s.
  do {
    while (tavo_ble_rx_data_step() != 0) {
    }
  } while (g_rx_threads.pause(1000));
  return nullptr;
}

int tavo_ble_rx_thread_start() {
  lists_init();
  if (!g_rx_threads.claim()) return 0;
  if (g_rx_threads.start(ble_rx_data_handle, "ble_rx_data_handle") != 0) {
    g_rx_threads.reset();
    return -1;
  }
  return 0;
}

int tavo_bt_data_send(const char* text, int length) {
  if (text == nullptr || length <= 0) return -1;
  lists_init();
  if (length <= TAVO_BT_SEND_WHOLE_MAX) {
    return insertQueMsgLengToList(&g_send_list, text, static_cast<std::size_t>(length)) == 0 ? 0 : -1;
  }
  if (tavo_bt_mtu_get() <= TAVO_BT_FRAGMENT_SIZE) return -1;
  const int pins = (length + TAVO_BT_FRAGMENT_SIZE - 1) / TAVO_BT_FRAGMENT_SIZE;
  TAVO_LOGI("pins:%d\n", pins);
  char tag[kTagSize + 1] = {0};
  random_key_create(tag, static_cast<int>(kTagSize));
  for (int j = 1; j <= pins; ++j) {
    const int off = (j - 1) * TAVO_BT_FRAGMENT_SIZE;
    const int n = length - off < TAVO_BT_FRAGMENT_SIZE ? length - off : TAVO_BT_FRAGMENT_SIZE;
    cjson_ptr part(cJSON_CreateObject());
    cJSON_AddStringToObject(part.get(), "t", "CP");
    cJSON_AddNumberToObject(part.get(), "pins", pins);
    cJSON_AddNumberToObject(part.get(), "pin", j);
    cJSON_AddStringToObject(part.get(), "tag", tag);
    cJSON_AddStringToObject(part.get(), "CP", std::string(text + off, static_cast<std::size_t>(n)).c_str());
    const std::string printed = tavo_json_print(part.get());
    TAVO_LOGI("allocate CP packe:len:%d , data:%s\n", static_cast<int>(printed.size()), printed.c_str());
    // A fragment that escaping made longer than a whole send is cut again.
    if (tavo_bt_data_send(printed.c_str(), static_cast<int>(printed.size())) != 0) return -1;
  }
  return 0;
}

int tavo_bt_send_next(std::string* out) {
  lists_init();
  const int n = getTheQueMsgNodeNumInList(&g_send_list);
  if (n <= 0) return 0;
  TAVO_LOGI("have %d packages\n", n);
  std::vector<char> buf(static_cast<std::size_t>(getTheQueMsgNodeHeadDataLeng(&g_send_list)) + 128);
  if (getTheQueMsgLengInList(&g_send_list, buf.data(), static_cast<long>(buf.size())) < 0) return 0;
  buf.back() = '\0';
  out->assign(buf.data());
  TAVO_LOGI("will send data : %s\n", out->c_str());
  return 1;
}

void tavo_combo_data_reset() {
  g_rx_threads.stop();
  g_rx_threads.reset();
  // Emptying a list also ends it: the next use starts both afresh.
  {
    std::lock_guard<std::mutex> lock(g_lists_mutex);
    if (g_lists_ready.exchange(false)) {
      clearQueueMsgList(&g_rx_list);
      clearQueueMsgList(&g_send_list);
    }
  }
  g_cp.clear();
  g_work.clear();
}
