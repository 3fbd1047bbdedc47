/*
 * Holds copied messages in a singly linked list guarded by a semaphore used as a mutex. Each
 * insert copies the bytes into a new node with a trailing zero byte, then links it at the head or
 * the tail under the lock. Each get unlinks a node under the lock, then copies it out and frees it
 * after the lock is released. queueMsgListInit must run first: the other calls refuse a list whose
 * semaphore is null. clearQueueMsgList frees every node and the semaphore, so the list needs init
 * again before reuse. Reads by index and the head-length query leave nodes in place.
 */
#include "utils/ovela_rudal/src/tavo_msglist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tavo_log.h"
#include "common/tavo_sem.h"

namespace {


// A list never initialised, or already cleared, has a null sem. Calls on it fail with -1 instead
// of using a missing lock.
bool list_ok(queue_msg_list* list) {
  if (list == nullptr || list->sem == nullptr) {
    printf("list is NULL\n");
    return false;
  }
  return true;
}

// Appends a zero byte so that strstr in unlink_matches can read the data as text. length counts
// that byte: "abc" is stored as 4 bytes.
queue_msg* make_node(const void* data, std::size_t bytes) {
  auto* node = static_cast<queue_msg*>(malloc(sizeof(queue_msg)));
  TAVO_CHECK_MALLOC(node, sizeof(queue_msg));
  node->data = static_cast<char*>(malloc(bytes + 1));
  TAVO_CHECK_MALLOC(node->data, bytes + 1);
  memcpy(node->data, data, bytes);
  node->data[bytes] = '\0';
  node->length = bytes + 1;
  node->next = nullptr;
  return node;
}

// On an empty list the node becomes both head and last, whatever at_head says. Otherwise at_head
// puts it where the head getters take it next.
void link_node(queue_msg_list* list, queue_msg* node, bool at_head) {
  tavo_sem_guard lock(list->sem);
  if (list->head == nullptr) {
    list->head = list->last = node;
  } else if (at_head) {
    node->next = list->head;
    list->head = node;
  } else {
    list->last->next = node;
    list->last = node;
  }
  list->num++;
}

int insert_text(queue_msg_list* list, const char* text, bool at_head) {
  if (!list_ok(list)) return -1;
  if (text == nullptr) {
    printf("data is NULL\n");
    return -1;
  }
  // Only strlen bytes are stored, so an empty string is accepted as a single zero byte.
  // insert_bytes refuses a zero length instead.
  link_node(list, make_node(text, strlen(text)), at_head);
  return 0;
}

int insert_bytes(queue_msg_list* list, const void* data, std::size_t length, bool at_head) {
  if (list == nullptr || list->sem == nullptr || data == nullptr || length == 0) {
    printf("list or data or dlen is NULL\n");
    return -1;
  }
  link_node(list, make_node(data, length), at_head);
  return 0;
}

// Copies a detached node out (outside the lock) and frees it.
void deliver(queue_msg* node, void* dest, long dest_size) {
  std::size_t n = node->length;
  // dest_size -1 copies the full length, including the zero byte. A smaller positive size
  // truncates: a 10-byte node into a 4-byte buffer copies 4 bytes and no terminator.
  if (dest_size >= 0 && static_cast<std::size_t>(dest_size) < n) n = static_cast<std::size_t>(dest_size);
  memcpy(dest, node->data, n);
  free(node->data);
  free(node);
}

// Unlinks the head (tail == false) or the last node; null when empty.
queue_msg* take(queue_msg_list* list, bool tail) {
  tavo_sem_guard lock(list->sem);
  queue_msg* node = list->head;
  if (node == nullptr) return nullptr;
  // A tail request on a one-node list takes the head path. Otherwise the list is singly linked, so
  // the predecessor of last is found by walking from the head.
  if (!tail || list->head == list->last) {
    list->head = node->next;
    if (list->head == nullptr) list->last = nullptr;
  } else {
    queue_msg* prev = list->head;
    while (prev->next != list->last) prev = prev->next;
    node = list->last;
    prev->next = nullptr;
    list->last = prev;
  }
  list->num--;
  node->next = nullptr;
  return node;
}

int get_node(queue_msg_list* list, void* dest, long dest_size, bool tail) {
  if (!list_ok(list)) return -1;
  if (dest == nullptr) {
    printf("data is NULL\n");
    return -1;
  }
  // Allows -1, meaning the whole node, and refuses 0 and anything below -1. Only the unsized
  // public forms pass -1.
  if (dest_size == 0 || dest_size < -1) {
    printf("target buffer is error!\n");
    return -1;
  }
  queue_msg* node = take(list, tail);
  if (node == nullptr) {
    printf("list is empty\n");
    return -1;
  }
  deliver(node, dest, dest_size);
  return 0;
}

// Unlinks the nodes whose text contains `filter` (only the first when
// first_only) and returns them as a chain, under the list's semaphore.
queue_msg* unlink_matches(queue_msg_list* list, const char* filter, bool first_only) {
  queue_msg* removed = nullptr;
  queue_msg** tail = &removed;
  tavo_sem_guard lock(list->sem);
  // link points at the pointer leading to the current node, so removing the head or a middle node
  // is the same assignment. prev is the last kept node. Removed nodes are chained in list order.
  queue_msg** link = &list->head;
  queue_msg* prev = nullptr;
  while (*link != nullptr) {
    queue_msg* node = *link;
    // strstr stops at the first zero byte, so byte messages match only on their leading text.
    if (strstr(node->data, filter) == nullptr) {
      prev = node;
      link = &node->next;
      continue;
    }
    *link = node->next;
    // If the tail is removed, last moves back to the previous kept node. That is null when the
    // list empties.
    if (list->last == node) list->last = prev;
    list->num--;
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
    if (first_only) break;
  }
  return removed;
}

}  // namespace

int queueMsgListInit(queue_msg_list* list) {
  if (list == nullptr) {
    printf("list is NULL\n");
    return -1;
  }
  // The fields are reset before the semaphore is made, so a failed sem_init leaves an empty list
  // with a null sem, which every other call refuses.
  list->head = list->last = nullptr;
  list->num = 0;
  list->sem = static_cast<sem_t*>(malloc(sizeof(sem_t)));
  TAVO_CHECK_MALLOC(list->sem, sizeof(sem_t));
  if (sem_init(list->sem, 0, 1) != 0) {
    free(list->sem);
    list->sem = nullptr;
    return -1;
  }
  return 0;
}

int insertQueMsgNodeToList(queue_msg_list* list, const char* text) { return insert_text(list, text, false); }
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* text) { return insert_text(list, text, true); }
int insertQueMsgLengToList(queue_msg_list* list, const void* data, std::size_t length) {
  return insert_bytes(list, data, length, false);
}
int insertQueMsgLengToListHead(queue_msg_list* list, const void* data, std::size_t length) {
  return insert_bytes(list, data, length, true);
}

// -1 as the size means "the whole length" for the forms without a size.
int getTheQueMsgInList(queue_msg_list* list, void* dest) { return get_node(list, dest, -1, false); }
// Refuses sizes of 0 or less here, so the whole-length -1 cannot be requested through the sized
// forms.
int getTheQueMsgLengInList(queue_msg_list* list, void* dest, long dest_size) {
  if (dest_size <= 0) {
    printf("target buffer is error!\n");
    return -1;
  }
  return get_node(list, dest, dest_size, false);
}
int getTheQueMsgInListTail(queue_msg_list* list, void* dest) { return get_node(list, dest, -1, true); }
int getTheQueMsgLengInListTail(queue_msg_list* list, void* dest, long dest_size) {
  if (dest_size <= 0) {
    printf("target buffer is error!\n");
    return -1;
  }
  return get_node(list, dest, dest_size, true);
}

int readTheQueMsgLengInList(queue_msg_list* list, void* dest, long dest_size, int index) {
  if (!list_ok(list)) return -1;
  if (dest == nullptr) {
    printf("data is NULL\n");
    return -1;
  }
  if (dest_size <= 0) {
    printf("target buffer is error!\n");
    return -1;
  }
  tavo_sem_guard lock(list->sem);
  // Index 0 is the head. The count is checked under the lock, so it cannot change before the walk.
  if (index < 0 || index >= list->num) {
    printf("the index [%d] is out of the range [%d]!\n", index, list->num);
    return -1;
  }
  queue_msg* node = list->head;
  for (int i = 0; i < index && node != nullptr; ++i) node = node->next;
  if (node == nullptr) return -1;
  std::size_t n = node->length;
  if (static_cast<std::size_t>(dest_size) < n) n = static_cast<std::size_t>(dest_size);
  // The node stays in the list, so the copy has to happen under the lock.
  memcpy(dest, node->data, n);
  return 0;
}

int getTheQueMsgNodeNumInList(queue_msg_list* list) {
  if (list == nullptr) return -1;
  // A cleared list has a null sem and reports the num of 0 that clearQueueMsgList left.
  if (list->sem == nullptr) return list->num;
  // Producers and consumers change num under the semaphore; read it there too.
  tavo_sem_guard lock(list->sem);
  return list->num;
}

uint64_t getTheQueMsgNodeHeadDataLeng(queue_msg_list* list) {
  if (!list_ok(list)) return 0;
  tavo_sem_guard lock(list->sem);
  // Gives 0 both for an empty list and for an invalid one. A real node gives at least 1 because of
  // its zero byte.
  return list->head != nullptr ? list->head->length : 0;
}

int deleteMatchMsgInList(queue_msg_list* list, const char* filter) {
  if (!list_ok(list)) return -1;
  if (filter == nullptr) {
    printf("filter is NULL!\n");
    return -1;
  }
  // Matches are unlinked under the lock and freed after it. Returns 0 even when nothing matched.
  for (queue_msg* node = unlink_matches(list, filter, false); node != nullptr;) {
    queue_msg* next = node->next;
    free(node->data);
    free(node);
    node = next;
  }
  return 0;
}

int getMatchMsgInList(queue_msg_list* list, const char* filter, void* dest) {
  if (!list_ok(list)) return -1;
  if (filter == nullptr) {
    printf("filter is NULL!\n");
    return -1;
  }
  if (dest == nullptr) {
    printf("data is NULL\n");
    return -1;
  }
  // Takes the first match counted from the head and copies it whole. dest must hold the node's
  // full length, including the zero byte.
  queue_msg* found = unlink_matches(list, filter, true);
  if (found == nullptr) return -1;
  deliver(found, dest, -1);
  return 0;
}

int clearQueueMsgList(queue_msg_list* list) {
  if (!list_ok(list)) return -1;
  queue_msg* node = nullptr;
  {
    // Nodes are detached under the lock and freed outside it. The semaphore is destroyed only
    // after that.
    tavo_sem_guard lock(list->sem);
    node = list->head;
    list->head = list->last = nullptr;
    list->num = 0;
  }
  while (node != nullptr) {
    queue_msg* next = node->next;
    free(node->data);
    free(node);
    node = next;
  }
  sem_destroy(list->sem);
  free(list->sem);
  list->sem = nullptr;
  return 0;
}
