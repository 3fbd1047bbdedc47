#pragma once
// What the files of one handler group share; not for other units. The status
// and control group is tavo_handle_status.cpp and tavo_handle_command.cpp.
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

}  // namespace tavo_handle
