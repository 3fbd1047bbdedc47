#pragma once
// The module's replies: the receive thread reads what the port holds, the
// frame check cuts the bytes at every "AT+" marker, and each cut reply goes
// to the first handler of recv_handle_list whose name it contains. The rows
// whose meaning lies above the link (AT+MDATA status reports, AT+PAIRSUCC,
// AT+SCENE panel keys) are filled at start by fastcon_init.
//
// A reply longer than recv_buf, or a read longer than before_len can count,
// is dropped rather than copied past the buffer.
#include <cstdint>

#define FASTCON_READ_SIZE 1024
#define FASTCON_REPLY_SIZE 100
// A last reply in a read that is this long or longer is taken as cut off.
#define FASTCON_TAIL_DROP_LEN 26

typedef struct {
  uint16_t data_len;
  uint8_t data[FASTCON_REPLY_SIZE];
} fastcon_data_buf;

typedef int (*fastcon_recv_handler_t)(const uint8_t* data, int len);
typedef struct {
  const char* name;  // "AT+ACKTYPE", ...
  fastcon_recv_handler_t handler;
} fastcon_recv_entry_t;

// The receive thread: waits up to 3 s for the port, sleeps 10 ms so the
// module's burst is complete, reads and checks.
void* fastcon_recv_cb(void* arg);
// Cuts one read into replies and dispatches them in order.
void fastcon_uart_data_check(const uint8_t* data, int len);
// Dispatches one reply ("[FASTCON][fastcon_recv_data]other cmd:\n\r" when no
// name matches).
void fastcon_recv_data_handle(const uint8_t* data, int len);
// Fills the handler of a row named in the table ("AT+MDATA", "AT+PAIRSUCC",
// "AT+SCENE"). 0, or -1 for a name the table does not have.
int fastcon_recv_handler_set(const char* name, fastcon_recv_handler_t handler);

// Reply handlers; a reply of another length than accepted is ignored.
int at_acktype_msg_recv(const uint8_t* data, int len);   // exactly 10
int at_ackset_msg_recv(const uint8_t* data, int len);    // 9
int at_ackstart_msg_recv(const uint8_t* data, int len);  // 11
int at_acksave_msg_recv(const uint8_t* data, int len);   // 10
int at_ackstop_msg_recv(const uint8_t* data, int len);   // 11
int at_ackctrl_msg_recv(const uint8_t* data, int len);   // 10
int at_ackmon_msg_recv(const uint8_t* data, int len);    // 9
int at_ackbyp_msg_recv(const uint8_t* data, int len);    // 9
int at_ackihg_msg_recv(const uint8_t* data, int len);    // any
int at_rspc_recv(const uint8_t* data, int len);          // any: the module's MAC
// Filled from above: at_mdata_msg_recv (10 to 39) and at_pairsucc_msg_recv
// (11 or 19) in fastcon_event.h, at_scene_msg_recv (12 or more) in
// fastcon_handle.h.
