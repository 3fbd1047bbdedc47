#pragma once
// Request handling towards sub-devices: building a device's binary command
// text from a JSON command through its model's converter.
#include "tavo_cloud.h"
#include "tavo_devlist.h"

// Converts jsonCmd into the entry's binary command text, stored NUL-terminated
// in entry->binCmd (allocated on first use with 4 x binParam_size bytes, grown
// when the text needs more). Returns the text length, -1 on failure (no
// binParam, converter missing or failing), -2 on a missing argument.
int tavo_json_to_hex_handle(const char* jsonCmd, tavo_subdev_list_t* entry);
// The same into the caller's buffer of bufsize bytes; fails when the text and
// its NUL do not fit. The entry is only read.
int tavo_json_to_hex_to_buffer(const char* jsonCmd, const tavo_subdev_list_t* entry, char* buffer, int bufsize);

// ---- the handler and sender tables ----------------------------------------

// A packet handler: (parsed request body, working record, sender's entry).
typedef int (*request_handle_func_t)(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
// An internal sender: (working record, target entry).
typedef int (*request_send_func_t)(request_data_t* req, tavo_subdev_list_t* entry);

#define TAVO_HANDLES_MAX 64

typedef struct {
  char name[32];
  unsigned char key_type;  // highest packet key type the handler accepts
  request_handle_func_t func;
} request_handle_t;

typedef struct {
  char name[32];
  request_send_func_t func;
} request_send_handle_t;

// Replaces the function of an existing name (case-insensitive) or fills the
// first empty slot, accepting packets up to key_type. -1 when the table is full.
int request_set_handle(const char* name, request_handle_func_t func,
                       unsigned char key_type = AES_KEY_TYPE_NONE);
int request_set_send_handle(const char* name, request_send_func_t func);
typedef int (*request_operate_cb_t)(void* arg);
int request_set_operate(request_operate_cb_t get, request_operate_cb_t set);
// The table dispatcher: a sender for internal sends, a handler for packets.
int request_handle(request_data_t* req, unsigned char key_type, tavo_subdev_list_t* entry);
// Next "scan" asks every device to answer (one-shot flag).
void tavo_send_scan_allRange_set(int all);
