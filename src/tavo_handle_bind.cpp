// Senders and handlers of the binding group: discovery of devices and the
// multicast reachability test.
#include <atomic>
#include <string>

#include "common/tavo_json.h"
#include "tavo_handle.h"

namespace {

// Set by whoever starts a full scan, read once by the request thread.
std::atomic<int> scan_allRange{0};
// Only the request thread sends the test.
int mulcast_counter = 0;

}  // namespace

int tavo_send_scan(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "scan");
  cJSON_AddNumberToObject(obj.get(), "allRange", scan_allRange.exchange(0));
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_DEFAULT);
}

int tavo_send_multicast_test(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "mulcastTst");
  cJSON_AddNumberToObject(obj.get(), "i", mulcast_counter++);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_NONE);
}

void tavo_send_scan_allRange_set(int all) { scan_allRange = all; }
