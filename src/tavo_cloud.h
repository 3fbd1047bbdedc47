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

#include <cjson/cJSON.h>

#include "common/tavo_aes.h"

// The working record of one request on the request thread.
typedef struct {
  char* req_data;  // request text buffer, TAVO_REQUEST_BUF_SIZE bytes
  std::size_t req_size;
  std::size_t req_bufSize;
  char* rsp_data;  // reply buffer, grown on demand
  std::size_t rsp_size;  // 0: no reply
  std::size_t rsp_bufSize;
  aes_key_t rsp_key;  // set by the handler
  data_type_t data_type;
  void* ctx;
} request_data_t;

// One request taken off the queue, start to finish (the body of one turn of
// request_handle_task). The item's data is consumed.
void request_process(request_type_t* item, request_data_t* req);
void* request_handle_task(void* arg);

// Event-loop callback: internal events become outgoing packets.
int tavo_event_loop_cb(uint32_t event, void* ctx);
int tavo_send_udpdev_connect(cJSON* online, cJSON* offline);
int tavo_connect_upload_delay();
// One pass of the heart-beat supervision (what the "hb_timeout" timer runs).
void tavo_hb_timeout_check(void* arg);
int scan_period_timer_start();
int second_period_timer_start();
