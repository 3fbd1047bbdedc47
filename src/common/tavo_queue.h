#pragma once
// Thin wrappers over System V message queues keyed on the board's "/tmp/queue".
#include <cstddef>

#define TAVO_QUEUE_MSG_SIZE 128
#define TAVO_QUEUE_PATH "/tmp/queue"

typedef struct {
  long mtype;
  char mtext[TAVO_QUEUE_MSG_SIZE];
} msgbuf_t;

int tavo_queue_init();
int tavo_queue_create(const char* path, int proj_id);
int tavo_queue_send(int id, const void* msg, std::size_t size, int flags);
int tavo_queue_recv(int id, void* msg, std::size_t size, int flags);
int tavo_queue_delete(int id);
