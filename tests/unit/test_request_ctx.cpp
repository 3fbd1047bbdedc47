// Work for one device crosses threads by the device's MAC, never by its
// register entry: a request or event that waits while its device is removed
// (a "/notice" removal, a confirmed reset) finds the device gone when it runs
// and is dropped, instead of reading a freed entry (the sanitizer build
// would report that).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/msg.h>
#include <unistd.h>

#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_cloud.h"
#include "tavo_cloud_event.h"
#include "tavo_devlist.h"
#include "tavo_handle_retry.h"
#include "tavo_request.h"
#include "tavo_test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* const kMac = "a1b2c3d4e5f6";

class RequestCtx : public testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/tmp");
    root_.mkdirs("/data/domuso/logs");
    level_ = tavo_log_level_get();
    tavo_log_level_set(TAVO_LOG_INFO);
    tavo_request_queue_reset();
    req_.req_bufSize = TAVO_REQUEST_BUF_SIZE;
    req_.req_data = static_cast<char*>(calloc(1, req_.req_bufSize));
    req_.rsp_bufSize = TAVO_REQUEST_BUF_SIZE;
    req_.rsp_data = static_cast<char*>(calloc(1, req_.rsp_bufSize));
  }
  void TearDown() override {
    bincmd_retry_reset();
    tavo_event_loop_deinit();
    tavo_timer_reset();
    tavo_request_queue_reset();
    product_host_list_reset();
    free(req_.req_data);
    free(req_.rsp_data);
    tavo_log_level_set(level_);
  }

  static tavo_subdev_list_t* add_device() {
    tavo_subdev_list_t rec{};
    tavo_text_copy(rec.mac, kMac);
    tavo_text_copy(rec.mid, static_cast<const char*>("70205"));
    rec.dev_type = DEV_TYPE_UDP;
    rec.macId = -1;
    rec.dev_socket.fd = -1;
    rec.online = 1;
    return product_add_subdev_to_host(&rec);
  }

  // The next queued request, waiting for it up to 5 s; false when none came.
  static bool take(request_type_t* item) {
    const int queue = tavo_queue_create(tavo_path(TAVO_QUEUE_PATH).c_str(), TAVO_QUEUE_PROJ_REQUEST);
    for (int i = 0; i < 500; ++i) {
      msqid_ds st{};
      if (queue >= 0 && msgctl(queue, IPC_STAT, &st) == 0 && st.msg_qnum > 0) {
        return tavo_request_queue_recv(item) == 0;
      }
      usleep(10 * 1000);
    }
    return false;
  }

  // Runs a taken request with its device removed meanwhile; the log.
  std::string run_after_removal(request_type_t* item) {
    EXPECT_EQ(product_delete_subdev_form_host(kMac), 0);
    CaptureStdout();
    request_process(item, &req_);
    free(item->data);
    tavo_request_ctx_free(item);
    return GetCapturedStdout();
  }

  tavo_test::TempRoot root_;
  request_data_t req_{};
  int level_ = TAVO_LOG_INFO;
};

}  // namespace

TEST_F(RequestCtx, RequestsForARemovedDeviceAreDropped) {
  struct Case {
    const char* name;
    std::function<int()> post;
    const char* data;
    connect_type_t type;
    const char* said;
  } cases[] = {
      {"internal send", [] { return tavo_send_packet("syncDev", SOCKET_CONNECT_TYPE_UDP, kMac); }, "syncDev",
       SOCKET_CONNECT_TYPE_UDP, "'a1b2c3d4e5f6' is no longer registered, 'syncDev' not sent"},
      {"request posted for the device from the bus",
       [] {
         static const char text[] = R"({"t":"dat","opt":["Pow"],"p":[1]})";
         dev_socket_t sock{};
         sock.fd = -1;
         sock.type = SOCKET_CONNECT_TYPE_UDS;
         // The request owns the heap copy of the MAC from here on.
         char* mac = strdup(kMac);
         int rc = tavo_request_post(DATA_TYPE_NEED_PARSE, text, strlen(text), sock, mac);
         if (rc != 0) free(mac);
         return rc;
       },
       R"({"t":"dat","opt":["Pow"],"p":[1]})", SOCKET_CONNECT_TYPE_UDS,
       // Handled as from a device the host does not know: refused.
       "dat packet from a device that is not bound!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(add_device(), nullptr);
    ASSERT_EQ(c.post(), 0);
    request_type_t item{};
    ASSERT_TRUE(take(&item));
    EXPECT_STREQ(item.data, c.data);
    EXPECT_EQ(item.sockinfo.type, c.type);
    ASSERT_NE(item.ctx, nullptr);
    EXPECT_STREQ(static_cast<const char*>(item.ctx), kMac);
    std::string log = run_after_removal(&item);
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
  }
  // A target text longer than any MAC is refused when posted (and stays the
  // caller's).
  const std::string longer(40, 'a');
  EXPECT_EQ(tavo_send_packet("syncDev", SOCKET_CONNECT_TYPE_UDP, longer.c_str()), -1);
  char* text = strdup(longer.c_str());
  dev_socket_t sock{};
  sock.type = SOCKET_CONNECT_TYPE_UDS;
  EXPECT_EQ(tavo_request_post(DATA_TYPE_NEED_PARSE, "{}", 2, sock, text), -1);
  free(text);
}

// The events of one device carry a copy of its MAC: the event of a device
// already gone is dropped (its copy freed), and a send it queued for a device
// removed before the send ran is dropped by the request thread.
TEST_F(RequestCtx, EventsForARemovedDeviceAreDropped) {
  tavo_cloud_event_init();
  ASSERT_NE(add_device(), nullptr);
  ASSERT_EQ(product_delete_subdev_form_host(kMac), 0);
  CaptureStdout();
  EXPECT_EQ(tavo_event_loop_cb(TAVO_EVENT_BIN_CMD, strdup(kMac)), -1);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("'a1b2c3d4e5f6' is no longer registered, binCmd not sent"), std::string::npos) << log;

  struct Case {
    const char* name;
    std::function<void()> post;
    const char* data;
    connect_type_t type;
  } cases[] = {
      // The device's status for the hub (event 4100).
      {"status event", [] { ASSERT_EQ(tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, kMac), 0); }, "jsonStatus",
       SOCKET_CONNECT_TYPE_MULTICAST},
      {"status to the cloud", [] { ASSERT_EQ(tavo_event_send_mac(TAVO_EVENT_JSON_STATUS_MQTT, kMac), 0); },
       "jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT},
      // A queued command: the retry pass posts the send by MAC.
      {"command of the retry queue",
       [] {
         tavo_register_guard reg;
         tavo_subdev_list_t* e = product_get_subdev_form_host(kMac);
         ASSERT_NE(e, nullptr);
         ASSERT_EQ(subdev_udp_bincmd_ctrl(e, R"({"t":"scan","allRange":1})"), 0);
         bincmd_retry_pass();
       },
       "binCmd", SOCKET_CONNECT_TYPE_UDP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(add_device(), nullptr);
    c.post();
    request_type_t item{};
    ASSERT_TRUE(take(&item));
    EXPECT_STREQ(item.data, c.data);
    EXPECT_EQ(item.sockinfo.type, c.type);
    ASSERT_NE(item.ctx, nullptr);
    EXPECT_STREQ(static_cast<const char*>(item.ctx), kMac);
    log = run_after_removal(&item);
    EXPECT_NE(log.find(std::string("'a1b2c3d4e5f6' is no longer registered, '") + c.data + "' not sent"),
              std::string::npos)
        << log;
  }
}
