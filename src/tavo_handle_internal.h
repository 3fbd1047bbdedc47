#pragma once
// What the files of one handler group share; not for other units. The status
// and control group is tavo_handle_status.cpp and tavo_handle_command.cpp; the
// app synchronisation group tavo_handle_sync.cpp and tavo_handle_order.cpp.
#include <cjson/cJSON.h>

#include "common/tavo_json.h"
#include "tavo_devlist.h"
#include "tavo_request.h"

namespace tavo_handle {

// ---- status and control group ----------------------------------------------

// The entry is one the register holds now (not a stand-in for one request,
// nor one deleted while a send to it waited in a queue). Compared by address
// only: a deleted entry is never read. Called with the register's lock held.
bool registered(const tavo_subdev_list_t* entry);

inline int reply_json(request_data_t* req, const cJSON* obj, aes_key_t key) {
  return request_reply_set(req, tavo_json_print(obj), key);
}

// ---- app synchronisation group ---------------------------------------------

inline int reply(request_data_t* req, const cJSON* obj) { return request_reply_set(req, tavo_json_print(obj), AES_KEY_TYPE_RANDOM); }

inline int no_reply(request_data_t* req) {
  req->rsp_size = 0;
  return 0;
}

inline bool is_app(const tavo_subdev_list_t* entry) { return entry != nullptr && entry->dev_type == DEV_TYPE_MINIPRO; }

// Where a text for the app goes: the sender when it is the app, else the
// app's own entry (a device's buffer holds its status, never app texts).
inline tavo_subdev_list_t* app_of(tavo_subdev_list_t* entry) { return is_app(entry) ? entry : nullptr; }

// Whether `entry` is the app's own stored record (not a stand-in made for one
// request that merely claims the class). Takes the register's lock.
bool is_registered_app(const tavo_subdev_list_t* entry);

}  // namespace tavo_handle
