#pragma once
// Client side of the board's Unix-domain event broker: subscriptions with a
// callback, one-shot queries, and the one long-lived publisher connection;
// plus the three JSON objects every event message is made of.
#include <atomic>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "utils/ovela_rudal/src/tavo_msglist.h"

#define UDS_BROKER_PATH "/data/domuso/select.sock"
// Bytes taken by one read; a read that fills it means more of the message follows.
#define UDS_RECV_BUF_SIZE 5120

// Set to 1 by another thread to end a subscription.
typedef std::atomic<uint8_t> event_exit_flag_t;
// Receives the whole JSON text (zero-terminated) of an event and its length.
typedef void (*event_subscribe_cb_t)(const char* text, int length);

// Texts waiting for the publisher. Usable before the publisher starts (set up
// on first use); insert through event_publish, which keeps the order rule.
extern queue_msg_list publish_msg;

// Connects a client socket bound to "<path>_<thread id>" to the broker at
// `path` (a host path, already rooted). The descriptor, or -1.
int uds_client_build(const char* path);
// A Unix-domain address for path; false when the path does not fit, since a
// shortened path would name another socket.
bool uds_addr_make(const char* path, sockaddr_un* addr, socklen_t* len);
// Writes the whole text: its length, or -1 when the peer is gone (EPIPE,
// never SIGPIPE) or another error stops it.
long uds_send_all(int fd, const char* data, std::size_t len);
// Closes a client socket and removes the address file it was bound to.
void uds_client_close(int fd);
// True when the socket was reported readable (ready > 0) and the read gave 0 bytes.
bool is_uds_closed(int ready, long nread);

// Runs a subscription on the calling thread until *exit_flag becomes 1 (0) or
// the broker refuses it (-1). exit_flag may be null: run for ever.
int event_subscribe(const char* type, const char* topic, event_subscribe_cb_t callback, event_exit_flag_t* exit_flag);
// One-shot query: everything the broker sent until it closed (malloc'd, the
// caller frees it) and its length, or null.
char* event_select(const char* type, const char* topic, int* length);

// Queues a zero-terminated JSON text for the publisher; texts holding
// "/status" go to the tail, every other text to the head. 0 or -1.
int event_publish(const char* message, int length);
// Start the publisher thread (once; later calls do nothing and return 0).
int event_brocker_init();
int server_event_brocker();
// How the publisher ends the process after too many failed connections
// (tavo_progress_exit unless a test put its own in; null restores it).
void event_publish_set_exit_hook(void (*hook)(const char* last_words));
// Stops the publisher thread and empties the list (tests only).
void event_brocker_reset();

// Builders; each takes ownership of the object arguments it embeds, also
// when it fails (null).
cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain);
cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext);
cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat);
// Reader: the body a service's answer carries in a received event message,
// its "data" object's "payload" "plaintext", else that "payload", else
// "data"; null when the message has none. Points into msg.
const cJSON* event_msg_answer_body(const cJSON* msg);

// Reads on the broker socket carry no framing: a message is what one read
// returns, or, for texts longer than one read, every read until the socket
// goes quiet. This keeps the reads of the message being gathered.
class uds_chunk_gather {
 public:
  // Adds one read (n > 0). True when the message may go on: the read filled
  // the buffer or the message is already longer than one read, so the next
  // read must follow at once.
  bool add(const char* data, std::size_t n);
  bool pending() const { return !text_.empty(); }
  // The gathered message, and the gatherer starts again empty.
  std::string take();

 private:
  std::string text_;
};

// Length of the first complete JSON object at the head of text[0..len),
// after skip bytes of leading white space (*skip): > 0 for an object, 0 when
// the object is not complete yet, -1 when the head is not an object.
long event_json_frame(const char* text, std::size_t len, std::size_t* skip);

// Handles one gathered message of a subscription: calls back for events
// (objects with "data"), returns -1 when the broker refused the subscription
// ("r" is 2), 0 otherwise. Texts that hold several objects written back to
// back are taken one object at a time.
int event_recv_dispatch(const char* topic, const std::string& message, event_subscribe_cb_t callback);
