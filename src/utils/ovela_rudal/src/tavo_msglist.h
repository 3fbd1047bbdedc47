#pragma once
// A semaphore-guarded singly linked list of length-counted byte messages: the
// in-process queue between producer and consumer threads.
#include <cstddef>
#include <cstdint>
#include <semaphore.h>

typedef struct queue_msg {
  struct queue_msg* next;
  char* data;       // heap copy owned by the node, always ends in a zero byte
  uint64_t length;  // bytes of data including that zero byte
} queue_msg;

typedef struct {
  queue_msg* head;
  queue_msg* last;
  int num;
  sem_t* sem;
} queue_msg_list;

int queueMsgListInit(queue_msg_list* list);
int insertQueMsgNodeToList(queue_msg_list* list, const char* text);
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* text);
int insertQueMsgLengToList(queue_msg_list* list, const void* data, std::size_t length);
int insertQueMsgLengToListHead(queue_msg_list* list, const void* data, std::size_t length);
int getTheQueMsgInList(queue_msg_list* list, void* dest);
int getTheQueMsgLengInList(queue_msg_list* list, void* dest, long dest_size);
int getTheQueMsgInListTail(queue_msg_list* list, void* dest);
int getTheQueMsgLengInListTail(queue_msg_list* list, void* dest, long dest_size);
int readTheQueMsgLengInList(queue_msg_list* list, void* dest, long dest_size, int index);
int getTheQueMsgNodeNumInList(queue_msg_list* list);
uint64_t getTheQueMsgNodeHeadDataLeng(queue_msg_list* list);
int deleteMatchMsgInList(queue_msg_list* list, const char* filter);
int getMatchMsgInList(queue_msg_list* list, const char* filter, void* dest);
int clearQueueMsgList(queue_msg_list* list);
