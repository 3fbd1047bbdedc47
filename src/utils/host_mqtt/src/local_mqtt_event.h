#pragma once
// The local MQTT event bus: the board's broker at "tcp://127.0.0.1:1883",
// reached with the credentials start-up generated. Modules subscribe a set of
// topics with one callback (local_sub_topic_3); any thread publishes through
// the two publish lists served by ten publisher connections
// (mqtt_event_publish). Events travel in one JSON envelope whose payload is
// encrypted with a host key (event_msg_package_aseemble /
// local_mqtt_get_pack_str).
#include <cjson/cJSON.h>
#include <cstddef>

#include "tavo_info.h"
#include "utils/host_mqtt/src/mqtt_list.h"

#define LOCAL_MQTT_ADDRESS "tcp://127.0.0.1:1883"
#define LOCAL_MQTT_PUB_THREADS 10
#define LOCAL_MQTT_PUB_PREFIX "LocalPub"
// Login used when the parameter file has no broker account.
#define LOCAL_MQTT_DEFAULT_USER "test"
#define LOCAL_MQTT_DEFAULT_PSW "135246"
// Sends of one message before it is given up (the connection was reset after
// each failure, so these are reconnects, not a tight loop).
#define LOCAL_MQTT_SEND_ATTEMPTS 5
// Messages received and not yet handed to the modules, per subscriber
// client; above it new ones are dropped and counted. Far above the retained
// burst at subscription (a thousand device records, schedules, statuses).
#define LOCAL_MQTT_SUB_QUEUE_MAX 20000

// Called on the subscriber client's own thread (never on the MQTT library's)
// with zero-terminated topic and payload, both freed after it returns.
typedef void (*local_mqtt_callback_t)(const char* topic, const char* payload);

// The reply topic of replies that leave by the local bus (connection type
// UDS): the socket write path publishes them there, not retained.
extern char uds_send_topic[LOCAL_MQTT_TOPIC_SIZE];

// Starts the bus: lists, random key (waits until the parameter file has it),
// credentials, the receive-dispatch thread and the publisher threads. Once per
// process; a later call returns 0 at once.
int local_mqtt_service();

// Connects (or reuses) subscriber client `clientid` and subscribes `topics`
// at QoS 2; returns the count once the broker confirmed, -1 on bad arguments
// or a client that cannot be started. Blocks while the broker is down.
int local_sub_topic_3(const char* clientid, const char* const* topics, int count, local_mqtt_callback_t callback);

// Queues a copy of the first `length` characters of `text` for `topic`
// (cut to 64 characters). 0 or -1; never waits for the broker.
int mqtt_event_publish(const char* topic, const char* text, std::size_t length, int isretain);
// Clears the broker's retained value of `topic` (an empty retained message).
int delete_mqtt_retain(const char* topic);

// The envelope {cid, tcid, uid, t:"pack", i, pack}. i: 0 = random key, or the
// home key when cid is the home host's MAC text; 1 = default key; 2 = plain.
// Null on a bad selector or a failed encryption.
cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack);
// Opens an envelope text with `key`; with `plaintext` 1 returns a copy of the
// payload's "plaintext" member. Null when it cannot be opened.
cJSON* local_mqtt_get_pack_str(const char* text, const char* key, int plaintext);
// The random key the bus read at start (the record's while not started).
const char* local_mqtt_random_key();

// One key of the parameter file: a string into `value` (at most size - 1
// characters), a number as an int into `value`. 0 or -1.
int get_data_from_config(const char* key, void* value, int size, param_type_t kind);

// Matches an MQTT topic filter ('+' one level, '#' the rest, including the
// parent level) against a topic.
bool local_mqtt_topic_match(const char* filter, const char* topic);
// Messages waiting in the control and status publish lists.
int local_mqtt_pending(int* control, int* status);
