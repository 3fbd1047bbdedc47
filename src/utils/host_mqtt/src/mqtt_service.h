#pragma once
// The cloud connection: the host asks a distribution server where its cloud
// broker is (and with which login), keeps one MQTT connection to it, hands
// the cloud's requests to the request thread and publishes what any module
// queues for the cloud through one publisher thread. A monitor thread
// rebuilds the connection, lookup included, whenever it breaks.
#include <cstddef>

#include "tavo_request.h"

#define MQTT_PUB_TOPIC_SIZE 64
#define MQTT_SUB_MSG_SIZE 2048
#define MQTT_SUB_PAYLOAD_SIZE (MQTT_SUB_MSG_SIZE - MQTT_PUB_TOPIC_SIZE)  // 1984
// The status list keeps at most this many records.
#define MQTT_STATUS_LIST_MAX 5000
// One reply of the distribution server is read in one piece of this size.
#define MQTT_DIS_REPLY_SIZE 1024

typedef struct {
  char host[30];  // "tcp://<IPv4 address>:<port>"
  char port[6];   // decimal, up to 65535 and its terminator
  char username[30];
  char password[30];
} MQTT_Info_t;

extern MQTT_Info_t MQTT_Info;
// A copy of MQTT_Info taken under its lock (the lookup rewrites it).
MQTT_Info_t mqtt_info_get();

// The cloud thread: lists, distribution lookup (until it succeeds), then the
// connect, monitor, publisher and incoming threads. Never returns.
void* MQTT_service_init(void* arg);
// Starts MQTT_service_init on a thread of its own and the status relay's
// local subscription (returns once subscribed). Also fills the MQTT way out
// of the socket write path. 0 or -1.
int service_mqtt();

// The distribution lookup: repeats MQTT_Init() with growing pauses until it
// succeeds. Always 0.
int get_paras_from_dis();
// One lookup: waits for the distribution address and the home MAC, asks the
// server, opens its reply and fills MQTT_Info. 0 or -1.
int MQTT_Init();
// Asks the distribution server at `address` (dotted IPv4) and `port`; the
// reply (possibly empty) goes to `reply`, which holds
// MQTT_DIS_REPLY_SIZE + 1 bytes. 0, or -1 when no connection was made.
int Connet_disServes(const char* address, int port, const char* mac, int needMqtt, int needNlu, char* reply);
// The JSON object a distribution reply carries once its pack is opened with
// `key`; null when the reply is not usable. Caller deletes it.
struct cJSON* mqtt_dis_reply_open(const char* reply, const char* key);

// Queues a message for the cloud; -1 for a null topic or payload or a zero
// length. Never waits.
int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, std::size_t length);
// Queues a relayed sub-device status: the newest per topic is kept in place
// of an older one still waiting; the host's own status goes to the control
// list. 0 or -1.
int mqtt_status_publish(const char* topic, const char* payload);
// Subscribes further topics (QoS 1) once the connection is up, on a thread
// of its own. 0 or -1.
int cloud_sub_topic(const char* const* topics, int count);
// Reports the cloud connection state on the local bus and to the event loop.
void evn_mqtt_connect_publish(int connected);
// Disconnects from the cloud broker and keeps the connection down until the
// process ends (the host is about to reset and reboot).
int cloud_mqtt_disconnect();

// Messages waiting in the control and status lists.
void mqtt_pub_pending(int* control, int* status);
// The connection's state for other units is host state:
// product_get_cloud_connect_state() (tavo_info_state.h).
