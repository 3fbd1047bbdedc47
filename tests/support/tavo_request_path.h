#pragma once
// The request path in the test process: the sub-device sockets and the
// request thread on a temporary board root. A suite derives from it, calls
// request_path_start() from SetUpTestSuite (after putting what it needs in
// the root) and request_path_stop() from TearDownTestSuite. The identity
// record is saved at the start and put back at the stop; each test runs at
// the INFO log level and gets its own level back.
#include <gtest/gtest.h>

#include "common/tavo_log.h"
#include "tavo_cloud.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_request.h"
#include "tavo_socket.h"
#include "tavo_test_support.h"

namespace tavo_test {

class RequestPathSuite : public testing::Test {
 protected:
  // The board root every path of the suite lands in (made on first use).
  static TempRoot& board() {
    if (root_ == nullptr) {
      root_ = new TempRoot();
      root_->mkdirs("/tmp");
      saved_info_ = tavo_dev_info;
    }
    return *root_;
  }
  // Starts the UDP sockets and the request thread, and the TCP link server
  // when asked. Sets and returns started_.
  static bool request_path_start(bool tcp_links) {
    board();
    // A queue opened under another board root before is not this suite's.
    tavo_request_queue_reset();
    started_ = socket_connect_start(nullptr, 0) == 0 && tavo_socket_handle() == 0 &&
               (!tcp_links || tavo_subdev_tcp_server_init() == 0) && device_handle_create() == 0;
    return started_;
  }
  static void request_path_stop() {
    device_handle_reset();
    tavo_socket_reset();
    tavo_request_queue_reset();
    product_host_list_reset();
    if (root_ != nullptr) tavo_dev_info = saved_info_;
    delete root_;
    root_ = nullptr;
    started_ = false;
  }

  void SetUp() override {
    ASSERT_TRUE(started_);
    log_level_ = tavo_log_level_get();
    tavo_log_level_set(TAVO_LOG_INFO);
  }
  void TearDown() override { tavo_log_level_set(log_level_); }

  int log_level_ = TAVO_LOG_INFO;
  static inline TempRoot* root_ = nullptr;
  static inline tavo_dev_info_t saved_info_{};
  static inline bool started_ = false;
};

}  // namespace tavo_test
