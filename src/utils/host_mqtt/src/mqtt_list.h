#pragma once
// The local bus's message lists: the two publish lists (control and status)
// and the receive list of the dispatch thread. Each node owns its payload.
// The lists are usable before the bus starts: a module that publishes early
// finds its message queued, not refused.
#include <semaphore.h>

#define LOCAL_MQTT_TOPIC_SIZE 65     // at most 64 characters
#define LOCAL_MQTT_CLIENTID_SIZE 64

typedef struct local_pub_msg {
  char* payload;  // heap text owned by the node
  char topic[LOCAL_MQTT_TOPIC_SIZE];
  int isretain;
  int attempts;  // sends that failed so far
  struct local_pub_msg* next;
} local_pub_msg;

typedef struct {
  local_pub_msg* head;
  local_pub_msg* last;
  sem_t sem;
  int count;
} local_pub_list_t;

typedef struct local_sub_msg {
  char* payload;
  char topic[LOCAL_MQTT_TOPIC_SIZE];
  char clientid[LOCAL_MQTT_CLIENTID_SIZE];
  struct local_sub_msg* next;
} local_sub_msg;

typedef struct {
  local_sub_msg* head;
  local_sub_msg* last;
  sem_t sem;
  int count;
} local_sub_list_t;

int local_pub_list_init(local_pub_list_t* list);
// Copies topic (cut to 64 characters) and payload into a new node. 0 or -1.
int local_pub_list_insert(local_pub_list_t* list, const char* topic, const char* payload, int isretain, bool at_head);
// Puts a node taken earlier back at the head (a send that must be retried).
void local_pub_list_requeue(local_pub_list_t* list, local_pub_msg* node);
// The head node, removed from the list, or null. The caller frees it with
// local_pub_msg_free().
local_pub_msg* local_pub_list_take(local_pub_list_t* list);
int local_pub_list_count(local_pub_list_t* list);
void local_pub_msg_free(local_pub_msg* node);

int local_sub_list_init(local_sub_list_t* list);
int local_sub_list_insert(local_sub_list_t* list, const char* clientid, const char* topic, const char* payload,
                          bool at_head);
local_sub_msg* local_sub_list_take(local_sub_list_t* list);
void local_sub_msg_free(local_sub_msg* node);
