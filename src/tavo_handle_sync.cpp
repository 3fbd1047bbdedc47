// Senders and handlers of the app synchronisation group.
#include <cstring>
#include <string>

#include "common/tavo_json.h"
#include "tavo_handle.h"
#include "tavo_info.h"

int tavo_send_syncDev(request_data_t* req, tavo_subdev_list_t*) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDev");
  cJSON_AddStringToObject(obj.get(), "cid", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "i", product_get_host_list()->miniprocurCnt);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

// The app entry's prepared text (replies staged by the handlers).
int tavo_send_app_data(request_data_t* req, tavo_subdev_list_t* entry) {
  if (entry == nullptr || entry->dev_type != DEV_TYPE_MINIPRO || entry->data == nullptr) return -1;
  std::string text(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE));
  return request_reply_set(req, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_syncDone(request_data_t* req, tavo_subdev_list_t*) {
  tavo_host_info_t* host = product_get_host_list();
  // Nothing until every device the app announced has arrived.
  if (host->miniprocurCnt < host->miniproCnt) {
    req->rsp_size = 0;
    return 0;
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "syncDone");
  cJSON_AddStringToObject(obj.get(), "mac", product_get_host_mac_str());
  cJSON_AddNumberToObject(obj.get(), "sum", host->miniprocurCnt);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}
