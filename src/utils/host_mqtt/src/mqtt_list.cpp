/*
 * Implements the singly linked publish and receive lists. Each list keeps head, last and count,
 * all changed only under its semaphore, which the init calls set up with the value 1 so that it
 * acts as a mutex. link_node and unlink_head serve both node types through templates, adding at
 * either end or removing the head. A node comes from calloc with a malloc'd copy of its payload
 * and is released by the matching *_msg_free. A node taken from a list is the caller's until it is
 * freed or requeued.
 */
#include "utils/host_mqtt/src/mqtt_list.h"

#include <cstdlib>
#include <cstring>

#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_text.h"

namespace {

// The copy includes the terminator; an allocation failure is handed to TAVO_CHECK_MALLOC.
char* text_dup(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(n));
  TAVO_CHECK_MALLOC(copy, n);
  memcpy(copy, text, n);
  return copy;
}

// On an empty list the node becomes both head and last, whichever end is asked for. Requeueing at
// the head is what puts a retried message ahead of newer ones.
template <typename List, typename Node>
void link_node(List* list, Node* node, bool at_head) {
  tavo_sem_guard lock(&list->sem);
  if (at_head) {
    node->next = list->head;
    list->head = node;
    if (list->last == nullptr) list->last = node;
  } else {
    node->next = nullptr;
    if (list->last != nullptr) list->last->next = node;
    else list->head = node;
    list->last = node;
  }
  list->count++;
}

// When the last node leaves, last is cleared too, so a later tail insert sets head again. The
// removed node's next is nulled before it is handed out.
template <typename List, typename Node>
Node* unlink_head(List* list) {
  tavo_sem_guard lock(&list->sem);
  Node* node = list->head;
  if (node == nullptr) return nullptr;
  list->head = node->next;
  if (list->head == nullptr) list->last = nullptr;
  list->count--;
  node->next = nullptr;
  return node;
}

}  // namespace

// The semaphore starts at 1, which makes it a lock. The result is 0, or -1 for a null list or a
// failed sem_init.
int local_pub_list_init(local_pub_list_t* list) {
  if (list == nullptr) return -1;
  list->head = list->last = nullptr;
  list->count = 0;
  return sem_init(&list->sem, 0, 1) == 0 ? 0 : -1;
}

int local_pub_list_insert(local_pub_list_t* list, const char* topic, const char* payload, int isretain, bool at_head) {
  if (list == nullptr || topic == nullptr || payload == nullptr) return -1;
  // calloc zeroes attempts and next, so a new node starts with no failed sends.
  auto* node = static_cast<local_pub_msg*>(calloc(1, sizeof(local_pub_msg)));
  TAVO_CHECK_MALLOC(node, sizeof(local_pub_msg));
  node->payload = text_dup(payload);
  tavo_text_copy(node->topic, topic);
  node->isretain = isretain;
  link_node(list, node, at_head);
  return 0;
}

void local_pub_list_requeue(local_pub_list_t* list, local_pub_msg* node) { link_node(list, node, true); }

local_pub_msg* local_pub_list_take(local_pub_list_t* list) { return unlink_head<local_pub_list_t, local_pub_msg>(list); }

// The count is read under the lock, so the list must have been initialised first.
int local_pub_list_count(local_pub_list_t* list) {
  tavo_sem_guard lock(&list->sem);
  return list->count;
}

void local_pub_msg_free(local_pub_msg* node) {
  if (node == nullptr) return;
  free(node->payload);
  free(node);
}

int local_sub_list_init(local_sub_list_t* list) {
  if (list == nullptr) return -1;
  list->head = list->last = nullptr;
  list->count = 0;
  return sem_init(&list->sem, 0, 1) == 0 ? 0 : -1;
}

int local_sub_list_insert(local_sub_list_t* list, const char* clientid, const char* topic, const char* payload,
                          bool at_head) {
  // A null clientid is stored as the empty string.
  if (list == nullptr || topic == nullptr || payload == nullptr) return -1;
  auto* node = static_cast<local_sub_msg*>(calloc(1, sizeof(local_sub_msg)));
  TAVO_CHECK_MALLOC(node, sizeof(local_sub_msg));
  node->payload = text_dup(payload);
  tavo_text_copy(node->topic, topic);
  tavo_text_copy(node->clientid, clientid != nullptr ? clientid : "");
  link_node(list, node, at_head);
  return 0;
}

local_sub_msg* local_sub_list_take(local_sub_list_t* list) { return unlink_head<local_sub_list_t, local_sub_msg>(list); }

void local_sub_msg_free(local_sub_msg* node) {
  if (node == nullptr) return;
  free(node->payload);
  free(node);
}
