// The hub's device event handlers against the board's real broker: handlers
// are called in-process with the payloads the hub would hand them, and what
// they publish is watched from outside with the bus tool, which opens the
// envelopes with the key their `i` names. The pairing window is also driven
// through the bus, with the hub itself opening and dispatching the events.
// Timers are ticked by hand: the 30-minute pairing time-out takes no time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_cloud_event.h"
#include "tavo_devlist.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_test_devices.h"
#include "tavo_request.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* const kHomeMac = "02f0e1d2c3b40033";
const char* const kHostMac = "02a0b1c2d3e40077";
const char* const kRandomKey = "HubRandomKey0001";
const char* const kHomeKey = "HubHomeKey000001";

struct SharedBoard : BoardFixture {
  void TestBody() override {}
};
SharedBoard* g_board = nullptr;
tavo_bus::Login g_login;

// What the register told its observers.
std::mutex g_changes_mutex;
std::vector<std::string> g_changes;
void observer(tavo_register_change_t change, const tavo_subdev_list_t* entry, const char* reason) {
  if (change != TAVO_REGISTER_ONLINE && change != TAVO_REGISTER_OFFLINE) return;
  std::lock_guard<std::mutex> lk(g_changes_mutex);
  g_changes.push_back(std::string(entry->mac) + (change == TAVO_REGISTER_ONLINE ? " on " : " off ") + reason);
}
std::vector<std::string> changes_take() {
  std::lock_guard<std::mutex> lk(g_changes_mutex);
  return std::exchange(g_changes, {});
}

tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, const char* mid = "70205",
                               const char* key = "DevKey0123456789", uint8_t online = 1) {
  return tavo_test::add_test_device(
      {.mac = mac, .type = type, .key = key, .mid = mid, .online = online, .f_register = SERVER_REGISTERED});
}

void ticks(long n) {
  for (long i = 0; i < n; ++i) tavo_timer_tick();
}

cjson_ptr parse(const std::string& text) { return tavo_json_parse(text.c_str()); }

// Waits until the named timer runs (armed from the event-loop thread).
bool wait_armed(const char* name) {
  for (int k = 0; k < 200; ++k) {
    int id = tavo_timer_find(name);
    if (id >= 0 && tavo_timer_get_state(id) == TIMER_START) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The plaintext of the next message on `topic`, its envelope opened with the
// key its `i` names; "" on time-out.
std::string next_body(tavo_bus::Client& c, const std::string& topic, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    if (!c.next(&m, 100) || m.topic != topic) continue;
    tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, g_login);
    if (!o.ok) return "unopened";
    cjson_ptr payload = parse(o.payload);
    const cJSON* plain = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
    return tavo_json_print(plain != nullptr ? plain : payload.get());
  }
  return "";
}

// The plaintexts of the next `n` messages on `topic`, sorted: the bus's
// publisher connections run side by side, so two events published one after
// the other may arrive in either order.
std::vector<std::string> next_bodies(tavo_bus::Client& c, const std::string& topic, size_t n) {
  std::vector<std::string> got;
  for (size_t k = 0; k < n; ++k) got.push_back(next_body(c, topic));
  std::sort(got.begin(), got.end());
  return got;
}

// The next request a handler queued; internal sends that other work of this
// process queued (a device command going out) are passed over.
bool next_request(request_type_t* got) {
  for (;;) {
    *got = request_type_t{};
    if (tavo_request_queue_recv(got) != 0) return false;
    if (got->data_type == DATA_TYPE_NEED_PARSE) return true;
    free(got->data);
  }
}

std::unique_ptr<tavo_bus::Client> watch(const std::vector<std::string>& filters) {
  static int n = 0;
  auto c = std::make_unique<tavo_bus::Client>(g_login, "hubh_watch_" + std::to_string(++n));
  EXPECT_TRUE(c->connect());
  EXPECT_TRUE(c->subscribe(filters));
  return c;
}

}  // namespace

class HubHandlers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The "reset" key waits 2 x 7 s and reboots: on this board that passes
    // at once and the reboot is the board tool's.
    setenv("TAVO_SLEEP_SCALE", "0.01", 1);
    g_board = new SharedBoard;
    g_board->SetUp();
    const std::string root = g_board->root();
    const std::string q = tavo_shell_quote(root);
    // The broker account and the keys start-up would have made.
    ASSERT_EQ(tavo_system("mosquitto_passwd -c -b " + q + "/data/domuso/configs/mqtt_passwd hubuser hubpass"), 0);
    std::ofstream(root + "/data/domuso/data/tavo_params.json")
        << "{\"randomkey\":\"" << kRandomKey << "\",\"mqttUser\":\"hubuser\",\"mqttPsw\":\"hubpass\",\"homeKey\":\""
        << kHomeKey << "\"}";
    std::ofstream(root + "/data/domuso/data/MACFile.config") << kHostMac;
    ASSERT_EQ(g_board->board_tool("systemctl restart mosquitto"), 0);
    std::ofstream(root + "/data/domuso/data/mid_config.json")
        << R"({"60001":{"type_value":1},"48501":{"type_value":2},"70205":{"type_value":3}})";
    std::string lib = root + "/data/domuso/data/lib";
    ASSERT_EQ(tavo_system("mkdir -p " + tavo_shell_quote(lib) + " && cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) +
                          "/*.so " + tavo_shell_quote(lib)),
              0);
    setenv("TAVO_ROOT", root.c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&g_login, &err)) << err;
    tavo_text_copy(tavo_dev_info.host_mac_str, kHostMac);
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    tavo_text_copy(tavo_dev_info.random_key, kRandomKey);
    tavo_text_copy(tavo_dev_info.home_key, kHomeKey);
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    ASSERT_EQ(tavo_mid_config_init(), 0);
    ASSERT_EQ(tavo_request_queue_open(), 0);
    ASSERT_EQ(local_mqtt_service(), 0);
    tavo_uds_pub_init();
    tavo_cloud_event_init();
    tavo_uds_handle_init();
    product_register_observer_add(observer);
  }
  static void TearDownTestSuite() {
    product_register_observer_remove(observer);
    g_board->TearDown();
    delete g_board;
    // The process's board root goes back with the board: a later suite in
    // this process must not run its tools on a removed root.
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
  void SetUp() override {
    product_host_list_reset();
    product_host_linkinglist_init();
    bincmd_retry_reset();
    tavo_request_queue_reset();
    ASSERT_EQ(tavo_request_queue_open(), 0);
    matching_timeout_timer_delete();
    product_set_match_status(0);
    product_set_activation(0, 0);
    changes_take();
  }
};

// Pairing success counts only while the host is being enrolled (activation
// 2) with its window open; it then closes the window and stops the time-out.
TEST_F(HubHandlers, FastconPairSuccessClosesTheWindowOnlyWhileEnrolling) {
  struct Case {
    int activation, match;
    const char* p;
    int match_after, activation_after;
  } cases[] = {
      {2, 3, "success", 1, 1},  // the one that pairs
      {2, 2, "success", 1, 1},
      {1, 3, "success", 3, 1},  // not enrolling: nothing changes
      {0, 2, "success", 2, 0},
      {2, 0, "success", 0, 2},  // window closed
      {2, 3, "fail", 3, 2},
  };
  auto host = watch({"/host"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.activation) + "/" + std::to_string(c.match) + "/" + c.p);
    product_set_activation(c.activation, 0);
    product_set_match_status(c.match);
    ASSERT_EQ(matching_timeout_timer_create(), 0);
    cjson_ptr body = parse(std::string(R"({"opt":["pair"],"p":[")") + c.p + "\"]}");
    EXPECT_EQ(env_type_5_handle(body.get(), "", "/fastcon/pair"), 0);
    EXPECT_EQ(product_get_match_status(), c.match_after);
    EXPECT_EQ(product_get_activation(), c.activation_after);
    const bool paired = c.match_after == 1 && c.match != 1;
    EXPECT_EQ(tavo_timer_find("matching_timeout") < 0, paired);
    if (paired) {
      EXPECT_EQ(next_body(*host, "/host"), R"({"cols":["matching"],"dat":["success"]})");
    }
    matching_timeout_timer_delete();
  }
  tavo_bus::Message extra;
  EXPECT_FALSE(host->next(&extra, 300)) << extra.topic;
  cjson_ptr uneven = parse(R"({"opt":["pair","pair"],"p":["success"]})");
  EXPECT_EQ(env_type_5_handle(uneven.get(), "", "/fastcon/pair"), -1);
}

// The time-out closes the window to what the host was before it opened, a
// window suspended by a backup included; a host whose window is not open
// keeps its state.
TEST_F(HubHandlers, PairingTimeOutAndSuspensionMoveTheMatchStatus) {
  struct Case {
    int before, after;
    const char* sync;
  } timeouts[] = {{3, 0, "unmatch"}, {2, 1, "matched"}, {4, 0, "unmatch"}, {5, 1, "matched"}, {1, 1, "matched"},
                  {0, 0, "unmatch"}};
  auto host = watch({"/host", "/key"});
  for (const Case& c : timeouts) {
    SCOPED_TRACE(c.before);
    product_set_match_status(c.before);
    product_set_activation(2, 0);
    EXPECT_EQ(matching_timeout_handler(), 0);
    EXPECT_EQ(product_get_match_status(), c.after);
    EXPECT_EQ(product_get_activation(), 0);  // an enrolment under way ends with the window
    EXPECT_EQ(next_bodies(*host, "/host", 2),
              (std::vector<std::string>{R"({"cols":["matching"],"dat":["fail"]})",
                                        std::string(R"({"cols":["matching"],"dat":[")") + c.sync + "\"]}"}));
  }
  struct Suspend {
    int before, enter, after_enter, after_leave;
    bool fail_published, matching_published;
  } suspends[] = {{3, 1, 4, 0, true, true}, {2, 1, 5, 1, true, true}, {1, 1, 1, 1, false, false},
                  {0, 1, 0, 0, false, false}};
  for (const Suspend& s : suspends) {
    SCOPED_TRACE(s.before);
    product_set_match_status(s.before);
    match_change_by_backup_restore(1);
    EXPECT_EQ(product_get_match_status(), s.after_enter);
    if (s.fail_published) {
      EXPECT_EQ(next_body(*host, "/host"), R"({"cols":["matching"],"dat":["fail"]})");
    }
    match_change_by_backup_restore(0);
    EXPECT_EQ(product_get_match_status(), s.after_leave);
    if (s.matching_published) {
      EXPECT_EQ(next_body(*host, "/key"), R"({"cols":["key"],"dat":["matching"]})");
    }
  }
  tavo_bus::Message extra;
  EXPECT_FALSE(host->next(&extra, 300)) << extra.topic;
}

TEST_F(HubHandlers, RoomListKeepsTheFirst200AndAMalformedListKeepsTheTable) {
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "t", "roomList");
  cJSON* list = cJSON_AddArrayToObject(body.get(), "roomList");
  cJSON* bad = cJSON_CreateObject();  // no sId: skipped
  cJSON_AddNumberToObject(bad, "id", 999);
  cJSON_AddStringToObject(bad, "name", "broken");
  cJSON_AddItemToArray(list, bad);
  for (int k = 0; k < 250; ++k) {
    cJSON* room = cJSON_CreateObject();
    cJSON_AddNumberToObject(room, "id", 1000 + k);
    cJSON_AddNumberToObject(room, "sId", k + 1);
    cJSON_AddStringToObject(room, "name", k == 0 ? std::string(300, 'n').c_str() : ("room" + std::to_string(k)).c_str());
    cJSON_AddItemToArray(list, room);
  }
  ASSERT_EQ(env_type_0_handle(body.get(), "", "roomInfoHttp/02f0e1d2c3b40033"), 0);
  const dev_roomlist_t* rooms = product_get_host_list()->roomlist;
  EXPECT_EQ(rooms[0].id, 1000u);
  EXPECT_EQ(strlen(rooms[0].name), 127u);
  EXPECT_EQ(rooms[199].id, 1199u);
  EXPECT_STREQ(rooms[199].name, "room199");
  EXPECT_EQ(rooms[199].sId, 200u);

  struct Case {
    const char* body;
  } refused[] = {{R"({"roomList":[]})"}, {R"({"t":"rooms","roomList":[]})"}, {R"({"t":"roomList","roomList":{}})"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    cjson_ptr b = parse(c.body);
    EXPECT_EQ(env_type_0_handle(b.get(), "", "roomInfoHttp/x"), -1);
    EXPECT_EQ(product_get_host_list()->roomlist[0].id, 1000u);
  }
  cjson_ptr shorter = parse(R"({"t":"roomList","roomList":[{"id":7,"sId":3,"name":"hall"}]})");
  ASSERT_EQ(env_type_0_handle(shorter.get(), "", "roomInfoHttp/x"), 0);
  EXPECT_STREQ(rooms[0].name, "hall");
  EXPECT_EQ(rooms[1].name[0], '\0');  // the old rooms behind it are gone
  EXPECT_EQ(env_type_0_handle(nullptr, "", "roomInfoHttp/x"), -1);
}

// Gives a UDP device of the sample converter's model the status frame it
// builds commands on.
void converter_ready(tavo_subdev_list_t* dev) {
  if (dev->binParam != nullptr) return;
  const char frame[] = R"({"base64Param":"AAAA","originLength":4})";
  dev->binParam = strdup(frame);
  dev->binParam_size = sizeof frame;
}

// The converter input of the first command the retry list sends the device:
// the sample converter echoes it as the Base64 "requestParam".
std::string first_sent(tavo_subdev_list_t* dev) {
  bincmd_retry_pass();
  cjson_ptr sent = parse(dev->binCmd != nullptr ? dev->binCmd : "");
  const char* b64 = tavo_json_str(sent.get(), "requestParam");
  if (b64 == nullptr) return "";
  std::string plain(strlen(b64), '\0');
  plain.resize(static_cast<size_t>(Base64Decode(b64, plain.data(), static_cast<int>(strlen(b64)))));
  return plain;
}

// A UDP device moving rooms takes its room's two default scenes along: the
// old ones deleted, the new ones written (queued as converter commands).
TEST_F(HubHandlers, UdpRoomChangeMovesTheDefaultScenes) {
  struct Case {
    unsigned from, to;
    int queued;
    long first_scene, first_oper;  // the first command sent
    const char* first_cmd;  // what its scene runs on the device; null: none
  } cases[] = {{3, 0, 2, 3 * 65536 + 1, 2, nullptr},
               {0, 3, 2, 3 * 65536 + 1, 1, R"({"t":"cmd","opt":["Pow"],"p":[1]})"},
               {3, 5, 4, 3 * 65536 + 1, 2, nullptr},
               {3, 3, 0, 0, 0, nullptr}};
  const char* mac = "a0b0c0d0e0f1";
  auto devinfo = watch({"devInfoHttp/#"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    bincmd_retry_reset();
    tavo_subdev_list_t* dev = add_device(mac, DEV_TYPE_UDP, "00000");
    ASSERT_NE(dev, nullptr);
    dev->roomId = c.from;
    converter_ready(dev);
    cjson_ptr set = parse(std::string(R"({"subMac":")") + mac + R"(","roomid":)" + std::to_string(c.to) + "}");
    EXPECT_EQ(env_device_room_set_handle(set.get(), "room/set/x"), 0);
    EXPECT_EQ(dev->roomId, c.to);
    EXPECT_EQ(bincmd_retry_count(mac), c.queued);
    if (c.queued > 0) {
      const std::string plain = first_sent(dev);
      cjson_ptr cmd = parse(plain);
      ASSERT_TRUE(cmd);
      EXPECT_EQ(cJSON_GetObjectItem(cmd.get(), "sceneId")->valuedouble, c.first_scene) << plain;
      EXPECT_EQ(cJSON_GetObjectItem(cmd.get(), "operType")->valuedouble, c.first_oper) << plain;
      const cJSON* runs = cJSON_GetObjectItem(cmd.get(), "cmd");
      EXPECT_EQ(runs != nullptr ? tavo_json_print(runs) : "none", c.first_cmd != nullptr ? c.first_cmd : "none") << plain;
    }
    tavo_bus::Message m;
    EXPECT_TRUE(devinfo->next(&m, 5000));
    EXPECT_EQ(m.topic, std::string("devInfoHttp/") + kHomeMac + "/" + mac);
    devinfo->drain();
  }
  cjson_ptr unknown = parse(R"({"subMac":"ffffffffffff","roomid":1})");
  EXPECT_EQ(env_device_room_set_handle(unknown.get(), "room/set/x"), -1);
  cjson_ptr missing = parse(R"({"subMac":"a0b0c0d0e0f1"})");
  EXPECT_EQ(env_device_room_set_handle(missing.get(), "room/set/x"), -1);
}

TEST_F(HubHandlers, NoticeRemovingThisHostPublishesTheHostReset) {
  ASSERT_NE(add_device(kHostMac, DEV_TYPE_HOST, "70503"), nullptr);
  ASSERT_NE(add_device("a0b0c0d0e0f2", DEV_TYPE_UDP), nullptr);
  changes_take();
  auto key = watch({"/key"});
  cjson_ptr other = parse(R"({"type":0,"action":1,"detail":{"mac":"a0b0c0d0e0f2"}})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", other.get()), 0);
  // A UDP device is released, not removed.
  tavo_subdev_list_t* udp = product_get_subdev_form_host("a0b0c0d0e0f2");
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->f_register, SERVER_RELEASE);
  EXPECT_EQ(udp->macId, -1);
  EXPECT_EQ(changes_take(), std::vector<std::string>{"a0b0c0d0e0f2 off released"});

  cjson_ptr self = parse(std::string(R"({"type":0,"action":1,"detail":{"mac":")") + kHostMac + "\"}}");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", self.get()), 0);
  EXPECT_EQ(product_get_subdev_form_host(kHostMac), nullptr);
  EXPECT_EQ(next_body(*key, "/key"), R"({"cols":["key"],"dat":["reset"]})");

  cjson_ptr stranger = parse(R"({"type":0,"action":1,"detail":{"mac":"0123456789ab"}})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", stranger.get()), 0);
  cjson_ptr no_mac = parse(R"({"type":0,"action":1,"detail":{"mac":5}})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", no_mac.get()), -1);
  cjson_ptr no_detail = parse(R"({"type":0,"action":1})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", no_detail.get()), -1);
  tavo_bus::Message extra;
  EXPECT_FALSE(key->next(&extra, 300)) << extra.topic;
}

TEST_F(HubHandlers, NoticeRoomChangeGoesThroughTheRoomTable) {
  tavo_subdev_list_t* dev = add_device("a0b0c0d0e0f3", DEV_TYPE_UDP, "00000");
  ASSERT_NE(dev, nullptr);
  dev->roomId = 0;
  cjson_ptr rooms = parse(R"({"t":"roomList","roomList":[{"id":5001,"sId":4,"name":"kitchen"}]})");
  ASSERT_EQ(env_type_0_handle(rooms.get(), "", "roomInfoHttp/x"), 0);
  cjson_ptr known = parse(R"({"type":0,"action":0,"detail":{"detail":{"mac":"a0b0c0d0e0f3","roomId":5001}}})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", known.get()), 0);
  EXPECT_EQ(dev->roomId, 4u);
  // A room the host has not heard of yet keeps its id, as device
  // information does.
  cjson_ptr unknown = parse(R"({"type":0,"action":0,"detail":{"detail":{"mac":"a0b0c0d0e0f3","roomId":6000}}})");
  EXPECT_EQ(evnt_handler_cb_notive("/notice", unknown.get()), 0);
  EXPECT_EQ(dev->roomId, 6000u);
}

// A lighting device is registered under 14 characters and may be named by
// its first 12: either removal path deletes it, not only finds it.
TEST_F(HubHandlers, LightingDeviceNamedByItsPrefixIsRemoved) {
  const char* full = "f0f1f2f3f4f5a1";
  const std::string prefix = std::string(full, 12);
  struct Case {
    const char* what;
    std::function<int()> remove;
  } cases[] = {
      {"delDevInfoHttp",
       [&] {
         cjson_ptr body = parse(R"("")");
         return env_type_7_handle(body.get(), prefix.c_str(), ("delDevInfoHttp/" + std::string(kHomeMac) + "/" + prefix).c_str());
       }},
      {"/notice",
       [&] {
         cjson_ptr p = parse(R"({"type":0,"action":1,"detail":{"mac":")" + prefix + "\"}}");
         return evnt_handler_cb_notive("/notice", p.get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(add_device(full, DEV_TYPE_FASTCON, "80001"), nullptr);
    ASSERT_NE(product_get_subdev_form_host(prefix.c_str()), nullptr);
    EXPECT_EQ(c.remove(), 0);
    EXPECT_EQ(product_get_subdev_form_host(full), nullptr);
  }
}

TEST_F(HubHandlers, OnlineListsFlipTheRegisterForTheBus) {
  ASSERT_NE(add_device("a0b0c0d0e0a1", DEV_TYPE_UDP, "70205", "DevKey0123456789", 1), nullptr);
  ASSERT_NE(add_device("a0b0c0d0e0a2", DEV_TYPE_UDP, "70205", "DevKey0123456789", 0), nullptr);
  changes_take();
  cjson_ptr body = parse(R"({"offlineSub":["a0b0c0d0e0a1","0000000000aa"],"onlineSub":["a0b0c0d0e0a2","0000000000bb"]})");
  EXPECT_EQ(env_type_4_handle(body.get(), "", "/online"), 0);
  EXPECT_EQ(changes_take(), (std::vector<std::string>{"a0b0c0d0e0a1 off bus_report", "a0b0c0d0e0a2 on bus_report"}));
  EXPECT_EQ(product_get_subdev_form_host("a0b0c0d0e0a1")->online, 0);
  EXPECT_EQ(product_get_subdev_form_host("a0b0c0d0e0a2")->online, 1);
  // The same lists again change nothing.
  EXPECT_EQ(env_type_4_handle(body.get(), "", "/online"), 0);
  EXPECT_TRUE(changes_take().empty());
  cjson_ptr half = parse(R"({"onlineSub":[]})");
  EXPECT_EQ(env_type_4_handle(half.get(), "", "/online"), -1);
}

TEST_F(HubHandlers, HeartbeatIsAnsweredUnderTheDeviceKey) {
  struct Case {
    const char* mac;
    dev_type_t type;
    const char* key;
  } cases[] = {{"a0b0c0d0e0b1", DEV_TYPE_UDP, "HbDevKey01234567"}, {"a0b0c0d0e0b2", DEV_TYPE_CENTCTRL, "HbCentKey0123456"}};
  auto hbok = watch({"/hbok/#"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    const char* mac = c.mac;
    ASSERT_NE(add_device(mac, c.type, "70205", c.key, 0), nullptr);
    changes_take();
    const time_t before = time(nullptr);
    cjson_ptr payload = parse(std::string(R"({"cid":")") + mac + R"(","RSSI":-42})");
    EXPECT_EQ(event_hb_handle(payload.get()), 0);
    tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    EXPECT_EQ(dev->RSSI, -42);
    EXPECT_EQ(dev->online, 1);
    EXPECT_GE(dev->last_seen, before);
    EXPECT_EQ(changes_take(), std::vector<std::string>{std::string(mac) + " on heartbeat"});

    tavo_bus::Message m;
    ASSERT_TRUE(hbok->next(&m, 5000));
    EXPECT_EQ(m.topic, std::string("/hbok/") + kHomeMac + "/" + mac);
    cjson_ptr env = parse(m.payload);
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 2);
    EXPECT_STREQ(tavo_json_str(env.get(), "cid"), kHostMac);
    EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), mac);
    std::string pack = tavo_json_str(env.get(), "pack");
    int size = 0;
    ASSERT_EQ(tavo_aes_decrypt(c.key, pack.data(), &size), 0);
    cjson_ptr plain = parse(pack.c_str());
    EXPECT_EQ(tavo_json_print(plain.get()), R"({"t":"hbok"})");
  }

  cjson_ptr stranger = parse(R"({"cid":"0000000000cc"})");
  EXPECT_EQ(event_hb_handle(stranger.get()), -1);
  cjson_ptr no_cid = parse(R"({"RSSI":-1})");
  EXPECT_EQ(event_hb_handle(no_cid.get()), -1);
}

TEST_F(HubHandlers, PersistedEventsAreReadBackOnce) {
  tavo_subdev_list_t* parent = add_device("a0b0c0d0e0c1", DEV_TYPE_CENTCTRL);
  ASSERT_NE(parent, nullptr);
  tavo_subdev_list_t child{};
  tavo_text_copy(child.mac, static_cast<const char*>("c1c1c1c1c1c1"));
  tavo_text_copy(child.mid, static_cast<const char*>("80001"));
  tavo_subdev_list_t* stored = product_add_subsubdev_to_host(parent, &child);
  ASSERT_NE(stored, nullptr);
  tavo_text_copy(child.mac, static_cast<const char*>("c2c2c2c2c2c2"));
  tavo_subdev_list_t* second = product_add_subsubdev_to_host(parent, &child);
  ASSERT_NE(second, nullptr);
  cjson_ptr events = parse(R"(["{\"e\":1}","{\"e\":2}"])");
  EXPECT_EQ(env_store4massage_handle(events.get(), "a0b0c0d0e0c1", "c1c1c1c1c1c1"), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(stored->event_list), 2);
  // The host's own retained copy coming back is not queued twice...
  EXPECT_EQ(env_store4massage_handle(events.get(), "a0b0c0d0e0c1", "c1c1c1c1c1c1"), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(stored->event_list), 2);
  // ...but the second child's own events still arrive.
  EXPECT_EQ(env_store4massage_handle(events.get(), "a0b0c0d0e0c1", "c2c2c2c2c2c2"), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(second->event_list), 2);

  cjson_ptr obj = parse(R"({"e":1})");
  EXPECT_EQ(env_store4massage_handle(events.get(), "ffffffffffff", "c1c1c1c1c1c1"), -1);
  EXPECT_EQ(env_store4massage_handle(events.get(), "a0b0c0d0e0c1", "c3c3c3c3c3c3"), -1);
  tavo_text_copy(child.mac, static_cast<const char*>("c3c3c3c3c3c3"));
  ASSERT_NE(product_add_subsubdev_to_host(parent, &child), nullptr);
  EXPECT_EQ(env_store4massage_handle(obj.get(), "a0b0c0d0e0c1", "c3c3c3c3c3c3"), -1);
}

TEST_F(HubHandlers, AppInfoStoresTheRestartSettings) {
  const std::string good =
      R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":"x"},)"
      R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":4,"restart_day":9,"restart_hour":3,)"
      R"("restart_min":30,"restart_interval":7}}})";
  cjson_ptr payload = parse(std::string(R"({"mac":"","sub":"","mid":"","plaintext":)") + good + "}");
  ASSERT_EQ(evnt_handler_cb_appInfo("/appInsInfo", payload.get()), 0);
  EXPECT_EQ(product_get_cloud_backup_sw(), 1);
  EXPECT_EQ(product_get_restart_sw(), 1);
  EXPECT_EQ(product_get_restart_time("month"), 4);
  EXPECT_EQ(product_get_restart_time("day"), 9);
  EXPECT_EQ(product_get_restart_time("hour"), 3);
  EXPECT_EQ(product_get_restart_time("minutes"), 30);
  EXPECT_EQ(product_get_restart_interval(), 7);

  struct Case {
    const char* from;
    const char* to;
  } refused[] = {
      {R"("t":"appInfo")", R"("t":"other")"},
      {R"("cloudBackup")", R"("noBackup")"},
      {R"("restart":)", R"("norestart":)"},
      {R"("restart_timer_info")", R"("info")"},
      {R"("restart_interval":7)", R"("interval":7)"},
      {R"("restart_month":4)", R"("restart_month":13)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.to);
    std::string text = good;
    text.replace(text.find(c.from), strlen(c.from), c.to);
    cjson_ptr p = parse(std::string(R"({"plaintext":)") + text + "}");
    EXPECT_EQ(evnt_handler_cb_appInfo("/appInsInfo", p.get()), -1);
  }
  EXPECT_EQ(product_get_restart_time("month"), 4);
}

// The delayed checks ask the bus processes on expiry: the on-line check, then
// the status check 5 s later; the CAN/RS-485 group asks both buses.
TEST_F(HubHandlers, DelayedChecksAskTheBusOnExpiry) {
  auto checks = watch({"can/check", "485/check"});
  ASSERT_EQ(sub_dev_online_sync_delay(5000, DEV_TYPE_GROUP_CAN_485), 0);
  const int id = tavo_timer_find("t_dev_online_check");
  ASSERT_GE(id, 0);
  ticks(30);
  ASSERT_EQ(sub_dev_online_sync_delay(1000, DEV_TYPE_GROUP_CAN_485), 0);  // restarted, first delay kept
  EXPECT_EQ(tavo_timer_find("t_dev_online_check"), id);
  EXPECT_EQ(tavo_timer_get_period(id), 5000);
  ticks(49);
  tavo_bus::Message early;
  EXPECT_FALSE(checks->next(&early, 300)) << early.topic;
  ticks(1);
  // 51 is no bus of its own: the on-line check asks none; the status check
  // after it asks CAN, then RS-485.
  ASSERT_TRUE(wait_armed("t_dev_status_check"));
  ticks(50);
  std::vector<std::string> both;
  for (int k = 0; k < 2; ++k) {
    tavo_bus::Message m;
    if (!checks->next(&m, 5000)) break;
    cjson_ptr payload = parse(tavo_bus::open_envelope(m.payload, g_login).payload);
    both.push_back(m.topic + " " + tavo_json_print(cJSON_GetObjectItem(payload.get(), "plaintext")));
  }
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{R"(485/check {"cols":["status"],"dat":[1]})",
                                            R"(can/check {"cols":["status"],"dat":[1]})"}));

  ASSERT_EQ(sub_dev_online_sync_delay(5000, DEV_TYPE_CAN), 0);
  ticks(50);
  EXPECT_EQ(next_body(*checks, "can/check"), R"({"cols":["online"],"dat":[1]})");
  ASSERT_TRUE(wait_armed("t_dev_status_check"));
  ticks(50);
  EXPECT_EQ(next_body(*checks, "can/check"), R"({"cols":["status"],"dat":[1]})");
}

// Host columns of "/key", "/parameter", "/host" and the like: each pair in
// turn, unknown ones ignored.
TEST_F(HubHandlers, HostColumnsChangeTheHostValues) {
  auto check = watch({"/checkRes"});
  auto apply = [](const std::string& cols, const std::string& dat) {
    cjson_ptr body = parse(R"({"cols":)" + cols + R"(,"dat":)" + dat + "}");
    return env_type_1_handle(body.get(), "", "/parameter");
  };
  product_set_active_status(0);
  ASSERT_EQ(apply(R"(["active","BindResult","unknown","opToken"])", R"([1,7,"x",{"tk":"abc"}])"), 0);
  EXPECT_EQ(product_get_active_status(), 1);
  int stored = 0;
  EXPECT_EQ(tavo_info_load("active", &stored, 4, TYPE_NUMBER), 0);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(product_get_bind_result(), 7);
  cjson_ptr tokens(tavo_uds_opgateway_tokens());
  EXPECT_EQ(tavo_json_print(tokens.get()), R"({"tk":"abc"})");

  struct Standby {
    int flag, value, after;
  } standby[] = {{0, 1, 1}, {0, 3, 0}, {1, 3, 3}, {3, 1, 3}, {1, 2, 1}};
  for (const Standby& c : standby) {
    SCOPED_TRACE(std::to_string(c.flag) + " <- " + std::to_string(c.value));
    tavo_set_standby_flag(c.flag);
    ASSERT_EQ(apply(R"(["standby"])", "[" + std::to_string(c.value) + "]"), 0);
    EXPECT_EQ(tavo_get_standby_flag(), c.after);
  }
  // The scene lock follows only once the host is in standby level 2 or more.
  tavo_set_standby_flag(1);
  ASSERT_EQ(apply(R"(["scenelock"])", "[1]"), 0);
  EXPECT_EQ(product_get_scene_lock(), 0);
  tavo_set_standby_flag(2);
  ASSERT_EQ(apply(R"(["scenelock"])", "[1]"), 0);
  EXPECT_EQ(product_get_scene_lock(), 1);
  tavo_set_standby_flag(0);

  // No firmware check in this build: the answer says so.
  ASSERT_EQ(apply(R"(["type"])", R"(["updateHid"])"), 0);
  EXPECT_EQ(next_body(*check, "/checkRes"), R"({"cols":["updateHid"],"dat":["fail"]})");

  EXPECT_EQ(apply(R"(["active","BindResult"])", "[0]"), -1);
  EXPECT_EQ(product_get_bind_result(), 7);
  cjson_ptr no_dat = parse(R"({"cols":["active"]})");
  EXPECT_EQ(env_type_1_handle(no_dat.get(), "", "/key"), -1);
}

// A bus device's first status puts it on its bus's linking list, tells the
// app, and arms the on-line check; every status but a UDP device's goes to
// the request queue.
TEST_F(HubHandlers, JsonStatusAnnouncesBusDevicesAndQueuesTheStatus) {
  struct Case {
    const char* mac;
    const char* mid;
    dev_type_t list;  // DEV_TYPE_NONE: on no list
    bool queued;
  } cases[] = {
      {"b0b0b0b0b001", "60001", DEV_TYPE_CAN, true},
      {"b0b0b0b0b002", "48501", DEV_TYPE_485, true},
      {"b0b0b0b0b003", "70205", DEV_TYPE_NONE, false},
      {"b0b0b0b0b004", "99999", DEV_TYPE_NONE, true},
  };
  auto sync = watch({"syncAckHttp/#"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mid);
    int timer = tavo_timer_find("t_dev_online_check");
    if (timer >= 0) tavo_timer_delete(&timer);
    const std::string payload = std::string(R"({"mac":")") + c.mac + R"(","sub":"","mid":")" + c.mid +
                                R"(","plaintext":{"t":"dat","cols":["Pow"],"dat":[1]}})";
    cjson_ptr p = parse(payload);
    const int rc = evnt_handler_cb_jsonStatus("/jsonStatus/x", p.get());
    EXPECT_EQ(rc, 0);
    if (c.list != DEV_TYPE_NONE) {
      EXPECT_NE(product_linkinglist_dev_get(c.mac, c.list, 0), nullptr);
      tavo_bus::Message m;
      ASSERT_TRUE(sync->next(&m, 5000));
      EXPECT_EQ(m.topic, std::string("syncAckHttp/") + c.mac);
      EXPECT_GE(tavo_timer_find("t_dev_online_check"), 0);
    } else {
      EXPECT_LT(tavo_timer_find("t_dev_online_check"), 0);
    }
    if (c.queued && rc == 0) {
      request_type_t got{};
      ASSERT_TRUE(next_request(&got));
      EXPECT_EQ(std::string(got.data, got.size), tavo_json_print(p.get()));
      EXPECT_EQ(got.data_type, DATA_TYPE_NEED_PARSE);
      EXPECT_EQ(got.sockinfo.type, SOCKET_CONNECT_TYPE_NONE);
      EXPECT_EQ(got.sockinfo.fd, -1);
      free(got.ctx);
      free(got.data);
    }
  }
  // Reported again: already announced, nothing published.
  cjson_ptr again = parse(R"({"mac":"b0b0b0b0b001","sub":"","mid":"60001","plaintext":{}})");
  EXPECT_EQ(evnt_handler_cb_jsonStatus("/jsonStatus/x", again.get()), 0);
  request_type_t got{};
  ASSERT_TRUE(next_request(&got));
  free(got.ctx);
  free(got.data);
  tavo_bus::Message extra;
  EXPECT_FALSE(sync->next(&extra, 300)) << extra.topic;
  cjson_ptr no_mid = parse(R"({"mac":"b0b0b0b0b001"})");
  EXPECT_EQ(evnt_handler_cb_jsonStatus("/jsonStatus/x", no_mid.get()), -1);
}

// A scene the device's converter cannot build is reported failed to whoever
// asked (its request id), from the device's own command buffer.
TEST_F(HubHandlers, SceneSetFailureIsAnsweredWithTheRequestId) {
  ASSERT_NE(add_device("a0b0c0d0e0d1", DEV_TYPE_UDP, "70205"), nullptr);
  ASSERT_NE(add_device("a0b0c0d0e0d2", DEV_TYPE_CENTCTRL, "60101"), nullptr);
  auto resp = watch({"scene/resp"});
  auto set = [](const char* mac, const char* sub, const char* extra) {
    cjson_ptr p = parse(std::string(R"({"mac":")") + mac + R"(","subMac":")" + sub +
                        R"(","type":1,"cmd":{"t":"cmd","opt":["Pow"],"p":[1]},"subSceneID":7)" + extra + "}");
    return env_scene_set_handle(p.get(), 0);
  };
  EXPECT_EQ(set(kHomeMac, "a0b0c0d0e0d1", R"(,"reqId":"req-42")"), -1);
  EXPECT_EQ(next_body(*resp, "scene/resp"), R"({"reqId":"req-42","r":500})");
  EXPECT_STREQ(product_get_subdev_form_host("a0b0c0d0e0d1")->binCmd, R"({"reqId":"req-42"})");
  // Without a request id nobody waits for an answer.
  EXPECT_EQ(set(kHomeMac, "a0b0c0d0e0d1", ""), -1);
  EXPECT_EQ(set(kHomeMac, "a0b0c0d0e0d2", R"(,"reqId":"r")"), 0);   // not UDP: ignored
  EXPECT_EQ(set(kHostMac, "a0b0c0d0e0d1", R"(,"reqId":"r")"), -1);  // another home
  EXPECT_EQ(set(kHomeMac, "ffffffffffff", R"(,"reqId":"r")"), -1);
  cjson_ptr no_scene = parse(std::string(R"({"mac":")") + kHomeMac + R"(","subMac":"a0b0c0d0e0d1","type":1,"cmd":{}})");
  EXPECT_EQ(env_scene_set_handle(no_scene.get(), 0), -1);
  tavo_bus::Message extra;
  EXPECT_FALSE(resp->next(&extra, 300)) << extra.payload;

  // A scene the converter builds carries the command it runs on the device.
  tavo_subdev_list_t* ready = add_device("a0b0c0d0e0d3", DEV_TYPE_UDP, "00000");
  ASSERT_NE(ready, nullptr);
  converter_ready(ready);
  bincmd_retry_reset();
  EXPECT_EQ(set(kHomeMac, "a0b0c0d0e0d3", R"(,"reqId":"r")"), 0);
  cjson_ptr sent = parse(first_sent(ready));
  EXPECT_EQ(tavo_json_print(cJSON_GetObjectItem(sent.get(), "cmd")), R"({"t":"cmd","opt":["Pow"],"p":[1]})");
}

// Statuses of UDP and Wi-Fi devices on "/jsonRequest" and "/binStatus" go to
// the request queue for conversion; other devices are left alone.
TEST_F(HubHandlers, DeviceStatusOfUdpDevicesIsQueuedForConversion) {
  ASSERT_NE(add_device("a0b0c0d0e0e1", DEV_TYPE_UDP), nullptr);
  ASSERT_NE(add_device("a0b0c0d0e0e2", DEV_TYPE_WIFI), nullptr);
  ASSERT_NE(add_device("a0b0c0d0e0e3", DEV_TYPE_CENTCTRL), nullptr);
  struct Case {
    int (*handler)(const char*, cJSON*);
    const char* topic;
    const char* payload;
    int rc;
    bool queued;
  } cases[] = {
      {evnt_handler_cb_jsonReq, "/jsonRequest/x", R"({"mac":"ffffffffffff","sub":"a0b0c0d0e0e1"})", 0, true},
      {evnt_handler_cb_jsonReq, "/jsonRequest/x", R"({"mac":"a0b0c0d0e0e2"})", 0, true},
      {evnt_handler_cb_jsonReq, "/jsonRequest/x", R"({"mac":"a0b0c0d0e0e3"})", 0, false},
      {evnt_handler_cb_jsonReq, "/jsonRequest/x", R"({"mac":"ffffffffffff"})", -1, false},
      {evnt_handler_cb_jsonReq, "/jsonRequest/x", R"({"mid":"1"})", -1, false},
      {evnt_handler_cb_binStatus, "/binStatus/x", R"({"mac":"a0b0c0d0e0e1"})", 0, true},
      {evnt_handler_cb_binStatus, "/binStatus/x", R"({"mac":"a0b0c0d0e0e2"})", 0, false},
      {evnt_handler_cb_binStatus, "/binStatus/x", R"({"mac":"ffffffffffff"})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    cjson_ptr p = parse(c.payload);
    EXPECT_EQ(c.handler(c.topic, p.get()), c.rc);
    if (!c.queued) continue;
    request_type_t got{};
    ASSERT_TRUE(next_request(&got));
    EXPECT_EQ(std::string(got.data, got.size), c.payload);
    // The device by MAC: its entry may be gone when the request runs.
    ASSERT_NE(got.ctx, nullptr);
    EXPECT_EQ(static_cast<const char*>(got.ctx), std::string(tavo_json_str(p.get(), "sub") != nullptr ? tavo_json_str(p.get(), "sub") : tavo_json_str(p.get(), "mac")));
    free(got.ctx);
    free(got.data);
  }
  // The status of an "/online" or cloud control event leaves by MQTT, a timer
  // event's by the bus.
  struct Way {
    const char* topic;
    connect_type_t type;
  } ways[] = {{"/online", SOCKET_CONNECT_TYPE_MQTT},
              {"mqtt/ctrl", SOCKET_CONNECT_TYPE_MQTT},
              {"Timer/set/x", SOCKET_CONNECT_TYPE_UDS},
              {"/online/x", SOCKET_CONNECT_TYPE_NONE}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.topic);
    cjson_ptr p = parse("{}");
    ASSERT_EQ(dev_status_handle(p.get(), "", w.topic), 0);
    request_type_t got{};
    ASSERT_TRUE(next_request(&got));
    EXPECT_EQ(got.sockinfo.type, w.type);
    EXPECT_EQ(got.ctx, nullptr);
    free(got.data);
  }
  EXPECT_EQ(dev_status_handle(nullptr, "", "/online"), -1);
}

// The pauses the test's thread asked for, taken at once; other threads
// pause as on this board (a hundredth of the time).
std::thread::id g_sleeper;
std::vector<unsigned> g_sleeps;
void sleep_recorder(unsigned seconds) {
  if (std::this_thread::get_id() == g_sleeper) g_sleeps.push_back(seconds);
  else std::this_thread::sleep_for(std::chrono::milliseconds(10) * seconds);
}

// "reset": enrolment dropped, the cloud state handed on, then the host reset
// with its two 7 s waits and the reboot (the simulated board's).
TEST_F(HubHandlers, ResetKeyResetsTheHost) {
  ASSERT_NE(tavo_path("/"), "/");  // never the machine's own reboot
  product_set_active_status(1);
  g_sleeper = std::this_thread::get_id();
  g_sleeps.clear();
  tavo_sleep_set_hook(sleep_recorder);
  CaptureStdout();
  cjson_ptr body = parse(R"({"cols":["key"],"dat":["reset"]})");
  EXPECT_EQ(env_type_1_handle(body.get(), "", "/key"), 0);
  std::string log = GetCapturedStdout();
  tavo_sleep_set_hook(nullptr);
  EXPECT_EQ(g_sleeps, (std::vector<unsigned>{7, 7, 8}));  // pre-step, post-step, the reboot's own
  EXPECT_EQ(product_get_active_status(), 0);
  EXPECT_NE(log.find("the Home Host is ready to reset"), std::string::npos) << log;
  EXPECT_NE(log.find("ready to reboot"), std::string::npos) << log;
  EXPECT_EQ(log.find("no cloud disconnect in this build"), std::string::npos) << log;
  EXPECT_NE(g_board->command_log().find("reboot"), std::string::npos);
}

// Through the bus: "/key" "matching" events reach the hub, open the window
// (switching Wi-Fi off only for a host that was paired), a second one
// restarts the same time-out, and the time-out closes the window and says so.
TEST_F(HubHandlers, PairingWindowThroughTheBus) {
  ASSERT_EQ(tavo_uds_init(), 0);
  ASSERT_EQ(tavo_local_mqtt_sub(), 0);
  auto pub = watch({});
  auto host = watch({"/host"});
  auto send_matching = [&] {
    const std::string payload = std::string(R"({"mac":")") + kHomeMac +
                                R"(","sub":"","mid":"70503","plaintext":{"cols":["key"],"dat":["matching"]}})";
    return pub->publish("/key", tavo_bus::build_envelope(payload, 1, kHomeMac, kHostMac, g_login));
  };
  // The match status as the hub's worker leaves it, read under its lock.
  auto wait_status = [](int want) {
    for (int k = 0; k < 200 && product_get_match_status() != want; ++k) std::this_thread::sleep_for(20ms);
    return product_get_match_status();
  };
  struct Case {
    int before, after;
    bool wifi_off;
  } cases[] = {{0, 3, false}, {1, 2, true}, {4, 3, false}, {5, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    matching_timeout_timer_delete();
    product_set_match_status(c.before);
    const std::size_t tools_before = g_board->command_log().size();
    CaptureStdout();
    ASSERT_TRUE(send_matching());
    int got = wait_status(c.after);
    for (int k = 0; k < 100 && tavo_timer_find("matching_timeout") < 0; ++k) std::this_thread::sleep_for(20ms);
    std::string log = GetCapturedStdout();
    EXPECT_EQ(got, c.after);
    // Switching Wi-Fi off looks for the supplicant to end it.
    const std::string tools = g_board->command_log();
    EXPECT_EQ(tools.size() > tools_before && tools.find("pidof wpa_supplicant", tools_before) != std::string::npos,
              c.wifi_off)
        << tools.substr(tools_before);
    EXPECT_GE(tavo_timer_find("matching_timeout"), 0);
  }

  // A second "matching" restarts the running time-out: the same timer, full
  // period again.
  product_set_match_status(0);
  matching_timeout_timer_delete();
  ASSERT_TRUE(send_matching());
  ASSERT_EQ(wait_status(3), 3);
  int id = -1;
  for (int k = 0; k < 100 && (id = tavo_timer_find("matching_timeout")) < 0; ++k) std::this_thread::sleep_for(20ms);
  ASSERT_GE(id, 0);
  ticks(1000);
  tavo_uds_stats_t before;
  tavo_uds_stats(&before);
  ASSERT_TRUE(send_matching());
  for (int k = 0; k < 250; ++k) {
    tavo_uds_stats_t now;
    tavo_uds_stats(&now);
    if (now.messages > before.messages && tavo_uds_queue_depth() == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tavo_timer_find("matching_timeout"), id);

  // Thirty minutes of ticks from the second "matching" (not from the
  // first, 1000 ticks earlier): the event loop runs the time-out.
  ticks(17999);
  tavo_bus::Message early;
  EXPECT_FALSE(host->next(&early, 300)) << early.payload;
  ticks(1);
  EXPECT_EQ(next_bodies(*host, "/host", 2),
            (std::vector<std::string>{R"({"cols":["matching"],"dat":["fail"]})",
                                      R"({"cols":["matching"],"dat":["unmatch"]})"}));
  EXPECT_EQ(product_get_match_status(), 0);
  EXPECT_LT(tavo_timer_find("matching_timeout"), 0);
}
