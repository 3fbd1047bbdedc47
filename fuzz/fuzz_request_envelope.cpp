// The request thread's path from a received text up to the handler call:
// envelope checks, sender look-up, key choice and decryption, dispatch. The
// trivial handler answers nothing, so no socket is touched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_cloud.h"
#include "tavo_devlist.h"
#include "tavo_handle.h"
#include "tavo_info.h"

namespace {

int quiet_handler(cJSON*, request_data_t* req, tavo_subdev_list_t*) {
  req->rsp_size = 0;
  return 0;
}

request_data_t* setup() {
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_text_copy(tavo_dev_info.host_mac_str, static_cast<const char*>("02a0b1c2d3e41234"));
  tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>("tavoDevDefault16"));
  request_set_handle("echo", quiet_handler, AES_KEY_TYPE_NONE);
  request_set_handle("status", quiet_handler);
  tavo_subdev_list_t rec{};
  tavo_text_copy(rec.mac, static_cast<const char*>("a1b2c3d4e5f6"));
  tavo_text_copy(rec.key, static_cast<const char*>("DeviceKey0123456"));
  rec.dev_type = DEV_TYPE_UDP;
  rec.dev_socket.fd = -1;
  product_add_subdev_to_host(&rec);
  static request_data_t req{};
  static char req_buf[TAVO_REQUEST_BUF_SIZE];
  static char rsp_buf[TAVO_REQUEST_BUF_SIZE];
  req.req_data = req_buf;
  req.req_bufSize = sizeof req_buf;
  req.rsp_data = rsp_buf;
  req.rsp_bufSize = sizeof rsp_buf;
  return &req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static request_data_t* req = setup();
  if (size == 0) return 0;
  // The first byte picks the way the packet came in.
  static const connect_type_t ways[] = {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT,
                                        SOCKET_CONNECT_TYPE_BLE};
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  request_type_t item{};
  item.data_type = DATA_TYPE_NEED_PARSE;
  item.data = text.data();
  item.size = static_cast<unsigned>(strlen(text.c_str()));
  item.sockinfo.fd = -1;
  item.sockinfo.type = ways[data[0] % 4];
  request_process(&item, req);
  return 0;
}
