// App synchronisation through the request path in one process: the phone app
// speaks to the host over real UDP sockets with the app client library; the
// resend timer is ticked by hand, so its one-second repeats take no time. The
// scene orders go to the simulated Unix-domain broker running as its own
// process. The last suite plays a whole scripted app session against the
// daemon on a simulated board and watches its local bus from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_app_client.h"
#include "tavo_app_sync.h"
#include "tavo_broker.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_cloud_app.h"
#include "tavo_devlist.h"
#include "tavo_handle.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_request_path.h"
#include "tavo_test_json.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using namespace std::chrono_literals;
using tavo_app::Client;
using tavo_app::Envelope;
using tavo_test::num;
using tavo_test::print;
using tavo_test::str;

namespace {

const char* const kHostMac = "02a0b1c2d3e45501";
const char* const kHomeMac = "02f0e1d2c3b45502";
const char* const kHomeKey = "HomeKey012345678";  // the app's key once bound
const char* const kDevKey = "DeviceKey0123456";
const char* const kUdpMid = "70205";  // a UDP model of the test's model configuration

tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, uint8_t online = 1) {
  return tavo_test::add_test_device(
      {.mac = mac, .type = type, .key = kDevKey, .mid = kUdpMid, .online = online, .f_register = SERVER_REGISTERED});
}

// The request thread takes the packet just sent before the timer moves on.
void settle() { std::this_thread::sleep_for(200ms); }

void ticks(int n) {
  for (int i = 0; i < n; ++i) tavo_timer_tick();
}

// "[a,b,c]" of the elements [from, from + count) of a list of JSON texts.
std::string slice(const std::vector<std::string>& items, std::size_t from, std::size_t count) {
  std::string out = "[";
  for (std::size_t k = from; k < items.size() && k < from + count; ++k) out += (k > from ? "," : "") + items[k];
  return out + "]";
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

class AppSync : public tavo_test::RequestPathSuite {
 protected:
  static void SetUpTestSuite() {
    std::string data = board().mkdirs(TAVO_DATA_DIR);
    tavo_test::write_all(data + "/mid_config.json",
                         std::string(R"({")") + kUdpMid + R"(":{"type_value":3},"80101":{"type_value":4}})");
    tavo_mid_config_reset();
    if (tavo_mid_config_init() != 0) return;
    // The identity is read by the request thread: set before it starts.
    tavo_text_copy(tavo_dev_info.host_mac_str, kHostMac);
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    tavo_text_copy(tavo_dev_info.home_key, kHomeKey);
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    tavo_text_copy(tavo_dev_info.mid_str, static_cast<const char*>("70503"));
    request_path_start(false);
  }
  static void TearDownTestSuite() {
    request_path_stop();
    tavo_mid_config_reset();
  }
  void SetUp() override {
    RequestPathSuite::SetUp();
    if (HasFatalFailure()) return;
    {
      tavo_register_guard reg;
      product_host_list_reset();
      tavo_text_copy(product_get_host_list()->mac, kHostMac);
      product_host_linkinglist_init();
    }
    app_ = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.30", 0);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    checkRes_send_retry_cansle();
    ticks(10);
    // Packets of this test still on their way leave before the register empties.
    std::this_thread::sleep_for(200ms);
    app_.reset();
    product_host_list_reset();
    RequestPathSuite::TearDown();
  }

  // The app binds announcing `devCnt` devices; from then on it speaks under
  // the home key the host gave it.
  void bind(int devCnt) {
    ASSERT_EQ(app_->send(R"({"t":"UBind","devCnt":)" + std::to_string(devCnt) + "}", Envelope{}), 0);
    cjson_ptr ok = await("UBindok");
    ASSERT_TRUE(ok);
    ASSERT_EQ(str(ok.get(), "key"), kHomeKey);
  }
  int send(const std::string& body) {
    Envelope env;
    env.key_type = 0;
    env.key = kHomeKey;
    return app_->send(body, env);
  }
  // The next packet the host sent the app, opened; null when none came.
  cjson_ptr next(int timeout_ms = 2000) {
    auto r = app_->receive(timeout_ms, kHomeKey);
    return r && r->opened ? tavo_json_parse(r->body.c_str()) : nullptr;
  }
  // The next packet whose "t" is `t`; the packets before it are dropped.
  cjson_ptr await(const std::string& t, int timeout_ms = 2000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      cjson_ptr b = next(100);
      if (b && str(b.get(), "t") == t) return b;
    }
    return nullptr;
  }
  // Host pages ("devListPush") that arrive within `timeout_ms`.
  int pages_within(int timeout_ms) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      cjson_ptr b = next(50);
      if (b && str(b.get(), "t") == "devListPush") ++n;
    }
    return n;
  }
  // Whether the host answers `body` sent by the registered device `mac`
  // under its own key.
  static bool device_answered(const char* mac, const std::string& body) {
    auto dev = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.31", tavo_app::kDeviceUdpPort);
    Envelope env;
    env.key_type = 0;
    env.key = kDevKey;
    env.cid = mac;
    EXPECT_TRUE(dev && dev->send(body, env) == 0);
    return dev && dev->receive(400, kDevKey).has_value();
  }
  std::vector<std::string> room_names() {
    tavo_register_guard reg;
    std::vector<std::string> names;
    for (const dev_roomlist_t& r : product_get_host_list()->roomlist) {
      if (r.name[0] == '\0') break;
      names.push_back(std::to_string(r.id) + "/" + std::to_string(r.sId) + "/" + r.name);
    }
    return names;
  }

  std::unique_ptr<Client> app_;
};

// 25 devices announced at binding arrive in pages of 10, 10 and 5: the first
// two are acknowledged, the last ends the sync. A page that does not start
// where the host stands changes nothing and is still answered. A virtual
// device (model id with "_") and a device of an unknown model are counted but
// never registered.
TEST_F(AppSync, DevicePagesAreCountedAgainstTheAnnouncedTotal) {
  bind(25);
  std::vector<std::string> devs = tavo_app::sync_devices_make(25, kUdpMid, 3);
  devs[3] = R"({"mac":"a0b0c0d0e0f3","name":"scene panel","roomId":1,"mid":"70205_01","hid":"","key":"VirtualKey012345","ver":"1","vender":"v"})";
  devs[4] = R"({"mac":"a0b0c0d0e0f4","name":"odd","roomId":1,"mid":"99999","hid":"","key":"OddKey0123456789","ver":"1","vender":"v"})";
  devs[5] = R"({"mac":"a0b0c0d0e0f5","name":"plug","roomId":2,"mid":"70205","hid":"h","key":"PlugKey012345678","ver":"2","vender":"v",)"
            R"("macId":44,"devExt":"{\\\"power\\\":1}","devNoteName":"desk"})";

  struct Page {
    long i;
    std::string list;
    const char* answer;
    long sum;
  } const pages[] = {
      {0, slice(devs, 0, 10), "devListPushRes", 25},
      // Again from 0: the host stands at 10. The renamed device stays as it was.
      {0, R"([{"mac":"a0b0c0d00001","name":"renamed","roomId":1,"mid":"70205","hid":"","key":"SimKey0000000001","ver":"1","vender":"sim"}])",
       "devListPushRes", 25},
      {10, slice(devs, 10, 10), "devListPushRes", 25},
      {20, slice(devs, 20, 5), "syncDone", 25},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.i);
    ASSERT_EQ(send(R"({"t":"devListPush","i":)" + std::to_string(p.i) + R"(,"devList":)" + p.list + "}"), 0);
    cjson_ptr a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(str(a.get(), "t"), p.answer);
    EXPECT_EQ(num(a.get(), "sum"), p.sum);
    if (std::string(p.answer) == "devListPushRes") {
      EXPECT_EQ(num(a.get(), "i"), p.i);
    } else {
      EXPECT_EQ(str(a.get(), "mac"), kHomeMac);
    }
  }
  // The sync-done sequence follows: ten more "syncDone", then it stops (and
  // leaves nothing on its way to the next test).
  int repeats = 0;
  while (repeats < 10 && await("syncDone", 5000)) ++repeats;
  EXPECT_EQ(repeats, 10);

  tavo_register_guard reg;
  EXPECT_EQ(product_get_host_list()->miniprocurCnt, 25u);
  EXPECT_EQ(product_get_host_list()->devCnt, 1u + 23u);  // the app, and 25 less the virtual and the unknown
  EXPECT_EQ(product_get_subdev_form_host("a0b0c0d0e0f3"), nullptr);
  EXPECT_EQ(product_get_subdev_form_host("a0b0c0d0e0f4"), nullptr);
  const tavo_subdev_list_t* first = product_get_subdev_form_host("a0b0c0d00001");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "device 1");
  const tavo_subdev_list_t* plug = product_get_subdev_form_host("a0b0c0d0e0f5");
  ASSERT_NE(plug, nullptr);
  EXPECT_EQ(plug->dev_type, DEV_TYPE_UDP);
  EXPECT_EQ(plug->f_register, SERVER_REGISTERED);
  EXPECT_EQ(plug->online, 1);
  EXPECT_EQ(plug->macId, 44);
  EXPECT_EQ(plug->roomId, 2u);
  EXPECT_STREQ(plug->key, "PlugKey012345678");
  EXPECT_STREQ(plug->noteName, "desk");
  ASSERT_NE(plug->devExt, nullptr);
  EXPECT_STREQ(static_cast<const char*>(plug->devExt), R"({"power":1})");
}

// Device and room pages from anyone but the app change nothing: no device
// is counted or registered, the room table stays as it was.
TEST_F(AppSync, DevicePagesFromADeviceAreRefused) {
  const char* const mac = "a0b0c0d0e0aa";
  add_device(mac, DEV_TYPE_UDP);
  // A UDP device hears the host on port 5001 of its own address.
  auto dev = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.31", tavo_app::kDeviceUdpPort);
  ASSERT_TRUE(dev);
  Envelope env;
  env.key_type = 0;
  env.key = kDevKey;
  env.cid = mac;
  ASSERT_EQ(dev->send(R"({"t":"devListPush","i":0,"devList":)" + slice(tavo_app::sync_devices_make(1, kUdpMid, 1), 0, 1) +
                          "}",
                      env),
            0);
  ASSERT_EQ(dev->send(R"({"t":"roomListPush","i":0,"sum":1,"roomList":[{"sId":1,"name":"hall"}]})", env), 0);
  // The request thread takes packets in order: once the time is answered,
  // both pages have been dealt with.
  ASSERT_EQ(dev->send(R"({"t":"Utm"})", env), 0);
  bool timed = false;
  for (int k = 0; k < 20 && !timed; ++k) {
    auto r = dev->receive(200, kDevKey);
    timed = r && r->opened && r->body.find("resUtm") != std::string::npos;
  }
  ASSERT_TRUE(timed);
  tavo_register_guard reg;
  EXPECT_EQ(product_get_host_list()->miniprocurCnt, 0u);
  EXPECT_EQ(product_get_host_list()->devCnt, 1u);
  EXPECT_EQ(room_names(), std::vector<std::string>{});
}

// 250 rooms in pages of 25: every page but the last is acknowledged and the
// table keeps the first 200. The room table from "upRoomInfo" gets the
// whole-home room appended unless it is among the rooms given.
TEST_F(AppSync, RoomTablesKeepTwoHundredRoomsAndAWholeHomeRoom) {
  bind(0);
  std::vector<std::string> rooms = tavo_app::sync_rooms_make(250);
  for (std::size_t i = 0; i < rooms.size(); i += 25) {
    SCOPED_TRACE(i);
    ASSERT_EQ(send(R"({"t":"roomListPush","i":)" + std::to_string(i) + R"(,"sum":250,"roomList":)" +
                   slice(rooms, i, 25) + "}"),
              0);
    cjson_ptr a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(str(a.get(), "t"), i + 25 < rooms.size() ? "roomListPushRes" : "syncRoomListDone");
  }
  std::vector<std::string> names = room_names();
  ASSERT_EQ(names.size(), 200u);
  EXPECT_EQ(names.front(), "1/1/room 1");
  EXPECT_EQ(names.back(), "200/200/room 200");

  struct Case {
    const char* rooms;
    std::vector<std::string> table;
  } const cases[] = {
      {R"([{"id":5,"sId":1,"name":"hall"},{"id":6,"name":"no sId"},{"id":7,"sId":2,"name":"bed"}])",
       {"5/1/hall", "7/2/bed", "0/0/全屋"}},
      {R"([{"id":0,"sId":0,"name":"home"},{"id":5,"sId":1,"name":"hall"}])", {"0/0/home", "5/1/hall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rooms);
    ASSERT_EQ(send(std::string(R"({"t":"upRoomInfo","roomList":)") + c.rooms + "}"), 0);
    EXPECT_TRUE(eventually([&] { return room_names() == c.table; })) << testing::PrintToString(room_names());
  }
}

// A page the host pushes goes once at once and ten more times, a second
// apart, then it is dropped. An acknowledgement ends the repeats.
TEST_F(AppSync, UnacknowledgedPageIsSentElevenTimesThenDropped) {
  bind(0);
  for (const char* mac : {"a0b0c0d0e0b1", "a0b0c0d0e0b2", "a0b0c0d0e0b3"}) add_device(mac, DEV_TYPE_UDP);
  ASSERT_EQ(send(R"({"t":"syncPersistent","oper":1,"type":3})"), 0);
  int pages = pages_within(500);
  for (int second = 0; second < 12; ++second) {
    ticks(10);
    pages += pages_within(second < 10 ? 300 : 500);
  }
  EXPECT_EQ(pages, 11);
  EXPECT_EQ(miniApp_retry_active(), 0);

  ASSERT_EQ(send(R"({"t":"syncPersistent","oper":1,"type":3})"), 0);
  cjson_ptr page = await("devListPush");
  ASSERT_TRUE(page);
  EXPECT_EQ(num(page.get(), "sum"), 3);
  ASSERT_EQ(send(R"({"t":"devListPushRes","i":0,"num":3,"sum":3})"), 0);
  settle();
  int repeats = 0;
  for (int second = 0; second < 3; ++second) {
    ticks(10);
    repeats += pages_within(200);
  }
  EXPECT_EQ(repeats, 0);
}

// "syncPersistent" type 1 answers with the number of CAN devices of the
// linking list, and its pages follow one acknowledgement after the other.
TEST_F(AppSync, CanListIsPushedPageByPage) {
  for (int k = 0; k < 12; ++k) {
    char mac[16];
    snprintf(mac, sizeof mac, "c0c0c0c0c0%02d", k);
    ASSERT_GE(product_linkinglist_candev_add(mac, "10101"), 0);
  }
  ASSERT_GE(product_linkinglist_485dev_add("d0d0d0d0d001", "20101"), 0);
  bind(0);
  ASSERT_EQ(send(R"({"t":"syncPersistent","oper":1,"type":1})"), 0);
  cjson_ptr ack = await("syncPersistentAck");
  ASSERT_TRUE(ack);
  EXPECT_EQ(num(ack.get(), "sum"), 12);
  EXPECT_EQ(str(ack.get(), "mac"), kHomeMac);

  std::set<std::string> macs;
  long at = 0;
  while (at < 12) {
    cjson_ptr page = await("devListPush");
    ASSERT_TRUE(page) << "no page at " << at;
    ASSERT_EQ(num(page.get(), "i"), at);
    EXPECT_EQ(num(page.get(), "sum"), 12);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(page.get(), "devList");
    const int n = cJSON_GetArraySize(list);
    ASSERT_GT(n, 0);
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, list) macs.insert(str(d, "mac"));
    ASSERT_EQ(send(R"({"t":"devListPushRes","i":)" + std::to_string(at) + R"(,"num":)" + std::to_string(n) +
                   R"(,"sum":12})"),
              0);
    at += n;
  }
  EXPECT_EQ(macs.size(), 12u);
  EXPECT_EQ(macs.count("d0d0d0d0d001"), 0u);
  settle();
  ticks(20);
  EXPECT_EQ(pages_within(300), 0);
  {
    tavo_register_guard reg;
    EXPECT_EQ(product_get_host_list()->list_can_linking->synced_index, TAVO_SYNCED_ALL);
  }
  // "oper" 0 stops the push, without an answer.
  ASSERT_EQ(send(R"({"t":"syncPersistent","oper":0})"), 0);
  EXPECT_FALSE(next(300));
  tavo_register_guard reg;
  EXPECT_EQ(product_get_host_list()->t_syncPersistent, DEV_TYPE_MAX);
}

// The on-line report lists every device but the app by its state; a page
// asked for before the previous one is refused.
TEST_F(AppSync, OnlineReportListsDevicesByState) {
  bind(0);
  add_device("a0b0c0d0e0c1", DEV_TYPE_UDP, 1);
  add_device("a0b0c0d0e0c2", DEV_TYPE_UDP, 0);
  add_device("a0b0c0d0e0c3", DEV_TYPE_FASTCON, 1);
  ASSERT_EQ(send(R"({"t":"DevOnlineRes","i":0,"num":0})"), 0);
  cjson_ptr push = await("DevOnlinePush");
  ASSERT_TRUE(push);
  EXPECT_EQ(print(cJSON_GetObjectItem(push.get(), "online")), R"(["a0b0c0d0e0c1","a0b0c0d0e0c3"])");
  EXPECT_EQ(print(cJSON_GetObjectItem(push.get(), "offline")), R"(["a0b0c0d0e0c2"])");
  EXPECT_EQ(num(push.get(), "sum"), 3);
  EXPECT_EQ(num(push.get(), "i"), 0);
  // The app has every device: its acknowledgement of the page ends the
  // report, no further page follows.
  ASSERT_EQ(send(R"({"t":"DevOnlineRes","i":0,"num":3})"), 0);
  EXPECT_FALSE(await("DevOnlinePush", 400));
  ASSERT_EQ(send(R"({"t":"DevOnlineDone","sum":4})"), 0);
  settle();
  ticks(10);
  EXPECT_FALSE(await("DevOnlinePush", 300));
}

namespace {
std::atomic<bool> g_events_drained{false};
// Stands in for the event loop's handler while texts are hammered at the app:
// nothing goes out, and the marker event says the queue is empty.
int drop_events(uint32_t event, void*) {
  if (event == TAVO_EVENT_FLASH_ERASE) g_events_drained = true;
  return 0;
}
}  // namespace

// The request thread comes to the resend channel holding the register's lock;
// the event hub asks for pushes from its own thread, without it; the timer's
// tick repeats the text. All at once, they must all get through: first many
// rounds before the app is known (nothing leaves, the locks are taken just the
// same), then a few with the app, whose texts are really sent.
TEST_F(AppSync, PushesFromTheBusAndTheRequestThreadDoNotDeadlock) {
  for (const char* mac : {"a0b0c0d0e0f1", "a0b0c0d0e0f2", "a0b0c0d0e0f3"}) add_device(mac, DEV_TYPE_UDP);
  tavo_event_loop_cb_t saved = tavo_event_loop_set(drop_events);
  cjson_ptr ask = tavo_json_parse(R"({"oper":1,"type":3})");
  cjson_ptr first = tavo_json_parse(R"({"t":"DevOnlineRes","i":0,"num":0})");
  auto race = [&](int rounds) {
    std::atomic<int> finished{0};
    std::thread hub([&] {
      for (int i = 0; i < rounds; ++i) tavo_syncPersistent_handle(ask.get(), nullptr);
      ++finished;
    });
    // The app's on-line report, handled as the request thread handles it.
    std::thread request([&] {
      request_data_t req{};
      for (int i = 0; i < rounds; ++i) {
        tavo_register_guard reg;
        request_handle_devOnlineRes(first.get(), &req, product_get_subdev_form_host("miniApp"));
      }
      ++finished;
    });
    std::thread tick([&] {
      for (int i = 0; i < rounds; ++i) ticks(10);
      ++finished;
    });
    if (!eventually([&] { return finished == 3; }, 60s)) {
      // Deadlocked threads can be neither joined nor left behind.
      ADD_FAILURE() << "the resend channel deadlocked";
      fflush(nullptr);
      std::_Exit(1);
    }
    hub.join();
    request.join();
    tick.join();
  };
  race(10000);
  add_device("miniApp", DEV_TYPE_MINIPRO);
  race(20);
  g_events_drained = false;
  ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_FLASH_ERASE, nullptr), 0);
  EXPECT_TRUE(eventually([] { return g_events_drained.load(); }, 30s));
  tavo_event_loop_set(saved);
  tavo_register_guard reg;
  EXPECT_EQ(product_get_host_list()->t_syncPersistent, DEV_TYPE_UDP);
}

// Up/down orders: every item with a device is answered once through the
// resend channel, registered or not; the same request id twice is refused.
TEST_F(AppSync, UpdownOrdersAreAnsweredAndARepeatedRequestIsRefused) {
  bind(0);
  add_device("a0b0c0d0e0d1", DEV_TYPE_UDP);
  const std::string body =
      R"({"t":"updownFlag","requestId":"ud-1","config":[{"sub":"a0b0c0d0e0d1","reqId":"x1","up":1},)"
      R"({"sub":"a0b0c0d0e0d9","reqId":"x2","up":0},{"reqId":"x3"}]})";
  ASSERT_EQ(send(body), 0);
  cjson_ptr res = await("updownFlagRes");
  ASSERT_TRUE(res);
  EXPECT_EQ(print(cJSON_GetObjectItem(res.get(), "r")),
            R"([{"mac":"a0b0c0d0e0d1","r":200,"reqId":"x1"},{"mac":"a0b0c0d0e0d9","r":200,"reqId":"x2"}])");
  ASSERT_EQ(send(body), 0);
  EXPECT_FALSE(await("updownFlagRes", 400));
}

// The RS-485 configuration is stored whole for the RS-485 service and
// acknowledged through the resend channel.
TEST_F(AppSync, Rs485ConfigurationIsStoredAndAcknowledged) {
  bind(0);
  const std::string cfg = R"({"port":"/dev/ttyS5","baud":9600,"lines":[{"addr":1,"name":"\u5ba2\u5385"}]})";
  ASSERT_EQ(send(R"({"t":"485Configure","configure":)" + cfg + "}"), 0);
  cjson_ptr ack = await("485ConfigureAck");
  ASSERT_TRUE(ack);
  EXPECT_EQ(num(ack.get(), "r"), 200);
  cjson_ptr want = tavo_json_parse(cfg.c_str());
  EXPECT_EQ(tavo_test::read_all(tavo_path("/data/domuso/data/485Com.config")), tavo_json_print(want.get()));
}

// ---- the scene orders, through the board's Unix-domain broker -------------------------

namespace {
std::mutex g_scene_mutex;
std::condition_variable g_scene_cv;
std::vector<std::string> g_scene_events;

void on_scene_event(const char* text, int) {
  std::lock_guard<std::mutex> lk(g_scene_mutex);
  g_scene_events.emplace_back(text);
  g_scene_cv.notify_all();
}

// The next event a subscriber got, as (topic, plaintext); empty on time-out.
std::pair<std::string, std::string> scene_event(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(g_scene_mutex);
  if (!g_scene_cv.wait_for(lk, timeout, [] { return !g_scene_events.empty(); })) return {};
  cjson_ptr ev = tavo_json_parse(g_scene_events.front().c_str());
  g_scene_events.erase(g_scene_events.begin());
  const cJSON* data = cJSON_GetObjectItem(ev.get(), "data");
  const cJSON* payload = cJSON_GetObjectItem(data, "payload");
  return {str(data, "topic"), print(cJSON_GetObjectItem(payload, "plaintext"))};
}
}  // namespace

TEST_F(AppSync, SceneOrdersOfTheAppReachTheEventBroker) {
  tavo_broker_process broker(TAVO_BROKER_BIN, board().path());
  ASSERT_TRUE(broker.start());
  event_exit_flag_t stop{0};
  auto sub = std::async(std::launch::async, [&] { return event_subscribe("test", "scene/#", on_scene_event, &stop); });
  ASSERT_TRUE(eventually([] {
    int len = 0;
    char* text = event_select("test", "scene/#", &len);
    std::string answer = text != nullptr ? std::string(text, static_cast<std::size_t>(len)) : "";
    free(text);
    return answer.find(R"("subscribers":1)") != std::string::npos;
  }, 5000ms));

  bind(0);
  add_device("a0b0c0d0e0e1", DEV_TYPE_UDP);
  struct Case {
    const char* body;
    const char* topic;
    const char* plaintext;
  } const cases[] = {
      {R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"r-1","scene":{"name":"night","acts":[1,2]}})",
       "scene/create/scene", R"({"reqId":"r-1","data":{"name":"night","acts":[1,2]}})"},
      {R"({"t":"sceneSinglepush","oper":1,"type":0,"requestId":"r-2","scene":{},"sceneid":7})",
       "scene/delete/interactive", R"({"reqId":"r-2","sceneId":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_EQ(send(c.body), 0);
    cjson_ptr res = await("sceneSinglepushRes");
    ASSERT_TRUE(res);
    EXPECT_EQ(num(res.get(), "res"), 200);
    auto [topic, plaintext] = scene_event(3000ms);
    EXPECT_EQ(topic, c.topic);
    EXPECT_EQ(plaintext, c.plaintext);
  }

  // The same order from a device: no answer, nothing on the broker.
  EXPECT_FALSE(device_answered("a0b0c0d0e0e1", cases[0].body));
  EXPECT_EQ(scene_event(500ms).first, "");

  stop = 1;
  EXPECT_EQ(sub.get(), 0);
  event_brocker_reset();
}

// ---- a whole session against the daemon -----------------------------------------------

class AppSyncDaemon : public BoardFixture {
 protected:
  void TearDown() override {
    stop_daemon();
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
};

// The scripted app binds announcing 25 devices, pushes them (one of them
// virtual) and three rooms, lets the host push its UDP devices back and
// acknowledges each page; then it sends an up/down order. The virtual device
// and the order appear on the board's local bus.
TEST_F(AppSyncDaemon, ScriptedSessionRunsEndToEnd) {
  const std::string home_mac = "0a0b0c0d0e0f5503";
  const std::string home_key = "DaemonHomeKey123";
  std::ofstream(board("/data/domuso/data/tavo_params.json"))
      << R"({"homeMac":")" << home_mac << R"(","homeKey":")" << home_key << R"("})";
  std::ofstream(board("/data/domuso/data/mid_config.json")) << R"({")" << kUdpMid << R"(":{"type_value":3}})";
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("[LOCAL]:MQTT's local pub connection was successful", 30s));
  setenv("TAVO_ROOT", root().c_str(), 1);
  tavo_board_init();
  tavo_bus::Login login;
  std::string err;
  ASSERT_TRUE(tavo_bus::login_load(&login, &err)) << err;
  tavo_bus::Client bus(login, "app_sync_watch");
  ASSERT_TRUE(bus.connect());
  ASSERT_TRUE(bus.subscribe({"devinfo/#", "/jsonRequest/#", "scene/bind/#", "switchBindRes"}));

  tavo_app::SyncScript script;
  script.devices = tavo_app::sync_devices_make(25, kUdpMid, 3);
  const std::string virtual_mac = "a0b0c0d0e0f7";
  script.devices[7] = R"({"mac":")" + virtual_mac +
                      R"(","name":"virtual","roomId":1,"mid":"70205_02","hid":"","key":"VirtualKey012345","ver":"1","vender":"v"})";
  script.rooms = tavo_app::sync_rooms_make(3);
  script.push_type = DEV_TYPE_UDP;
  script.wait_ms = 3000;
  auto app = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.30", 0);
  ASSERT_TRUE(app);
  tavo_app::SyncResult r = tavo_app::run_sync_session(*app, script, nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.app_key, home_key);
  EXPECT_EQ(r.page_answers, (std::vector<std::string>{"devListPushRes", "devListPushRes", "syncDone"}));
  EXPECT_EQ(r.sync_done_sum, 25);
  EXPECT_EQ(r.home_mac, home_mac);
  EXPECT_EQ(r.room_answers, std::vector<std::string>{"syncRoomListDone"});
  EXPECT_EQ(r.push_sum, 24);
  std::set<std::string> pushed;
  for (const std::string& d : r.pushed) pushed.insert(str(tavo_json_parse(d.c_str()).get(), "mac"));
  EXPECT_EQ(pushed.size(), 24u);
  EXPECT_EQ(pushed.count(virtual_mac), 0u);

  Envelope env;
  env.key_type = 0;
  env.key = r.app_key;
  const std::string item = R"({"sub":"a0b0c0d00001","reqId":"u1","up":1})";
  ASSERT_EQ(app->send(R"({"t":"updownFlag","requestId":"ud-9","config":[)" + item + "]}", env), 0);
  bool answered = false;
  for (int k = 0; k < 20 && !answered; ++k) {
    auto reply = app->receive(200, r.app_key);
    answered = reply && reply->opened && reply->body.find("updownFlagRes") != std::string::npos;
  }
  EXPECT_TRUE(answered);

  // Switch bindings answered at once: each item goes to its scene topic, the
  // answers of all of them to the app's back end.
  const std::string bind_item = R"({"type":"bind","reqId":"b1","subMac":"a0b0c0d00002","key":1,"sceneId":3})";
  ASSERT_EQ(app->send(R"({"t":"switchBindPush","type":1,"requestId":"sb-1","isWaitReq":0,"config":[)" + bind_item + "]}",
                      env),
            0);

  bool virtual_seen = false;
  std::string order, binding, bind_answer;
  auto end = std::chrono::steady_clock::now() + 5s;
  while ((!virtual_seen || order.empty() || binding.empty() || bind_answer.empty()) &&
         std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    if (!bus.next(&m, 100)) continue;
    if (m.topic == "devinfo/" + home_mac + "/" + virtual_mac) virtual_seen = true;
    const std::string opened = tavo_bus::open_envelope(m.payload, login).payload;
    if (m.topic == "/jsonRequest/" + home_mac + "/a0b0c0d00001") order = opened;
    if (m.topic == "scene/bind/a0b0c0d00002") binding = opened;
    if (m.topic == "switchBindRes") {
      cjson_ptr p = tavo_json_parse(opened.c_str());
      bind_answer = print(cJSON_GetObjectItem(cJSON_GetObjectItem(p.get(), "plaintext"), "bindRes"));
    }
  }
  EXPECT_TRUE(virtual_seen);
  EXPECT_EQ(order, item);
  EXPECT_EQ(binding, bind_item);
  EXPECT_EQ(bind_answer, R"([{"reqId":"b1","r":200}])");
}
