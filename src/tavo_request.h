#pragma once
// Request records: what the socket layer, the buses and the Bluetooth link
// hand to the request thread, the queue that carries them, the working record
// a handler fills, and the numbered events of the event loop.
//
// This unit sits under sockets, handlers and dispatch: it knows nothing of
// the register or of who reads the queue.
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "common/tavo_aes.h"

// The register entry and the parsed body, by name only: this unit never looks
// inside either.
struct tavo_subdev_list;
struct cJSON;

typedef enum {
  SOCKET_CONNECT_TYPE_NONE = 0,
  SOCKET_CONNECT_TYPE_TCP = 1,
  SOCKET_CONNECT_TYPE_UDP = 2,
  SOCKET_CONNECT_TYPE_BROADCAST = 3,
  SOCKET_CONNECT_TYPE_MULTICAST = 4,
  SOCKET_CONNECT_TYPE_MQTT = 5,
  SOCKET_CONNECT_TYPE_HTTP = 6,
  SOCKET_CONNECT_TYPE_UDS = 7,
  SOCKET_CONNECT_TYPE_BLE = 8,
  SOCKET_CONNECT_TYPE_MAX = 9,
} connect_type_t;

// Where a request came from and where its answer goes.
typedef struct {
  int fd;  // -1 when none
  struct sockaddr_in ip_addr;
  connect_type_t type;
  char topic[64];  // MQTT reply topic
} dev_socket_t;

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
  // The device the request concerns, by MAC, never by register entry: the
  // entry may be deleted (a "/notice" removal, a confirmed reset) while the
  // request waits, so the request thread looks the MAC up under the register
  // lock when the request runs and drops the request, with a log line, when
  // the device is gone. Ownership: a heap (malloc) NUL-terminated MAC text
  // of at most 16 characters, owned by the request once it is queued
  // (tavo_request_queue_send or tavo_request_post returned 0; on failure it
  // stays the caller's) and freed by whoever takes it off the queue
  // (tavo_request_ctx_free). One exception, never freed: an internal send over
  // Bluetooth (the target is always the host itself) carries a small value
  // for its sender (tavo_bleinfo_ctx). Null: no device.
  void* ctx;
} request_type_t;

// A request text of this size or more does not fit the request buffer.
#define TAVO_REQUEST_BUF_SIZE 20480

// The working record of one request on the request thread.
typedef struct {
  char* req_data;  // request text buffer, TAVO_REQUEST_BUF_SIZE bytes
  std::size_t req_size;
  std::size_t req_bufSize;
  char* rsp_data;  // reply buffer, grown on demand
  std::size_t rsp_size;  // 0: no reply
  std::size_t rsp_bufSize;
  aes_key_t rsp_key;  // set by the handler
  char rsp_topic[64];  // MQTT reply topic a handler names; empty: the usual one
  data_type_t data_type;
  void* ctx;  // the request's ctx (see request_type_t), valid while it runs
} request_data_t;

// ---- handlers and senders ------------------------------------------------

// What a handler or sender is handed and how it answers. Here, with the
// working record, so that the handler groups and the services below them
// depend on the record only, never on the dispatcher that looks them up.

// A packet handler: (parsed request body, working record, sender's entry).
typedef int (*request_handle_func_t)(struct cJSON* body, request_data_t* req, struct tavo_subdev_list* entry);
// An internal sender: (working record, target entry).
typedef int (*request_send_func_t)(request_data_t* req, struct tavo_subdev_list* entry);

// One row of the dispatcher's handler table.
typedef struct {
  char name[32];
  unsigned char key_type;  // highest packet key type the handler accepts
  request_handle_func_t func;
} request_handle_t;

// One row of the dispatcher's sender table.
typedef struct {
  char name[32];
  request_send_func_t func;
} request_send_handle_t;

// Writes `text` into the reply buffer (grown when needed) with its key.
int request_reply_set(request_data_t* req, const std::string& text, aes_key_t key);

// The numbered events of the event loop. Posted with tavo_event_loop_send()
// or tavo_event_loop_delay_send(); the units that handle them register in the
// event table (tavo_event_set_handle).
typedef enum {
  TAVO_EVENT_FLASH_ERASE = 4097,
  TAVO_EVENT_SCAN = 4098,
  TAVO_EVENT_SYNC_DEV = 4099,
  TAVO_EVENT_JSON_STATUS = 4100,
  TAVO_EVENT_BIN_CMD = 4101,
  TAVO_EVENT_DEV_INFO = 4102,
  TAVO_EVENT_SYNC_DONE = 4103,
  TAVO_EVENT_DEFAULT_SCENE = 4104,
  TAVO_EVENT_HOST_STATUS = 4105,
  TAVO_EVENT_MINIAPP_RES = 4106,
  TAVO_EVENT_JSON_STATUS_MQTT = 4107,
  TAVO_EVENT_BIN_STATUS = 4108,
  TAVO_EVENT_ROOM_LIST = 4109,
  TAVO_EVENT_DEV_CHECK = 4112,
  TAVO_EVENT_TIMER_BROADCAST = 4114,
  TAVO_EVENT_TIMER_INFO = 4115,
  TAVO_EVENT_CONNECT_UPLOAD = 4116,
  TAVO_EVENT_MATCH_TIMEOUT = 4117,
  TAVO_EVENT_STATUS_SYNC_AGAIN = 4118,
  TAVO_EVENT_ONLINE_SYNC_AGAIN = 4119,
  TAVO_EVENT_DEV_ADDED = 4120,
  TAVO_EVENT_DEV_RECORD = 4121,
  TAVO_EVENT_DEV_RECORD_DELETE = 4122,
  TAVO_EVENT_DEV_RECORD_ADDED = 4123,
  TAVO_EVENT_ROOM_INFO = 4124,
  TAVO_EVENT_MATCH_DONE = 4125,
} tavo_event_t;

// What a unit does with one event, on the event-loop thread. 0 on success.
typedef int (*tavo_event_handle_t)(tavo_event_t event, void* ctx);
// Fills the row of `event` (null empties it) and returns the handler it
// replaces; an unknown event is refused (null returned, nothing kept).
tavo_event_handle_t tavo_event_set_handle(tavo_event_t event, tavo_event_handle_t func);
// The handler of `event`; null when none is set or the event is unknown.
tavo_event_handle_t tavo_event_get_handle(uint32_t event);
// Whether `event` is one of the codes above.
bool tavo_event_known(uint32_t event);
// Whether the event's context is a heap copy the event owns (a text freed by
// its handler, or by the loop when no handler takes it). The events that
// concern one device (4099, 4100, 4101, 4107, 4108) carry a heap copy of its
// MAC, never a register entry: the entry may be gone by the time the event
// runs, so the handler looks the MAC up under the register lock and drops
// the event with a log line when the device is gone.
bool tavo_event_owns_ctx(uint32_t event);
// Posts `event` with a heap copy of `mac` as its context (owned by the event
// from then on). 0, or -1 (nothing posted, nothing kept).
int tavo_event_send_mac(tavo_event_t event, const char* mac);

// ---- the request queue ----------------------------------------------------

// Queues a heap copy of the request. 0, or -1 (nothing queued, nothing kept).
int tavo_request_queue_send(request_type_t* request);
// Takes the next request; its data is a heap text the caller frees. Blocks
// until one arrives. 0 or -1.
int tavo_request_queue_recv(request_type_t* request);
// Opens the queue (idempotent). 0 or -1.
int tavo_request_queue_open();
// Removes the queue and drops every pending request (tests: the next use
// opens the queue of the board root then installed).
void tavo_request_queue_reset();

// The text of one queue message names a pending request by its place in a
// table this process keeps; the request itself (text copy, socket record,
// context) never leaves the process. Encode keeps a copy of the request and
// writes the message text into mtext (len bytes); decode takes the request a
// message names (data becomes the caller's heap text), or returns -1, taking
// and freeing nothing, for a text this process did not queue or that was
// already taken.
int tavo_request_item_encode(const request_type_t* request, char* mtext, std::size_t len);
int tavo_request_item_decode(const char* mtext, std::size_t len, request_type_t* request);

// Builds a request record around `text` and queues it: the one way every
// producer posts a request. `ctx` as in request_type_t: a heap MAC copy the
// request owns once 0 is returned.
int tavo_request_post(data_type_t data_type, const char* text, std::size_t size, const dev_socket_t& sockinfo,
                      void* ctx);
// Releases what a taken request's ctx holds (the MAC copy) and clears it.
void tavo_request_ctx_free(request_type_t* request);
// Queues an internal send: `name` names the sender, `mac` its target device
// (the request takes its own copy; null for none, as for a broadcast). Over
// Bluetooth `mac` is the sender's value instead (see request_type_t).
// The Wi-Fi join result for the app. A "bleinfo" send carries the Wi-Fi
// connection state as its context value (not an address):
//   tavo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, tavo_bleinfo_ctx(state))
// State TAVO_BLEINFO_WIFI_CONNECTED reports "wificon" 1, any other -1.
#define TAVO_BLEINFO_WIFI_CONNECTED 2
inline void* tavo_bleinfo_ctx(int state) { return reinterpret_cast<void*>(static_cast<intptr_t>(state)); }
int tavo_send_packet(const char* name, connect_type_t type, const void* mac);
inline int tavo_send_packet(const char* name, connect_type_t type, std::nullptr_t) {
  return tavo_send_packet(name, type, static_cast<const void*>(nullptr));
}
// A register entry is never a send's target: name it by its MAC.
int tavo_send_packet(const char* name, connect_type_t type, const struct tavo_subdev_list* entry) = delete;
