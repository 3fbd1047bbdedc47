// The distribution lookup: where the cloud broker is and with which login,
// asked of the distribution server the app named at binding.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"
#include "utils/ovela_rudal/src/tavo_event.h"
#include "utils/ovela_rudal/src/tavo_log.h"

// The broker's address and login as the last successful lookup left them. It is written only as a
// whole record, under g_info_mutex, and read through mqtt_info_get().
MQTT_Info_t MQTT_Info;

namespace {

std::mutex g_info_mutex;  // MQTT_Info: a leaf, taken alone

// The first IPv4 address of `host` as dotted text; false when none.
bool resolve_ipv4(const char* host, char* out, std::size_t size) {
  // Only IPv4 stream results are asked for, so ai_addr can be read as a sockaddr_in. When the name
  // has several addresses, only the first one is used.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  bool ok = inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
  // The result list is freed only after inet_ntop has copied the address text out of it.
  freeaddrinfo(res);
  return ok;
}

// Announces the cloud broker's host name on the local bus.
int send_mqtt_domain(const char* mac, const char* host) {
  // The two arrays are released into the plaintext builder so these smart pointers no longer
  // delete them. The payload text is then wrapped once more in an envelope before it goes out on
  // "/parameter".
  cjson_ptr cols(cJSON_CreateArray());
  cjson_ptr dat(cJSON_CreateArray());
  cJSON_AddItemToArray(cols.get(), cJSON_CreateString("domain-mqtt"));
  cJSON_AddItemToArray(dat.get(), cJSON_CreateString(host));
  cJSON* plain = event_msg_plaintext_aseemble(cols.release(), dat.release());
  cjson_ptr payload(event_msg_payload_aseemble(mac, "", product_get_mid_str(), plain));
  if (!payload) return -1;
  std::string text = tavo_json_print(payload.get());
  cjson_ptr env(event_msg_package_aseemble(mac, 0, "", 0, text.c_str()));
  if (!env) return -1;
  std::string out = tavo_json_print(env.get());
  if (mqtt_event_publish("/parameter", out.c_str(), out.size(), 0) != 0) {
    TAVO_LOGW("[Parameters]:mqtt domain publish failure\n");
    return -1;
  }
  return 0;
}

// Copies a text of the distribution reply into a fixed field; a text that
// does not fit is refused: a cut login is another login.
bool field_take(const cJSON* obj, const char* key, char* out, std::size_t size) {
  const char* v = tavo_json_str(obj, key);
  // Example: username has 30 bytes, so a 29-character text is taken, while a 30-character one
  // fails the whole lookup.
  if (v == nullptr || strlen(v) >= size) return false;
  memcpy(out, v, strlen(v) + 1);
  return true;
}

}  // namespace

MQTT_Info_t mqtt_info_get() {
  std::lock_guard<std::mutex> lock(g_info_mutex);
  return MQTT_Info;
}

cJSON* mqtt_dis_reply_open(const char* reply, const char* key) {
  if (reply == nullptr || key == nullptr) return nullptr;
  // The reply is JSON whose "pack" string is decrypted with key. A reply that does not parse, or
  // has no pack, gives null.
  cjson_ptr doc(cJSON_Parse(reply));
  const char* pack = tavo_json_str(doc.get(), "pack");
  if (pack == nullptr) return nullptr;
  // The pack is copied with its terminator into a writable buffer because the decryption works on
  // it in place. The decrypted text is parsed from that same buffer; size is not used.
  std::vector<char> buf(pack, pack + strlen(pack) + 1);
  int size = 0;
  if (tavo_aes_decrypt(key, buf.data(), &size) != 0) return nullptr;
  cJSON* plain = cJSON_Parse(buf.data());
  // Only an object is handed back. Arrays, scalars and unparsable text are freed and give null.
  if (!cJSON_IsObject(plain)) {
    cJSON_Delete(plain);
    return nullptr;
  }
  return plain;
}

int Connet_disServes(const char* address, int port, const char* mac, int needMqtt, int needNlu, char* reply) {
  // reply is emptied first, so every return, -1 included, leaves at least an empty text.
  reply[0] = '\0';
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return -1;
  // A socket whose connect failed (a time-out above all) is in no state to
  // try again: each try gets a fresh one.
  int fd = -1;
  // At most three connects, with a one-second pause between them and none after the last.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      TAVO_LOGW("[Parameters]:Socket create error\n");
      return -1;
    }
    // The 5 s limits on send and receive keep a silent server from holding the lookup without end.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    close(fd);
    fd = -1;
    TAVO_LOGW("[Parameters]:Connect error , attempting to reconnect:%d\n", attempt + 1);
    if (attempt < 2) sleep(1);
  }
  if (fd < 0) {
    TAVO_LOGW("[Parameters]:close socket and reinitiate the connection\n");
    return -1;
  }
  cjson_ptr req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "t", "dis");
  cJSON_AddStringToObject(req.get(), "mac", mac);
  cJSON_AddNumberToObject(req.get(), "needMqtt", needMqtt);
  cJSON_AddNumberToObject(req.get(), "nlu", needNlu);
  std::string line = tavo_json_print(req.get()) + "\n";
  // A failed send is only logged: the receive still runs and the call still returns 0. Only a
  // missing connection gives -1.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) TAVO_LOGW("[Parameters]:send to dis server failed\n");
  // A single recv reads at most MQTT_DIS_REPLY_SIZE bytes. The buffer has one byte more, so the
  // terminator at reply[n] fits even at n = 1024. An error or a closed connection leaves an empty
  // text.
  ssize_t n = recv(fd, reply, MQTT_DIS_REPLY_SIZE, 0);
  reply[n > 0 ? n : 0] = '\0';
  close(fd);
  return 0;
}

int MQTT_Init() {
  // The distribution server's address is changed by the request thread (the
  // app's "GnetDev", under the register's lock): read it under that lock, as
  // one copy.
  char dis_host[sizeof tavo_dev_info.dishost];
  uint16_t dis_port = 0;
  auto dis_read = [&] {
    tavo_register_guard reg;
    tavo_text_copy(dis_host, product_get_dis_host());
    dis_port = product_get_dis_port();
  };
  dis_read();
  // Both waits poll every 5 s without limit. Each poll rereads host and port together, so a port
  // set along with a new host is never paired with the old host.
  while (dis_host[0] == '\0') {
    TAVO_LOGI("[Parameters]:Getting dis region\n");
    tavo_sleep(5);
    dis_read();
  }
  while (dis_port == 0) {
    TAVO_LOGI("[Parameters]:Getting dis port\n");
    tavo_sleep(5);
    dis_read();
  }
  // res_init rereads the resolver settings, so name servers configured after start are used for
  // this lookup.
  res_init();
  char dis_addr[INET_ADDRSTRLEN] = {};
  if (!resolve_ipv4(dis_host, dis_addr, sizeof dis_addr)) {
    TAVO_LOGW("[Parameters]:dd_h gethostbyname is NULL\n");
    return -1;
  }
  // The MAC is waited for without limit and then copied once, so the request and the domain
  // announcement use the same value.
  while (product_get_mac_str()[0] == '\0') {
    TAVO_LOGI("[Parameters]:Getting host  mac\n");
    tavo_sleep(5);
  }
  char mac[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(mac, product_get_mac_str());
  char reply[MQTT_DIS_REPLY_SIZE + 1];
  // An empty reply is retried after pauses of 3, 6, 9 … seconds. The 20th empty reply gives up
  // after 3·(1+…+19) = 570 s of pauses. A failed connection ends this lookup at once.
  for (int empty = 0;;) {
    if (Connet_disServes(dis_addr, dis_port, mac, 1, 1, reply) != 0) return -1;
    if (reply[0] != '\0') break;
    TAVO_LOGW("[Parameters]:Data receivied from DisServes\n");
    if (++empty >= 20) return -1;
    tavo_sleep(3 * empty);
  }
  cjson_ptr info(mqtt_dis_reply_open(reply, product_get_default_key()));
  if (!info) {
    TAVO_LOGW("[Parameters]:MQTT_Info is NULL\n");
    return -1;
  }
  // All four broker fields are checked before anything is stored, so a bad reply leaves MQTT_Info
  // as it was. The port must be a whole number from 1 to 65535.
  const cJSON* mi = cJSON_GetObjectItemCaseSensitive(info.get(), "mqttInfo");
  MQTT_Info_t next{};
  // The broker name may run to 127 characters, because only its resolved address goes into
  // MQTT_Info.host.
  char host[128] = {};
  long long port = 0;
  if (!field_take(mi, "host", host, sizeof host) ||
      !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(mi, "port"), 1, 65535, &port) ||
      !field_take(mi, "username", next.username, sizeof next.username) ||
      !field_take(mi, "password", next.password, sizeof next.password)) {
    TAVO_LOGW("[Parameters]:MQTT_Info is NULL\n");
    return -1;
  }
  while (send_mqtt_domain(mac, host) != 0) usleep(100);
  // By now the broker name has been announced on the local bus, retried every 100 µs until
  // accepted. The NLU settings are optional: without nluInfo, a text nluHost and a port from 0 to
  // 65535, they stay as they were.
  const cJSON* nlu = cJSON_GetObjectItemCaseSensitive(info.get(), "nluInfo");
  const char* nlu_host = tavo_json_str(nlu, "nluHost");
  long long nlu_port = 0;
  if (nlu_host != nullptr && tavo_json_whole(cJSON_GetObjectItemCaseSensitive(nlu, "nluPort"), 0, 65535, &nlu_port)) {
    product_set_nlu_server_info(nlu_host, static_cast<uint16_t>(nlu_port));
  }
  char addr[INET_ADDRSTRLEN] = {};
  // Resolving the broker name comes after the announcement. If it fails, the lookup fails and
  // MQTT_Info is left unchanged.
  if (!resolve_ipv4(host, addr, sizeof addr)) {
    TAVO_LOGW("[Parameters]:h gethostbyname is NULL\n");
    return -1;
  }
  snprintf(next.port, sizeof next.port, "%lld", port);
  snprintf(next.host, sizeof next.host, "tcp://%s:%s", addr, next.port);
  {
    std::lock_guard<std::mutex> lock(g_info_mutex);
    // A single whole-record assignment under the lock, so mqtt_info_get never returns the host of
    // one lookup with the login of another.
    MQTT_Info = next;
  }
  TAVO_MLOG(LOGLEVEL_MQTT, "host:%s port:%s username:%s password:%s\n", next.host, next.port, next.username,
            next.password);
  return 0;
}

int get_paras_from_dis() {
  // Pauses grow as 3, 6, … 57 s over the first 19 failures and stay at 60 s from the 20th on. The
  // loop ends only on success.
  for (unsigned n = 1; MQTT_Init() != 0; ++n) tavo_sleep(n >= 20 ? 60 : 3 * n);
  return 0;
}

