// The request thread: one request taken off the queue is unwrapped,
// addressed, opened, handed to its handler or sender, and its answer sealed
// and written back by the way its device is reached.
#include "tavo_cloud.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "tavo_cloud_event.h"
#include "tavo_handle.h"
#include "tavo_info.h"
#include "tavo_socket.h"

// ---- request thread -----------------------------------------------------

namespace {

// The host answers to two MAC texts: its own host id and the MAC of the home
// it is bound to.
bool is_host_mac(const char* mac) {
  if (mac == nullptr || mac[0] == '\0') return false;
  return strcmp(mac, product_get_host_mac_str()) == 0 || strcmp(mac, product_get_mac_str()) == 0;
}

// Only the host id marks a packet as this host's own echo. The home MAC does
// not: in a home with several hosts it is the main host's, whose packets
// must still be heard.
bool is_own_sender(const char* mac) {
  return mac != nullptr && mac[0] != '\0' && strcmp(mac, product_get_host_mac_str()) == 0;
}

// An entry that stands for one request only.
void temp_entry(tavo_subdev_list_t* e, const char* mac, dev_type_t type, const char* key) {
  memset(e, 0, sizeof *e);
  tavo_text_copy(e->mac, mac);
  e->dev_type = type;
  e->macId = -1;
  e->dev_socket.fd = -1;
  e->online = 1;
  tavo_text_copy(e->key, key);
}

bool is_udp_class(dev_type_t t) { return t == DEV_TYPE_UDP; }

// Grows the reply buffer so the Base64 cipher text of rsp_size bytes fits.
void reply_buffer_fit(request_data_t* req) {
  std::size_t need = req->rsp_size * 14 / 10;
  std::size_t cipher = tavo_aes_encrypt_buffer_size(req->rsp_size);
  if (req->rsp_bufSize > need && req->rsp_bufSize >= cipher) return;
  std::size_t size = std::max(need + 1024, cipher + 1);
  char* grown = static_cast<char*>(realloc(req->rsp_data, size));
  TAVO_CHECK_MALLOC(grown, size);
  req->rsp_data = grown;
  req->rsp_bufSize = size;
  TAVO_LOGI("expand buffer  size to %zu\n", size);
}

}  // namespace

// ---- one request, start to finish ----------------------------------------

namespace {

// The parts of a received envelope the reply needs.
struct envelope_t {
  unsigned char key_type = AES_KEY_TYPE_NONE;
  uint32_t msgId = 0;
  std::string cid;
  std::string body;  // the request text: "pack", or the whole text
  std::string body_t;  // "t" of the request body, once known
};

// Unwraps a received text. False when the packet is to be dropped.
bool envelope_read(const char* text, connect_type_t conn, envelope_t* env) {
  cjson_ptr doc = tavo_json_parse(text);
  if (!doc) {
    TAVO_LOGW("pack packet is err!\n");
    return false;
  }
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(doc.get(), "t");
  if (t == nullptr) {
    TAVO_LOGW("pack packet have not 't' key!\n");
    return false;
  }
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "pack") != 0) {
    env->key_type = AES_KEY_TYPE_NONE;
    env->body = text;
    return true;
  }
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(doc.get(), "pack");
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(doc.get(), "i");
  const cJSON* cid = nullptr;
  const cJSON* tcid = nullptr;
  const cJSON* msgId = nullptr;
  bool complete = cJSON_IsString(pack) && cJSON_IsNumber(i);
  if (conn == SOCKET_CONNECT_TYPE_BLE) {
    complete = complete && cJSON_GetObjectItemCaseSensitive(doc.get(), "pIn") != nullptr;
  } else {
    cid = cJSON_GetObjectItemCaseSensitive(doc.get(), "cid");
    tcid = cJSON_GetObjectItemCaseSensitive(doc.get(), "tcid");
    complete = complete && cid != nullptr && tcid != nullptr;
    if (conn != SOCKET_CONNECT_TYPE_MQTT) {
      msgId = cJSON_GetObjectItemCaseSensitive(doc.get(), "msgId");
      complete = complete && msgId != nullptr;
    }
  }
  if (!complete) {
    TAVO_LOGW("pack packet have not complete!\n");
    return false;
  }
  if (conn != SOCKET_CONNECT_TYPE_BLE) {
    if (!cJSON_IsString(cid) || !cJSON_IsString(tcid)) {
      TAVO_LOGW("Wrong type of cid or tcid in the pack!\n");
      return false;
    }
    if (is_own_sender(cid->valuestring)) {
      TAVO_LOGW("This is a package for myself!\n");
      return false;
    }
    if (tcid->valuestring[0] != '\0' && !is_host_mac(tcid->valuestring)) {
      TAVO_LOGW("This package is not for the host!\n");
      return false;
    }
    env->cid = cid->valuestring;
  }
  // Numbers from the packet are checked before they are converted: a message
  // id outside 32 bits, or a key type other than the three that exist, is
  // not a packet of ours (and would not survive the conversion).
  if (cJSON_IsNumber(msgId) && !(msgId->valuedouble >= 0 && msgId->valuedouble <= UINT32_MAX)) {
    TAVO_LOGW("pack packet have not complete!\n");
    return false;
  }
  long long key_type = 0;
  if (!tavo_json_whole(i, AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_NONE, &key_type)) {
    TAVO_LOGW("pack packet have not complete!\n");
    return false;
  }
  if (cJSON_IsNumber(msgId)) env->msgId = static_cast<uint32_t>(msgId->valuedouble);
  env->key_type = static_cast<unsigned char>(key_type);
  env->body = pack->valuestring;
  return true;
}

// The reply's MQTT topic and target MAC.
void mqtt_reply_route(const request_data_t* req, const envelope_t& env, const tavo_subdev_list_t* entry,
                      dev_socket_t* sock, std::string* target) {
  const char* host = product_get_host_mac_str();
  std::string dev = entry != nullptr ? std::string(entry->mac) : std::string();
  // A fastcon device answers under the 12-character form of its MAC.
  if (dev.size() == 14) dev.resize(12);
  bool internal = req->data_type == DATA_TYPE_ONLY_SEND;
  if (req->rsp_topic[0] != '\0') {
    snprintf(sock->topic, sizeof sock->topic, "%s", req->rsp_topic);
  } else if (!internal && env.body_t == "connect") {
    snprintf(sock->topic, sizeof sock->topic, "connect/%s", host);
    *target = "0";
  } else if (internal && strcasecmp(req->req_data, "jsonStatus_mqtt") == 0) {
    if (!dev.empty()) snprintf(sock->topic, sizeof sock->topic, "jsonStatus/%s/%s", host, dev.c_str());
    else snprintf(sock->topic, sizeof sock->topic, "jsonStatus/%s", host);
    *target = "0";
  } else if (!dev.empty()) {
    snprintf(sock->topic, sizeof sock->topic, "response/%s/%s", host, dev.c_str());
  } else {
    snprintf(sock->topic, sizeof sock->topic, "response/%s", host);
  }
}

const char* reply_key(const request_data_t* req, const dev_socket_t& sock, const tavo_subdev_list_t* entry) {
  if (req->rsp_key == AES_KEY_TYPE_DEFAULT) return product_get_default_key();
  if (sock.type == SOCKET_CONNECT_TYPE_MULTICAST) return product_get_random_key();
  if (sock.type == SOCKET_CONNECT_TYPE_MQTT && entry != nullptr &&
      (entry->dev_type == DEV_TYPE_PWRGATEWAY || entry->dev_type == DEV_TYPE_CENTCTRL)) {
    return product_get_random_key();
  }
  return entry != nullptr ? entry->key : "";
}

// A finished packet and where it goes: built under the register lock,
// written after it is released, so a stalled link holds up nobody else.
struct outgoing_t {
  bool ready = false;
  std::string text;
  dev_socket_t sock{};
  std::string target;
};

// Seals the handler's reply and wraps it in its envelope, into `out`.
void reply_build(request_data_t* req, const envelope_t& env, tavo_subdev_list_t* entry, dev_socket_t sock,
                 std::string target, outgoing_t* out) {
  if (sock.type == SOCKET_CONNECT_TYPE_MQTT) mqtt_reply_route(req, env, entry, &sock, &target);
  out->sock = sock;
  out->target = target;
  if (req->rsp_key == AES_KEY_TYPE_NONE) {
    out->text.assign(req->rsp_data, req->rsp_size);
    out->ready = true;
    return;
  }
  reply_buffer_fit(req);
  req->rsp_data[req->rsp_size] = '\0';
  int size = static_cast<int>(req->rsp_size);
  if (tavo_aes_encrypt(reply_key(req, sock, entry), req->rsp_data, &size) != 0) {
    TAVO_LOGW("tavo_aes_encrypt\n");
    return;
  }
  cjson_ptr env_out(cJSON_CreateObject());
  cJSON* o = env_out.get();
  cJSON_AddStringToObject(o, "t", "pack");
  cJSON_AddNumberToObject(o, "i", req->rsp_key);
  if (sock.type == SOCKET_CONNECT_TYPE_BLE) {
    cJSON_AddNumberToObject(o, "pIn", 1);
    cJSON_AddNumberToObject(o, "uid", 0);
  } else {
    bool everyone = sock.type == SOCKET_CONNECT_TYPE_BROADCAST || sock.type == SOCKET_CONNECT_TYPE_MULTICAST;
    cJSON_AddStringToObject(o, "cid", product_get_host_mac_str());
    cJSON_AddStringToObject(o, "tcid", everyone ? "" : target.c_str());
    cJSON_AddNumberToObject(o, "msgId", entry != nullptr ? entry->msgId : env.msgId);
  }
  cJSON_AddStringToObject(o, "pack", req->rsp_data);
  if (sock.type == SOCKET_CONNECT_TYPE_UDP && entry != nullptr && is_udp_class(entry->dev_type)) {
    cJSON_AddNumberToObject(o, "enNet", product_get_net_status() ? 1 : 0);
  }
  out->text = tavo_json_print(o);
  out->ready = true;
}

}  // namespace

namespace {

// The entry that stands for the sender of an encrypted packet (key types 0
// and 1), null when the packet is to be dropped. `temp` holds a stand-in.
tavo_subdev_list_t* sender_entry(const request_type_t* item, const envelope_t& env, dev_socket_t* sock,
                                 tavo_subdev_list_t* temp) {
  const connect_type_t conn = item->sockinfo.type;
  tavo_subdev_list_t* entry = nullptr;
  if (conn == SOCKET_CONNECT_TYPE_MQTT) {
    const char* mac = static_cast<const char*>(item->ctx);
    if (mac == nullptr) {
      TAVO_LOGI("MQTT request , target is home host\n");
      temp_entry(temp, "", DEV_TYPE_NONE, product_get_home_key());
      return temp;
    }
    if (is_host_mac(mac)) {
      temp_entry(temp, mac, DEV_TYPE_HOST, product_get_home_key());
      return temp;
    }
    entry = product_get_subdev_form_host(mac);
  } else if (conn == SOCKET_CONNECT_TYPE_BLE) {
    temp_entry(temp, product_get_host_mac_str(), DEV_TYPE_HOST, product_get_random_key());
    entry = temp;
  } else {
    entry = product_get_subdev_form_host(env.cid.c_str());
    if (entry != nullptr && conn == SOCKET_CONNECT_TYPE_TCP) {
      // The link learns its device, so its closing marks the device
      // offline. A link that closed while the request waited leaves the
      // device without a way back: its descriptor may already be another
      // device's.
      if (tavo_subdev_tcp_fd_dev_bind(sock->fd, entry, &sock->ip_addr) != 0) sock->fd = -1;
      if (entry->dev_socket.fd != sock->fd) entry->dev_socket.fd = sock->fd;
    }
  }
  if (entry != nullptr) return entry;
  // Over the cloud the device is the target the context names.
  const char* who =
      conn == SOCKET_CONNECT_TYPE_MQTT && item->ctx != nullptr ? static_cast<const char*>(item->ctx) : env.cid.c_str();
  TAVO_LOGW("'%s' device may not be bound. It needs to be bound.\n", who);
  if (env.key_type == AES_KEY_TYPE_RANDOM) {
    TAVO_LOGW("Unbound device cannot be decrypted with private key!\n");
    return nullptr;
  }
  if (conn == SOCKET_CONNECT_TYPE_MQTT) {
    TAVO_LOGW("Unbound device cannot be controlled through mqtt!\n");
    return nullptr;
  }
  temp_entry(temp, env.cid.c_str(), DEV_TYPE_NONE, "");
  return temp;
}

// The entry that stands for the sender of a plain packet (key type 2).
tavo_subdev_list_t* plain_sender_entry(const request_type_t* item, const envelope_t& env, const dev_socket_t& sock,
                                       tavo_subdev_list_t* temp) {
  const connect_type_t conn = item->sockinfo.type;
  if (conn == SOCKET_CONNECT_TYPE_MQTT && item->ctx != nullptr) {
    // Over the cloud the context names the target MAC, not an entry.
    const char* mac = static_cast<const char*>(item->ctx);
    tavo_subdev_list_t* entry = is_host_mac(mac) ? nullptr : product_get_subdev_form_host(mac);
    if (entry != nullptr) return entry;
    temp_entry(temp, mac, is_host_mac(mac) ? DEV_TYPE_HOST : DEV_TYPE_NONE, product_get_home_key());
    return temp;
  }
  if (conn == SOCKET_CONNECT_TYPE_MQTT) {
    // The cloud opens what it is sent with the home key: an answer to a
    // plain request (the connection status upload among them) must be
    // sealed with it, not with an empty key.
    temp_entry(temp, env.cid.c_str(), DEV_TYPE_NONE, product_get_home_key());
    return temp;
  }
  if (item->ctx != nullptr) {
    // The device the request was posted for (the event hub names it by MAC).
    // One it does not know is answered as an unregistered sender, as before.
    if (tavo_subdev_list_t* entry = product_get_subdev_form_host(static_cast<const char*>(item->ctx))) return entry;
  }
  temp_entry(temp, env.cid.c_str(), DEV_TYPE_NONE, "");
  temp->msgId = env.msgId;
  temp->dev_socket = sock;
  return temp;
}

// Unwraps, addresses and opens a received packet into req. The sender's
// entry, or null when the packet is dropped.
tavo_subdev_list_t* received_prepare(const request_type_t* item, const char* text, request_data_t* req,
                                     envelope_t* env, dev_socket_t* sock, tavo_subdev_list_t* temp) {
  const connect_type_t conn = item->sockinfo.type;
  if (!envelope_read(text, conn, env)) return nullptr;
  if (env->body.empty()) {
    TAVO_LOGW("packet is null form app\n");
    return nullptr;
  }
  if (env->body.size() >= req->req_bufSize) return nullptr;
  tavo_subdev_list_t* entry = nullptr;
  if (env->key_type != AES_KEY_TYPE_NONE) {
    entry = sender_entry(item, *env, sock, temp);
    if (entry == nullptr) return nullptr;
    if (conn != SOCKET_CONNECT_TYPE_MQTT) {
      // Every request refreshes where this device's replies go, and when
      // it was last heard from.
      entry->msgId = env->msgId;
      entry->dev_socket = *sock;
      entry->last_seen = time(nullptr);
    }
    const char* key = env->key_type == AES_KEY_TYPE_DEFAULT ? product_get_default_key()
                      : conn == SOCKET_CONNECT_TYPE_MQTT     ? product_get_home_key()
                                                             : entry->key;
    memcpy(req->req_data, env->body.c_str(), env->body.size() + 1);
    int size = static_cast<int>(env->body.size());
    if (tavo_aes_decrypt(key, req->req_data, &size) != 0) {
      TAVO_LOGW("tavo_aes_decrypt\n");
      return nullptr;
    }
    req->req_size = static_cast<std::size_t>(size);
  } else {
    entry = plain_sender_entry(item, *env, *sock, temp);
    if (entry == nullptr) return nullptr;
    memcpy(req->req_data, env->body.c_str(), env->body.size() + 1);
    req->req_size = env->body.size();
  }
  cjson_ptr body = tavo_json_parse(req->req_data);
  if (const char* bt = tavo_json_str(body.get(), "t")) env->body_t = bt;
  return entry;
}

// The target of an internal send and where its packet goes (sock, target
// MAC). False when there is no way to send it.
bool send_target(const request_type_t* item, const char* text, dev_socket_t* sock, tavo_subdev_list_t* temp,
                 tavo_subdev_list_t** entry, std::string* target) {
  const connect_type_t conn = item->sockinfo.type;
  if (conn == SOCKET_CONNECT_TYPE_BLE) {
    temp_entry(temp, product_get_host_mac_str(), DEV_TYPE_HOST, product_get_random_key());
    // The host's stand-in has no stored return address: the answer goes
    // back over the Bluetooth link it was asked for.
    temp->dev_socket = *sock;
    *entry = temp;
  } else if (item->ctx != nullptr) {
    // The target is named by its MAC: it may have been deleted since the
    // send was queued.
    const char* mac = static_cast<const char*>(item->ctx);
    *entry = product_get_subdev_form_host(mac);
    if (*entry == nullptr) {
      TAVO_LOGW("'%s' is no longer registered, '%s' not sent\n", mac, text);
      return false;
    }
  } else {
    *entry = nullptr;
  }
  if (*entry == nullptr && (conn == SOCKET_CONNECT_TYPE_UDP || conn == SOCKET_CONNECT_TYPE_TCP)) {
    // Without a target there is no address to send to (an empty one would
    // reach this host itself).
    TAVO_LOGW("'%s' has no target device, not sent\n", text);
    return false;
  }
  if (conn == SOCKET_CONNECT_TYPE_BROADCAST || conn == SOCKET_CONNECT_TYPE_MULTICAST) {
    target->clear();
  } else if (*entry != nullptr) {
    if (conn != SOCKET_CONNECT_TYPE_MQTT) *sock = (*entry)->dev_socket;
    *target = (*entry)->mac;
  }
  return true;
}

}  // namespace

namespace {

// One request under the register lock, up to the packet to be written.
void request_run(request_type_t* item, request_data_t* req, outgoing_t* out) {
  const char* text = item->data != nullptr ? item->data : "";
  // The sender's entry, the handler's changes and the reply all use register
  // entries that the link receiver, the tick thread and the event hub may
  // change or delete meanwhile: the request runs under the register lock,
  // all but the write of its reply.
  tavo_register_guard reg;
  req->data_type = item->data_type;
  req->ctx = item->ctx;
  req->rsp_size = 0;
  req->rsp_key = AES_KEY_TYPE_NONE;
  req->rsp_topic[0] = '\0';

  envelope_t env;
  tavo_subdev_list_t temp;
  tavo_subdev_list_t* entry = nullptr;
  dev_socket_t sock = item->sockinfo;
  std::string target;

  if (item->data_type == DATA_TYPE_NEED_PARSE) {
    entry = received_prepare(item, text, req, &env, &sock, &temp);
    if (entry == nullptr) return;
    target = entry->mac;
  } else if (item->data_type == DATA_TYPE_ONLY_SEND) {
    if (!send_target(item, text, &sock, &temp, &entry, &target)) return;
    std::size_t n = strnlen(text, req->req_bufSize - 1);
    memcpy(req->req_data, text, n);
    req->req_data[n] = '\0';
    req->req_size = n;
  } else {
    TAVO_LOGW("request_data.data_type is error! type -> %d\n", static_cast<int>(item->data_type));
    return;
  }

  int ret = request_handle(req, env.key_type, entry);
  if (ret != 0) {
    TAVO_LOGW("<%d> request_handle\n", ret);
    return;
  }
  if (req->rsp_size == 0) {
    TAVO_LOGI("unnecessary response!\n");
    return;
  }
  if (req->rsp_size >= req->rsp_bufSize) {
    // A handler that reports more than its buffer holds would send what lies
    // beyond it.
    TAVO_LOGW("reply size %zu is more than its buffer %zu, dropped\n", req->rsp_size, req->rsp_bufSize);
    return;
  }
  reply_build(req, env, entry, sock, target, out);
}

}  // namespace

void request_process(request_type_t* item, request_data_t* req) {
  const connect_type_t conn = item->sockinfo.type;
  const char* text = item->data != nullptr ? item->data : "";
  TAVO_LOGI("Root receive, data_type: %d, conn_type: %d, size: %zu, data: %s\n", static_cast<int>(item->data_type),
            static_cast<int>(conn), static_cast<std::size_t>(item->size), text);
  if (item->size >= TAVO_REQUEST_BUF_SIZE || strlen(text) >= req->req_bufSize) {
    TAVO_LOGW("request size %u is more than %d, drop it\n", item->size, TAVO_REQUEST_BUF_SIZE);
    return;
  }
  outgoing_t out;
  request_run(item, req, &out);
  if (!out.ready) return;
  if (socket_connect_write(out.text.data(), static_cast<int>(out.text.size()), &out.sock, out.target.c_str()) != 0) {
    TAVO_LOGW("<%d> request_httpd_write\n", -1);
  }
}

namespace {

// Set by device_handle_reset: the thread leaves after its current item.
std::atomic<bool> g_task_stop{false};
std::atomic<bool> g_task_running{false};
std::mutex g_task_mutex;

}  // namespace

void* request_handle_task(void* /*arg*/) {
  request_data_t req{};
  req.req_bufSize = TAVO_REQUEST_BUF_SIZE;
  req.req_data = static_cast<char*>(calloc(1, req.req_bufSize));
  TAVO_CHECK_MALLOC(req.req_data, req.req_bufSize);
  req.rsp_bufSize = TAVO_REQUEST_BUF_SIZE;
  req.rsp_data = static_cast<char*>(calloc(1, req.rsp_bufSize));
  TAVO_CHECK_MALLOC(req.rsp_data, req.rsp_bufSize);
  while (!g_task_stop.load()) {
    // A restore pauses the requests rather than ending them: a failed one
    // clears the state and the host answers again.
    if (product_get_resotre_status() != 0) {
      sleep(1);
      continue;
    }
    request_type_t item{};
    if (tavo_request_queue_recv(&item) != 0) {
      sleep(1);
      continue;
    }
    if (!g_task_stop.load()) request_process(&item, &req);
    free(item.data);
    tavo_request_ctx_free(&item);
  }
  TAVO_LOGW("gateway_read_task is exit\n");
  free(req.req_data);
  free(req.rsp_data);
  g_task_running = false;
  return nullptr;
}

void device_handle_reset() {
  std::lock_guard<std::mutex> lk(g_task_mutex);
  if (!g_task_running.load()) return;
  g_task_stop = true;
  // Wakes the thread from its wait for the next item.
  dev_socket_t none{};
  none.fd = -1;
  tavo_request_post(DATA_TYPE_ONLY_SEND, "", 0, none, nullptr);
  for (int i = 0; i < 500 && g_task_running.load(); ++i) usleep(10 * 1000);
  g_task_stop = false;
}

int device_handle_create() {
  // Without its queue the host would keep its ports open and drop every
  // packet: better to stop here, loudly.
  if (tavo_request_queue_open() < 0) tavo_progress_exit("request queue cannot be opened");
  {
    // One request thread: a second call only makes sure the rest is in place.
    std::lock_guard<std::mutex> lk(g_task_mutex);
    if (!g_task_running.load()) {
      pthread_t tid;
      g_task_running = true;
      if (tavo_pthread_create_detach(&tid, nullptr, request_handle_task, nullptr, "request_handle_task") != 0) {
        g_task_running = false;
        return -1;
      }
    }
  }
  tavo_cloud_event_init();
  TAVO_LOGI("device_handle_create is success!\n");
  return 0;
}
