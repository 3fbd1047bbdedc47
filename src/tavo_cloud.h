#pragma once
// Request dispatch: the request queue, the request thread that unwraps,
// decrypts, dispatches and answers packets, the event-loop callback and the
// heart-beat supervision of sub-devices.
#include <cstddef>
#include <cstdint>

#include "tavo_devlist.h"

typedef enum {
  DATA_TYPE_ONLY_SEND = 0,  // an internal send: the text names a sender
  DATA_TYPE_NEED_PARSE = 1, // a received JSON text
} data_type_t;

// One item of the request queue, as the socket layer, the buses and the
// Bluetooth link hand it over.
typedef struct {
  unsigned char key_type;
  data_type_t data_type;
  uint32_t msgId;
  char tcid[17];
  char cid[17];
  unsigned size;
  char* data;  // the text (not owned; the queue takes a heap copy)
  dev_socket_t sockinfo;
  void* ctx;
} request_type_t;

// A request text of this size or more does not fit the request buffer.
#define TAVO_REQUEST_BUF_SIZE 20480

int tavo_request_queue_send(request_type_t* request);
int tavo_request_queue_recv(request_type_t* request);
int tavo_send_packet(const char* name, connect_type_t type, void* ctx);
int device_handle_create();
