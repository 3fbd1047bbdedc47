// What the event hub publishes, watched on the board's real broker with the
// bus tool: each publisher's topic, its layers, the key its selector names
// and whether a late subscriber still gets it; the event-loop rows and
// register hooks that publish; and the retained availability of devices
// that time out or whose TCP link closes, after real packets from them went
// through the request path of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_aes.h"
#include "common/tavo_flash.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"
#include "tavo_bus_client.h"
#include "tavo_cloud.h"
#include "tavo_cloud_event.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_request.h"
#include "tavo_socket.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

using namespace std::chrono_literals;

namespace {

const char* const kHomeMac = "02f0e1d2c3b45678";
const char* const kDevKey = "DeviceKey0123456";
const char* const kUdpMid = "70205";

// BoardFixture is a gtest fixture. An empty TestBody makes it a concrete class, so one instance
// can be built by hand in SetUpTestSuite and shared by every test through g_board, with its SetUp
// and TearDown called from the suite hooks.
struct SharedBoard : BoardFixture {
  void TestBody() override {}
};
SharedBoard* g_board = nullptr;
// Filled by login_load during suite setup. Every tool client connects with it, and open_envelope
// uses it to open the hub's envelopes; its host_mac is the cid expected on almost every row.
tavo_bus::Login g_login;
// Set only as the last step of SetUpTestSuite. Any early return leaves it false, so each test's
// SetUp fails instead of running against a half-started process.
bool g_started = false;

// Every device is registered with the same key, macId 7 and roomId 3, and as SERVER_REGISTERED.
// Those values reappear in the expected devinfo infolist, e.g. the 7 and 3 that follow "70205".
tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, uint8_t online = 1, const char* mid = kUdpMid) {
  return tavo_test::add_test_device({.mac = mac, .type = type, .key = kDevKey, .mid = mid, .online = online,
                                     .f_register = SERVER_REGISTERED, .macId = 7, .roomId = 3});
}

// snprintf cuts the text to TAVO_SUBDEV_DATA_SIZE and always ends it with a NUL, so a status
// string that is too long is truncated rather than written past the field.
void set_status(tavo_subdev_list_t* e, const char* text) { snprintf(e->data, TAVO_SUBDEV_DATA_SIZE, "%s", text); }

// Gives a heap copy for callees that are handed a strdup'd string, such as the event rows and the
// device's devExt and binCmd fields. It aborts rather than returning null.
char* heap_text(const char* text) {
  char* p = strdup(text);
  if (p == nullptr) abort();
  return p;
}

// The checks use EXPECT and not ASSERT, so a client is returned even when connect or subscribe
// failed; later waits on it then simply time out. An empty filter list connects without
// subscribing.
std::unique_ptr<tavo_bus::Client> tool_client(const std::string& id, const std::vector<std::string>& filters) {
  auto c = std::make_unique<tavo_bus::Client>(g_login, id);
  EXPECT_TRUE(c->connect());
  if (!filters.empty()) {
    EXPECT_TRUE(c->subscribe(filters));
  }
  return c;
}

// The next message published on `topic` while subscribed (not a retained
// one handed over at subscription), others passing by dropped.
bool next_on(tavo_bus::Client& c, const std::string& topic, tavo_bus::Message* out, int timeout_ms = 5000) {
  // Polls in 100 ms slices until the deadline. Skipping retained copies matters where two rows
  // share a topic: the devinfo topic of a1b2c3d4e5f6 is retained by one row, and the broker would
  // hand that copy over again.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (c.next(out, 100) && out->topic == topic && !out->retained) return true;
  }
  return false;
}

// Topics published while subscribed, availability events aside, until every
// one of `want` came (the bus's publishers run side by side, so the order
// between them is not kept); sorted.
std::vector<std::string> live_topics(tavo_bus::Client& c, std::vector<std::string> want,
                                     std::chrono::milliseconds timeout = 5000ms) {
  // Holds every topic that arrived, not only the wanted ones. Comparing the result with `want`
  // therefore also proves that nothing else was published before the last wanted topic came.
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + timeout;
  // Counts the distinct wanted topics seen so far, recounted from scratch after each message. A
  // topic that arrives twice is counted once, so the loop ends only when each wanted topic has
  // come at least once.
  std::size_t found = 0;
  while (found < want.size() && std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    // rfind with position 0 is a prefix test. It drops availability events, which device
    // registration publishes alongside the topics under test.
    if (!c.next(&m, 100) || m.retained || m.topic.rfind("/availability/", 0) == 0) continue;
    got.push_back(m.topic);
    found = 0;
    for (const std::string& w : want) found += std::count(got.begin(), got.end(), w) > 0 ? 1 : 0;
  }
  // Sorted so that callers can compare with a `want` written in sorted order. For example
  // {"can/check", "devinfo/..."} matches whatever order the two publishers' messages came in.
  std::sort(got.begin(), got.end());
  return got;
}

// Every message that arrives within the time given.
std::vector<tavo_bus::Message> gather(tavo_bus::Client& c, std::chrono::milliseconds span) {
  std::vector<tavo_bus::Message> got;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    if (c.next(&m, 50)) got.push_back(m);
  }
  return got;
}

std::string str(const cJSON* o, const char* key) {
  const char* s = tavo_json_str(o, key);
  return s != nullptr ? s : "<none>";
}

// An envelope as the bus tool opens it, with its two layers taken apart.
struct Seen {
  bool ok = false;
  std::string key;  // which key opened it
  // The envelope's i value as open_envelope reports it; -1 when the envelope was not opened.
  int i = -1;
  std::string cid, tcid;
  bool layered = false;  // the pack holds {mac, sub, mid, plaintext}
  std::string mac, sub, mid;
  std::string body;  // the plaintext, or the pack itself without the layer
};

// cid and tcid are read from the outer JSON before decryption, so a failed open still reports
// them. This lets an assertion failure show who sent the envelope.
Seen open_seen(const tavo_bus::Message& m) {
  Seen s;
  tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, g_login);
  cjson_ptr env = tavo_json_parse(m.payload.c_str());
  s.cid = str(env.get(), "cid");
  s.tcid = str(env.get(), "tcid");
  if (!o.ok) return s;
  s.ok = true;
  s.key = o.key;
  s.i = o.i;
  cjson_ptr pack = tavo_json_parse(o.payload.c_str());
  const cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(pack.get(), "plaintext");
  // Counts as layered only when both "plaintext" and "mac" are present. A pack that merely
  // contains a plaintext field is compared whole as body.
  s.layered = plaintext != nullptr && cJSON_GetObjectItemCaseSensitive(pack.get(), "mac") != nullptr;
  if (s.layered) {
    s.mac = str(pack.get(), "mac");
    s.sub = str(pack.get(), "sub");
    s.mid = str(pack.get(), "mid");
    // Printed back through tavo_json_print, so each row's expected body must match the compact
    // printed form, key order included, not the bytes the publisher was given.
    s.body = tavo_json_print(plaintext);
  } else {
    s.body = tavo_json_print(pack.get());
  }
  return s;
}

}  // namespace

class HubPublish : public testing::Test {
 protected:
  // The daemon runs only until its log shows the local publish connection. It is then stopped, so
  // this process alone drives the broker with the account and key the daemon left under the board
  // root.
  static void SetUpTestSuite() {
    g_board = new SharedBoard;
    g_board->SetUp();
    // The daemon makes the broker account and the random key; then this
    // process runs the bus, the sockets and the request thread on its root.
    g_board->start_daemon();
    if (!g_board->wait_for_log("[LOCAL]:MQTT's local pub connection was successful", 30s)) return;
    g_board->stop_daemon();

    // Set before tavo_board_init so every board path the library resolves falls under this
    // fixture's root.
    setenv("TAVO_ROOT", g_board->root().c_str(), 1);
    tavo_board_init();
    std::string err;
    if (!tavo_bus::login_load(&g_login, &err)) return;
    // The login's host MAC becomes this process's host MAC. That is why `host` in the rows is
    // g_login.host_mac.
    tavo_text_copy(tavo_dev_info.host_mac_str, g_login.host_mac.c_str());
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    // 70503 is the host's own mid. Every row published for the host rather than a device expects
    // it in the layer's mid.
    tavo_text_copy(tavo_dev_info.mid_str, static_cast<const char*>("70503"));
    tavo_text_copy(tavo_dev_info.hidver, static_cast<const char*>("1.10.2"));
    // The login is loaded again after the home key is set, so the login the tool clients open
    // envelopes with is read after that change.
    if (product_set_home_key("HomeKey-0123456x") != 0 || !tavo_bus::login_load(&g_login, &err)) return;
    if (local_mqtt_service() != 0) return;

    // Gives mid 70205 (kUdpMid) a type_value of 3. The reset then init rereads the configuration
    // from this new file and not from any state loaded earlier.
    tavo_test::write_all(g_board->board(TAVO_DATA_DIR "mid_config.json"),
                         std::string(R"({")") + kUdpMid + R"(":{"type_value":3}})");
    tavo_mid_config_reset();
    if (tavo_mid_config_init() != 0) return;
    tavo_request_queue_reset();
    // The || chain stops at the first step that fails. That return leaves g_started false.
    if (socket_connect_start(nullptr, 0) != 0 || tavo_socket_handle() != 0 || tavo_subdev_tcp_server_init() != 0 ||
        device_handle_create() != 0) {
      return;
    }
    tavo_uds_pub_init();
    g_started = true;
  }
  // Undoes the suite setup, then removes the UDS writer before the board root it may write under
  // is torn down.
  static void TearDownTestSuite() {
    tavo_uds_pub_reset();
    device_handle_reset();
    tavo_socket_reset();
    tavo_request_queue_reset();
    product_host_list_reset();
    tavo_mid_config_reset();
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_UDS, nullptr);
    g_board->TearDown();
    delete g_board;
    g_board = nullptr;
    // The process's board root goes back with the board: a later suite in
    // this process must not run its tools on a removed root.
    unsetenv("TAVO_ROOT");
    // Re-run after unsetenv so the library's paths stop pointing at the deleted board root.
    tavo_board_init();
  }
  void SetUp() override {
    ASSERT_TRUE(g_started);
    // Emptied before each test, so devices registered by an earlier test, and their retained state
    // in the register, do not leak into this one. Setting the list's MAC to kHomeMac gives the
    // home MAC that the home-scoped topics and layers expect.
    product_host_list_reset();
    tavo_text_copy(product_get_host_list()->mac, kHomeMac);
  }
  // Clears the register again, so the next test starts from an empty host list even when this one
  // stopped at an ASSERT.
  void TearDown() override { product_host_list_reset(); }
};

// One row per publisher: what it is called with and what must arrive.
TEST_F(HubPublish, EachPublisherHasItsTopicLayersKeyAndRetainFlag) {
  // `host` is this process's login MAC and is the cid of nearly every row. `home` is kHomeMac and
  // appears in home-scoped topics and in some payload layers.
  const std::string host = g_login.host_mac;
  const std::string home = kHomeMac;
  tavo_subdev_list_t* udp = add_device("a1b2c3d4e5f6", DEV_TYPE_UDP);
  // Added with online 0. The devices-check rows therefore list a1b2c3d4e5f7 as offline or failed,
  // while the other four show up as online.
  tavo_subdev_list_t* udp_off = add_device("a1b2c3d4e5f7", DEV_TYPE_UDP, 0);
  // A DEV_TYPE_MINIPRO entry is registered too. No row's online list, offline list or /onlineSub
  // string expects it.
  add_device("miniApp", DEV_TYPE_MINIPRO);
  tavo_subdev_list_t* can = add_device("c0c0c0c0c001", DEV_TYPE_CAN);
  tavo_subdev_list_t* pwr = add_device("b0b0b0b0b001", DEV_TYPE_PWRGATEWAY);
  tavo_subdev_list_t* gw = add_device("d0d0d0d0d001", DEV_TYPE_MJGATEWAY);
  ASSERT_TRUE(udp && udp_off && can && pwr && gw);
  set_status(udp, R"({"jsonStatus":{"cols":["sw"],"dat":[1]}})");
  // The CAN status is in opt/p form. The "status by opt" row expects it turned into cols/dat:
  // ["sw","lvl"] with [0,40].
  set_status(can, R"({"opt":["sw","lvl"],"p":[0,40]})");
  // "temp" sits among the energy columns. The energy row expects it dropped, leaving PVGenedPwt
  // with 12 and PSSPwtCons with "7", each value still of its own JSON type.
  set_status(pwr, R"({"opt":["PVGenedPwt","temp","PSSPwtCons"],"p":[12,30,"7"]})");
  // This text shows up as the eleventh infolist item of both devinfo strings below.
  udp->devExt = heap_text("ext");
  // The scene-answer row reads reqId "r-9" from this pending command. binCmd_size counts the
  // terminating NUL.
  udp_off->binCmd = heap_text(R"({"t":"scene","reqId":"r-9"})");
  udp_off->binCmd_size = static_cast<int>(strlen(udp_off->binCmd)) + 1;

  // The two records differ only in "newly". The one a row expects follows each publisher's own
  // rule, not always its last argument: app sync is called with 1 yet expects newly 0.
  const std::string devinfo_udp =
      R"({"t":"devinfo","newly":1,"infolist":["a1b2c3d4e5f6","70205",7,3,3,"","","","DeviceKey0123456","","ext","",1]})";
  const std::string devinfo_udp_old =
      R"({"t":"devinfo","newly":0,"infolist":["a1b2c3d4e5f6","70205",7,3,3,"","","","DeviceKey0123456","","ext","",1]})";

  // One publisher call and what the watcher must find. retained is not checked per row; it is
  // gathered per topic for the late-subscriber check at the end.
  struct Row {
    const char* name;
    std::function<int()> publish;
    std::string topic;
    bool layered;
    const char* key;
    bool retained;
    std::string body;
    std::string mac, sub, mid;  // payload layer
    std::string cid, tcid;
  };
  // Rows run in this order against the devices above. Several share a topic: "/host",
  // checkDevAckHttp, activationResHttp, the devinfo of a1b2c3d4e5f6 and /jsonStatus of
  // c0c0c0c0c001.
  const std::vector<Row> rows = {
      {"type 0 of the host", [] { return event_type_0_publish("x/t0", nullptr, nullptr, R"({"a":1})", 0); }, "x/t0",
       true, "random", false, R"({"a":1})", host, "", "70503", host, ""},
      {"type 0 of a device under another", [&] { return event_type_0_publish("x/t0d", pwr, udp, "[1]", 1); }, "x/t0d",
       true, "random", true, "[1]", "b0b0b0b0b001", "a1b2c3d4e5f6", "70205", "b0b0b0b0b001", "a1b2c3d4e5f6"},
      {"type 1 word", [] { return event_type_1_publish("/host", "matching", "fail", -1, nullptr); }, "/host", true,
       "random", false, R"({"cols":["matching"],"dat":["fail"]})", host, "", "70503", host, ""},
      {"type 1 number", [] { return event_type_1_publish("x/t1n", "matching", nullptr, 1, "ab"); }, "x/t1n", true,
       "random", false, R"({"cols":["matching"],"dat":[1]})", host, "ab", "70503", host, "ab"},
      {"type 1 arrays", [] { return event_parameter_publish(R"(["a","b"])", R"(["x",2])", 0); }, "/parameter", true,
       "random", false, R"({"cols":["a","b"],"dat":["x",2]})", host, "", "70503", host, ""},
      {"host reset", [] { return event_host_reset_publish(); }, "/key", true, "random", false,
       R"({"cols":["key"],"dat":["reset"]})", host, "", "70503", host, ""},
      {"sub-device list", [] { return event_subDevList_publish("upgrade", "1", 0); }, "/subDevList", true, "random",
       false, R"({"cols":["upgrade"],"dat":["1"]})", host, "", "70503", host, ""},
      {"status check on RS-485", [] { return uds_subdev_status_check_publish(DEV_TYPE_MJGATEWAY, "online", "0"); },
       "485/check", true, "random", false, R"({"cols":["online"],"dat":[1]})", host, "0", "70503", host, "0"},
      {"status check on CAN", [] { return uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "c0c0"); },
       "can/check", true, "random", false, R"({"cols":["status"],"dat":[1]})", host, "c0c0", "70503", host, "c0c0"},
      {"device information", [&] { return event_sub_devinfo_publish(udp, 1); }, "devinfo/" + home + "/a1b2c3d4e5f6",
       true, "default", true, devinfo_udp, home, "a1b2c3d4e5f6", "70205", host, "a1b2c3d4e5f6"},
      {"device record", [&] { return event_pub_http_devinfo_publish(udp, 0); },
       "devInfoHttp/" + home + "/a1b2c3d4e5f6", true, "random", true, devinfo_udp_old, home, "a1b2c3d4e5f6", "70205",
       host, "a1b2c3d4e5f6"},
      {"virtual device", [&] { return event_virtual_devinfo_publish(udp); }, "devinfo/" + home + "/a1b2c3d4e5f6", true,
       "default", false, devinfo_udp, home, "a1b2c3d4e5f6", "70205", host, "a1b2c3d4e5f6"},
      {"app sync", [&] { return event_syncAckHttp_devListPush_publish(udp, 1); }, "syncAckHttp/a1b2c3d4e5f6", true,
       "random", false, devinfo_udp_old, home, "a1b2c3d4e5f6", "70205", host, "a1b2c3d4e5f6"},
      {"gateway device", [&] { return event_opDevices_info_publish(gw, udp, DEV_TYPE_OPDEV, 1); },
       "opDevices/subInfo/a1b2c3d4e5f6", true, "random", true, devinfo_udp, "d0d0d0d0d001", "a1b2c3d4e5f6", "70205",
       host, "a1b2c3d4e5f6"},
      {"room list", [] { return event_roomListInfo_publish(R"([{"id":1}])"); }, "roominfo/" + home, true, "random", true,
       R"({"t":"roomList","roomList":[{"id":1}]})", host, "", "70503", host, ""},
      {"room info", [] { return event_roomInfoHttp_publish("[]"); }, "roomInfoHttp/" + home, true, "random", true,
       R"({"t":"roomList","roomList":[]})", host, "", "70503", host, ""},
      {"device event", [&] { return event_device_event_publish(nullptr, udp, R"({"ev":"ring"})"); },
       "device/event/a1b2c3d4e5f6", true, "random", true, R"({"ev":"ring"})", home, "a1b2c3d4e5f6", "70205", host,
       "a1b2c3d4e5f6"},
      {"lock status", [&] { return event_sub_subdev_status_publish(gw, udp); }, "lock/status", true, "random", false,
       R"({"jsonStatus":{"cols":["sw"],"dat":[1]}})", "d0d0d0d0d001", "a1b2c3d4e5f6", "70205", "d0d0d0d0d001", ""},
      {"scene answer", [&] { return event_scene_rsp_publish(udp_off, 1); }, "scene/resp", true, "random", false,
       R"({"reqId":"r-9","r":500})", host, "a1b2c3d4e5f7", "70205", host, "a1b2c3d4e5f7"},
      {"room id update", [] { return event_update_roomId_publish(cjson_ptr(cJSON_Parse(R"({"r":3})")).get()); },
       "/updateRoomId", true, "random", false, R"({"r":3})", host, "", "70503", host, ""},
      {"devices check, all", [] { return event_failDevHttp_publish(0, "q1"); }, "checkDevAckHttp", true, "random", false,
       R"({"t":"CheckRes","online":["a1b2c3d4e5f6","c0c0c0c0c001","b0b0b0b0b001","d0d0d0d0d001"],)"
       R"("offline":["a1b2c3d4e5f7"],"requestId":"q1"})",
       host, "", "70503", host, ""},
      {"devices check, failed", [] { return event_failDevHttp_publish(1, "q2"); }, "checkDevAckHttp", true, "random",
       false, R"({"t":"CheckRes","failDev":["a1b2c3d4e5f7"],"requestId":"q2"})", host, "", "70503", host, ""},
      {"activation with key", [] { return event_activationResHttp_send("GnK1", 0); }, "activationResHttp", true,
       "random", false, R"({"t":"activationResHttp","GnetKey":"GnK1","r":0})", host, "", "70503", host, ""},
      {"activation push", [] { return event_activationResHttp_send(nullptr, 3); }, "activationResHttp", true, "random",
       false, R"({"t":"activationPush","r":3})", host, "", "70503", host, ""},
      {"activation, nothing to say", [] { return event_activationResHttp_send(nullptr, -1); }, "activationResHttp",
       true, "random", false, "{}", host, "", "70503", host, ""},
      {"plug-in update answer", [] { return event_soUpdateRes_publish(200); }, "soUpdateRes", true, "default", false,
       R"({"r":200})", host, "", "70503", host, ""},
      {"group control", [] { return publish_groupCtrl_event(R"({"g":1})"); }, "/GroupCtrl", true, "random", false,
       R"({"g":1})", host, "", "70503", host, ""},
      {"cloud restore result", [] { return cloud_backup_result(0, "f1"); }, "restore/cloud/result", true, "random",
       false, R"({"r":0,"fileId":"f1","t":"cloudReplaceRes"})", host, "", "70503", host, ""},
      {"switch binding", [] { return event_switch_bind_publish(cjson_ptr(cJSON_Parse(R"({"s":1})")).get()); },
       "switchBindRes", true, "random", false, R"({"s":1})", host, "", "70503", host, ""},
      {"room set", [] { return event_room_set_publish("70205", "a1b2c3d4e5f6", 3); }, "room/set", false, "random",
       false, R"({"mac":"02f0e1d2c3b45678","subMac":"a1b2c3d4e5f6","mid":"70205","roomid":3})", "", "", "", host,
       "a1b2c3d4e5f6"},
      {"on-line devices", [] { return event_host_onlinesub_publish(); }, "/onlineSub", true, "random", false,
       R"("a1b2c3d4e5f6|c0c0c0c0c001|b0b0b0b0b001|d0d0d0d0d001")", home, "", "70503", host, ""},
      {"match state", [] { return evn_host_match_status_sync(); }, "/host", true, "random", false,
       R"({"cols":["matching"],"dat":["unmatch"]})", host, "", "70503", host, ""},
      {"host information", [] { return hostInfo_response_publish(); }, "host/info/resp", true, "random", false,
       R"({"cols":["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"],)"
       R"("dat":["HC-KR07","HC-KR07","","V1.10","V1.00.16",1,1,0,1,"0天0时1分"]})",
       host, "", "70503", host, ""},
      {"status", [&] { return even_dev_ctrl_publish(udp, UDS_TYPE_STATUS); }, "/jsonStatus/" + home + "/a1b2c3d4e5f6",
       false, "random", false, R"({"cols":["sw"],"dat":[1],"r":200,"t":"dat","mid":"70205","mac":"a1b2c3d4e5f6"})", "",
       "", "", host, "a1b2c3d4e5f6"},
      {"status by opt", [&] { return even_dev_ctrl_publish(can, UDS_TYPE_STATUS); },
       "/jsonStatus/" + home + "/c0c0c0c0c001", false, "random", false,
       R"({"cols":["sw","lvl"],"dat":[0,40],"r":200,"t":"dat","mid":"70205","mac":"c0c0c0c0c001"})", "", "", "", host,
       "c0c0c0c0c001"},
      {"energy", [&] { return even_dev_ctrl_publish(pwr, UDS_TYPE_CALCULATIONSTATUS); },
       "calculationstatus/b0b0b0b0b001", true, "random", false,
       R"({"t":"dat","cols":["PVGenedPwt","PSSPwtCons"],"dat":[12,"7"]})", home, "b0b0b0b0b001", "70205", host,
       "b0b0b0b0b001"},
      {"status for the cloud", [&] { return even_dev_ctrl_publish(can, UDS_TYPE_STATUS_MQTT); },
       "/jsonStatus/" + home + "/c0c0c0c0c001", false, "random", false, R"({"t":"dat","cols":["sw","lvl"],"dat":[0,40]})",
       "", "", "", host, "c0c0c0c0c001"},
      {"device deleted", [] { return even_dev_ctrl_publish(heap_text("a1b2c3d4e5f9"), UDS_TYPE_DELETEDEVINFO); },
       "//notice/a1b2c3d4e5f9", true, "random", false, "{}", home, "", "", host, ""},
      {"schedule list", [] { return even_dev_ctrl_publish(const_cast<char*>(R"([{"id":1}])"), UDS_TYPE_TIMERINFO); },
       "TimerInfo/" + home, true, "random", true, R"([{"id":1}])", home, "", "", host, ""},
      {"schedule broadcast", [] { return even_dev_ctrl_publish(const_cast<char*>(R"({"b":1})"), UDS_TYPE_TIMER_BROACSAST); },
       "TimerBroadcast/" + home, true, "random", false, R"({"b":1})", home, "", "", host, ""},
  };

  // Subscribed to everything before the first row, so each publication is seen live and not as a
  // retained copy.
  auto watch = tool_client("pub_watch", {"#"});
  std::map<std::string, bool> retained_any;  // topic -> whether a row on it was retained
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops whatever earlier rows left queued. Without it, next_on could take an older live
    // message on a shared topic, such as "/host" from "type 1 word", for the "match state" row.
    watch->drain();
    ASSERT_EQ(r.publish(), 0);
    tavo_bus::Message m;
    // The failure message names the topic, and SCOPED_TRACE names the row, so a timeout shows
    // which publisher went silent.
    ASSERT_TRUE(next_on(*watch, r.topic, &m)) << r.topic;
    Seen s = open_seen(m);
    ASSERT_TRUE(s.ok) << m.payload;
    EXPECT_EQ(s.key, r.key);
    EXPECT_EQ(s.layered, r.layered);
    EXPECT_EQ(s.body, r.body);
    EXPECT_EQ(s.cid, r.cid);
    EXPECT_EQ(s.tcid, r.tcid);
    // mac, sub and mid are only compared for layered rows. For plain rows those fields stay empty
    // and the row leaves them blank.
    if (r.layered) {
      EXPECT_EQ(s.mac, r.mac);
      EXPECT_EQ(s.sub, r.sub);
      EXPECT_EQ(s.mid, r.mid);
    }
    // ORed per topic. Under MQTT a non-retained publish does not replace a retained one, so a
    // topic counts as retained if any row on it set the flag: the devinfo of a1b2c3d4e5f6 stays
    // retained after "virtual device".
    retained_any[r.topic] = retained_any[r.topic] || r.retained;
  }

  // A subscriber that comes later gets exactly the retained ones.
  std::vector<std::string> topics;
  for (const auto& [t, _] : retained_any) topics.push_back(t);
  // Subscribes late to each topic any row used, so the broker hands over only what it kept.
  auto late = tool_client("pub_late", topics);
  std::map<std::string, int> got;
  for (const tavo_bus::Message& m : gather(*late, 1500ms)) {
    if (m.retained) ++got[m.topic];
  }
  for (const auto& [t, retained] : retained_any) {
    // map::count is 0 or 1. This checks which topics came back retained, not how many copies
    // arrived.
    EXPECT_EQ(got.count(t), retained ? 1u : 0u) << t;
  }
}

TEST_F(HubPublish, DeviceCommandIsSealedWithTheDeviceKeyInAPlainEnvelope) {
  tavo_subdev_list_t* can = add_device("c0c0c0c0c002", DEV_TYPE_CAN);
  ASSERT_NE(can, nullptr);
  auto watch = tool_client("ctrl_watch", {"/jsonRequest/#"});
  // With no binCmd pending the call returns -1. The watcher on /jsonRequest/# sees nothing from
  // it, since next_on below would otherwise be satisfied early.
  EXPECT_EQ(even_dev_ctrl_publish(can, UDS_TYPE_CTRL), -1);  // no command pending
  // The command has a space after the comma that the expected plaintext lacks. So what gets sealed
  // is not the stored bytes verbatim.
  can->binCmd = heap_text(R"({"t":"ctrl", "sw":1})");
  can->binCmd_size = static_cast<int>(strlen(can->binCmd)) + 1;
  ASSERT_EQ(even_dev_ctrl_publish(can, UDS_TYPE_CTRL), 0);
  tavo_bus::Message m;
  ASSERT_TRUE(next_on(*watch, std::string("/jsonRequest/") + kHomeMac + "/c0c0c0c0c002", &m));
  EXPECT_FALSE(m.retained);
  cjson_ptr env = tavo_json_parse(m.payload.c_str());
  // The envelope is read as plain JSON, not through open_envelope. Its cid is the host and its
  // tcid the device, the reverse direction of a device's own packets.
  EXPECT_EQ(str(env.get(), "cid"), g_login.host_mac);
  EXPECT_EQ(str(env.get(), "tcid"), "c0c0c0c0c002");
  // An envelope whose i is 2 here carries a pack that the test opens with the device key alone,
  // not with the login's keys.
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 2);
  std::string pack = str(env.get(), "pack");
  int size = static_cast<int>(pack.size());
  // Decrypts in place and rewrites size to the plaintext length, which bounds the string built on
  // the next line.
  ASSERT_EQ(tavo_aes_decrypt(kDevKey, pack.data(), &size), 0);
  std::string plain(pack.data(), static_cast<std::size_t>(size));
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\0')) plain.pop_back();
  EXPECT_EQ(plain, R"({"t":"ctrl","sw":1})");
}

// Calls that must publish nothing: the next message seen is the marker sent
// after them.
TEST_F(HubPublish, RefusedAndEmptyCallsPublishNothing) {
  tavo_subdev_list_t* pwr = add_device("b0b0b0b0b002", DEV_TYPE_PWRGATEWAY);
  ASSERT_NE(pwr, nullptr);
  // A status with only temp and hum has none of the energy columns, so the energy case below must
  // refuse it.
  set_status(pwr, R"({"opt":["temp","hum"],"p":[20,40]})");
  auto watch = tool_client("none_watch", {"#"});
  struct Case {
    const char* name;
    std::function<int()> call;
    // The expected return code. "status check, UDP class" returns 0 yet must still publish
    // nothing, so the marker check covers it too.
    int rc;
  } cases[] = {
      {"array and word", [] { return event_type_1_publish("x/n", R"(["a","b"])", "word", 0, nullptr); }, -1},
      {"word and array", [] { return event_type_1_publish("x/n", "a", R"([1])", 0, nullptr); }, -1},
      {"no columns", [] { return event_host_publish(nullptr, "x", 0); }, -1},
      {"status check, UDP class", [] { return uds_subdev_status_check_publish(DEV_TYPE_UDP, "online", "0"); }, 0},
      {"energy without energy columns", [&] { return even_dev_ctrl_publish(pwr, UDS_TYPE_CALCULATIONSTATUS); }, -1},
      {"status of no record", [&] { return even_dev_ctrl_publish(nullptr, UDS_TYPE_STATUS); }, -1},
      {"unparsable body", [] { return event_type_0_publish("x/n", nullptr, nullptr, "{oops", 0); }, -1},
      {"scene answer without reqId", [&] { return event_scene_rsp_publish(pwr, 0); }, -1},
      {"room set without model", [] { return event_room_set_publish(nullptr, "a1", 1); }, -1},
      {"other gateway class", [&] { return event_opDevices_info_publish(nullptr, pwr, DEV_TYPE_UDP, 0); }, -1},
      {"schedule text not JSON", [] { return even_dev_ctrl_publish(const_cast<char*>("{x"), UDS_TYPE_TIMER_BROACSAST); },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.rc);
  }
  // live_topics keeps every live topic that arrives up to the marker. The equality therefore fails
  // if any case above published anything.
  ASSERT_EQ(event_type_0_publish("x/marker", nullptr, nullptr, "{}", 0), 0);
  EXPECT_EQ(live_topics(*watch, {"x/marker"}), std::vector<std::string>{"x/marker"});
}

TEST_F(HubPublish, DelayedRoomSetSendsThePendingDevicesThatAreStillRegistered) {
  add_device("a1b2c3d4e501", DEV_TYPE_UDP);
  add_device("a1b2c3d4e502", DEV_TYPE_UDP);
  auto watch = tool_client("room_watch", {"room/set"});
  // With nothing pending, a send returns 0. A MAC of null without the send flag is refused, as is
  // a MAC not in the register.
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);  // nothing pending
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 0), -1);
  EXPECT_EQ(event_room_set_delay_publish("a1b2c3d4e5ff", 0), -1);  // not registered
  EXPECT_EQ(event_room_set_delay_publish("a1b2c3d4e501", 0), 0);
  EXPECT_EQ(event_room_set_delay_publish("a1b2c3d4e502", 0), 0);
  // Deleted after it was queued. The send must skip it because it is no longer registered, leaving
  // only a1b2c3d4e502.
  ASSERT_EQ(product_delete_subdev_form_host("a1b2c3d4e501"), 0);
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);
  std::vector<std::string> subs;
  for (const tavo_bus::Message& m : gather(*watch, 1000ms)) {
    Seen s = open_seen(m);
    cjson_ptr body = tavo_json_parse(s.body.c_str());
    // The device is read from the body's subMac, since room/set rows are not layered and carry the
    // device only inside the body.
    subs.push_back(str(body.get(), "subMac"));
  }
  EXPECT_EQ(subs, std::vector<std::string>{"a1b2c3d4e502"});
  // The pending list is emptied by the send, so a second send publishes nothing within 300 ms.
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);  // the list went with the send
  EXPECT_TRUE(gather(*watch, 300ms).empty());
}

// The app is sent the devices of the class it asks for, from the register
// or from a bus linking list, and the list remembers how far it went.
TEST_F(HubPublish, SyncSendsTheRequestedClassAndNotesHowFarItWent) {
  add_device("a1b2c3d4e521", DEV_TYPE_UDP);
  add_device("c0c0c0c0c021", DEV_TYPE_CAN);
  add_device("a1b2c3d4e522", DEV_TYPE_UDP);
  // The linking list has to exist before tavo_linkinglist_dev_add. It is reached through the host
  // list, which SetUp has just emptied.
  ASSERT_EQ(product_host_linkinglist_init(), 0);
  // Zeroed so the fields left unset are zero. Two CAN entries surround a 485 one, so the class
  // filter has something to skip in the middle.
  tavo_subdev_info_t bus[3] = {};
  const char* macs[] = {"c0c0c0c0c031", "d0d0d0d0d031", "c0c0c0c0c032"};
  const dev_type_t types[] = {DEV_TYPE_CAN, DEV_TYPE_485, DEV_TYPE_CAN};
  for (int k = 0; k < 3; ++k) {
    tavo_text_copy(bus[k].mac, macs[k]);
    tavo_text_copy(bus[k].mid, static_cast<const char*>("70101"));
    bus[k].dev_type = types[k];
    ASSERT_GE(tavo_linkinglist_dev_add(&bus[k]), 0);
  }
  tavo_subdev_info_list_t* list = product_get_host_list()->subLinkingList;
  ASSERT_NE(list, nullptr);
  auto watch = tool_client("sync_watch", {"syncAckHttp/#"});

  // As these three calls show, a first argument of 1 takes devices from the register, while 0
  // takes them from the given list and is refused without one.
  EXPECT_EQ(event_syncAckHttp_send(0, nullptr, DEV_TYPE_CAN), -1);
  // From the register, only the two UDP devices go out; the CAN device c0c0c0c0c021 registered
  // between them does not.
  ASSERT_EQ(event_syncAckHttp_send(1, nullptr, DEV_TYPE_UDP), 0);
  std::vector<std::string> want = {"syncAckHttp/a1b2c3d4e521", "syncAckHttp/a1b2c3d4e522"};
  EXPECT_EQ(live_topics(*watch, want), want);
  ASSERT_EQ(event_syncAckHttp_send(0, list, DEV_TYPE_CAN), 0);
  want = {"syncAckHttp/c0c0c0c0c031", "syncAckHttp/c0c0c0c0c032"};
  EXPECT_EQ(live_topics(*watch, want), want);
  // After the two CAN entries were sent, the list's synced_index reads 2.
  EXPECT_EQ(list->synced_index, 2u);
  // Waits on a topic that never comes, so it runs the full 300 ms and returns whatever else
  // arrived. Empty means nothing more was sent.
  EXPECT_TRUE(live_topics(*watch, {"none"}, 300ms).empty());
}

// The event-loop rows and register hooks this unit fills, run as the loop
// and the register run them.
TEST_F(HubPublish, EventRowsAndRegisterHooksPublish) {
  const std::string home = kHomeMac;
  tavo_subdev_list_t* can = add_device("c0c0c0c0c003", DEV_TYPE_CAN);
  tavo_subdev_list_t* gw = add_device("d0d0d0d0d003", DEV_TYPE_MJGATEWAY);
  ASSERT_TRUE(can && gw);
  auto watch = tool_client("rows_watch", {"#"});
  // Calls the handler the event loop would look up for the event. -99 marks "no handler" so it is
  // not confused with a handler's own -1.
  auto run = [](tavo_event_t e, void* ctx) {
    tavo_event_handle_t f = tavo_event_get_handle(e);
    return f != nullptr ? f(e, ctx) : -99;
  };
  // Adding a CAN device publishes both the CAN status check and the device's devinfo.
  ASSERT_EQ(run(TAVO_EVENT_DEV_ADDED, heap_text("c0c0c0c0c003")), 0);
  std::vector<std::string> want = {"can/check", "devinfo/" + home + "/c0c0c0c0c003"};
  EXPECT_EQ(live_topics(*watch, want), want);
  ASSERT_EQ(run(TAVO_EVENT_DEV_RECORD_ADDED, heap_text("c0c0c0c0c003")), 0);
  ASSERT_EQ(run(TAVO_EVENT_ROOM_INFO, heap_text("[]")), 0);
  want = {"devInfoHttp/" + home + "/c0c0c0c0c003", "roomInfoHttp/" + home};
  EXPECT_EQ(live_topics(*watch, want), want);

  // A device behind a gateway is announced when added, its events when one
  // is queued; both retained.
  tavo_subdev_list_t rec{};
  tavo_text_copy(rec.mac, static_cast<const char*>("e0e0e0e0e001"));
  tavo_text_copy(rec.mid, static_cast<const char*>("91001"));
  tavo_subdev_list_t* child = product_add_subsubdev_to_host(gw, &rec);
  ASSERT_NE(child, nullptr);
  // Two events are queued in order. The retained store4massage publication must end up holding
  // both.
  ASSERT_EQ(product_subsubdev_event_insert(gw, child, "doorbell", 0), 0);
  ASSERT_EQ(product_subsubdev_event_insert(gw, child, "tamper", 1), 0);
  want = {"devInfoHttp/" + home + "/e0e0e0e0e001", "store4massage/event/e0e0e0e0e001"};
  EXPECT_EQ(live_topics(*watch, want), want);
  // The publication holds every queued event, oldest first.
  auto late_events = tool_client("rows_events", {"store4massage/event/e0e0e0e0e001"});
  tavo_bus::Message m;
  ASSERT_TRUE(late_events->next(&m, 3000));
  EXPECT_TRUE(m.retained);
  Seen s = open_seen(m);
  EXPECT_EQ(s.body, R"(["doorbell","tamper"])");
  // The layer names the gateway, not the child, while the topic names the child.
  EXPECT_EQ(s.mac, "d0d0d0d0d003");
  EXPECT_EQ(s.cid, g_login.host_mac);  // sent as this host: the hub opens it with the key it is sealed with
  EXPECT_EQ(s.key, "random");

  // The retained record goes when the device is deleted.
  {
    // Scoped, so this client disconnects before the delete. It first proves the record was
    // retained, so the empty wait below means it was removed.
    auto before = tool_client("rows_record", {"devInfoHttp/" + home + "/c0c0c0c0c003"});
    ASSERT_TRUE(before->next(&m, 3000));
    EXPECT_TRUE(m.retained);
  }
  ASSERT_EQ(run(TAVO_EVENT_DEV_RECORD_DELETE, heap_text("c0c0c0c0c003")), 0);
  // Gives the broker time to drop the retained record before the new client subscribes.
  std::this_thread::sleep_for(300ms);
  auto after = tool_client("rows_record_after", {"devInfoHttp/" + home + "/c0c0c0c0c003"});
  // Nothing within 800 ms means no retained copy was handed over.
  EXPECT_FALSE(after->next(&m, 800));

  // A device event names its device by MAC, looked up when it runs: one
  // deleted before its event ran publishes nothing, even when another
  // device's entry took its place in memory meanwhile.
  ASSERT_EQ(product_delete_subdev_form_host("d0d0d0d0d003"), 0);
  ASSERT_NE(add_device("d0d0d0d0d004", DEV_TYPE_MJGATEWAY), nullptr);
  EXPECT_EQ(run(TAVO_EVENT_DEV_INFO, heap_text("d0d0d0d0d003")), -1);
  EXPECT_EQ(run(TAVO_EVENT_DEV_INFO, heap_text("d0d0d0d0d004")), 0);
}

// ---- availability ------------------------------------------------------------

namespace {

// Packets sealed this way look like the device's own: its MAC as cid, key type 0 and the device
// key.
tavo_app::Envelope as_device(const char* mac) {
  tavo_app::Envelope e;
  e.cid = mac;
  e.key_type = 0;
  e.key = kDevKey;
  return e;
}

// next_on skips retained copies, so this waits for a fresh availability publication. It checks
// that the host sent it about this device under the random key and returns the body, or null on
// timeout.
cjson_ptr availability(tavo_bus::Client& c, const char* mac, tavo_bus::Message* m) {
  if (!next_on(c, std::string("/availability/") + kHomeMac + "/" + mac, m)) return nullptr;
  Seen s = open_seen(*m);
  EXPECT_EQ(s.cid, g_login.host_mac);
  EXPECT_EQ(s.tcid, mac);
  EXPECT_EQ(s.key, "random");
  return tavo_json_parse(s.body.c_str());
}

// One heart-beat from the device over its socket, answered; when the request
// thread noted hearing it (0 when something failed).
time_t heart_beat(tavo_app::Client& dev, const char* mac, const tavo_subdev_list_t* e) {
  // t0 is taken before sending. The request thread must have set last_seen between t0 and now for
  // the heart-beat to count as heard.
  const time_t t0 = time(nullptr);
  EXPECT_EQ(dev.send(std::string(R"({"t":"hb","cid":")") + mac + "\"}", as_device(mac)), 0);
  auto r = dev.receive(3000, kDevKey);
  EXPECT_TRUE(r && r->body == R"({"t":"hbok"})");
  // last_seen is read while holding the register guard, since the request thread sets it.
  tavo_register_guard reg;
  EXPECT_GE(e->last_seen, t0);
  EXPECT_LE(e->last_seen, time(nullptr));
  return e->last_seen;
}

// The off-line event seen live and kept for a later subscriber.
void expect_offline(tavo_bus::Client& watch, const char* mac, const std::string& reason, time_t heard) {
  tavo_bus::Message m;
  cjson_ptr a = availability(watch, mac, &m);
  ASSERT_TRUE(a);
  // last_seen must equal the heart-beat time passed in, not the moment the device was marked
  // offline. online prints as the integer 0.
  EXPECT_EQ(tavo_json_print(a.get()), R"({"online":0,"reason":")" + reason + R"(","last_seen":)" +
                                          std::to_string(static_cast<long long>(heard)) + "}");
  // A client subscribing after the event must still be handed it retained, with the same reason.
  auto late = tool_client(std::string("late_") + mac, {std::string("/availability/") + kHomeMac + "/" + mac});
  ASSERT_TRUE(late->next(&m, 3000));
  EXPECT_TRUE(m.retained);
  EXPECT_EQ(str(tavo_json_parse(open_seen(m).body.c_str()).get(), "reason"), reason);
}

}  // namespace

TEST_F(HubPublish, DeviceSilentPastItsHeartBeatTimeIsRetainedOfflineWithWhenItWasLastHeard) {
  const char* mac = "a1b2c3d4e561";
  auto watch = tool_client("hb_watch", {"/availability/#"});
  // Taken before the device is added, so the "bound" event's last_seen can be checked to lie
  // between t0 and now.
  const double t0 = static_cast<double>(time(nullptr));
  tavo_subdev_list_t* e = add_device(mac, DEV_TYPE_UDP);
  ASSERT_NE(e, nullptr);
  // Bound on-line before any packet of its own: heard of when bound.
  tavo_bus::Message m;
  cjson_ptr a = availability(*watch, mac, &m);
  ASSERT_TRUE(a);
  EXPECT_EQ(tavo_json_print(cJSON_GetObjectItem(a.get(), "online")), "1");
  EXPECT_EQ(str(a.get(), "reason"), "bound");
  const double seen = cJSON_GetNumberValue(cJSON_GetObjectItem(a.get(), "last_seen"));
  EXPECT_GE(seen, t0);
  EXPECT_LE(seen, static_cast<double>(time(nullptr)));

  // One heart-beat through the request path, then nothing for 90 s of ticks.
  auto dev = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.71", tavo_app::kDeviceUdpPort);
  ASSERT_TRUE(dev);
  const time_t heard = heart_beat(*dev, mac, e);
  unsigned long hb = 0;
  {
    tavo_register_guard reg;
    // The tick count recorded at the heart-beat, read under the guard. The scans below are
    // measured from it.
    hb = e->hb_ticks;
  }
  // 9000 ticks after the heart-beat the device is still in time, and the scan reports 0. One tick
  // more and the scan reports 1.
  EXPECT_EQ(tavo_hb_timeout_scan(hb + 9000), 0);
  EXPECT_EQ(tavo_hb_timeout_scan(hb + 9001), 1);
  expect_offline(*watch, mac, "heartbeat", heard);
}

TEST_F(HubPublish, DeviceWhoseTcpLinkClosesIsRetainedOfflineWithTheReason) {
  const char* mac = "a1b2c3d4e562";
  auto watch = tool_client("tcp_watch", {"/availability/#"});
  tavo_subdev_list_t* e = add_device(mac, DEV_TYPE_UDP);
  ASSERT_NE(e, nullptr);
  tavo_bus::Message m;
  ASSERT_TRUE(availability(*watch, mac, &m));  // on-line, "bound"
  std::unique_ptr<tavo_app::Client> link;
  // Retries up to 50 times, 100 ms apart, since the TCP server may not be accepting yet right
  // after setup.
  for (int k = 0; k < 50 && !link; ++k) {
    link = tavo_app::Client::tcp("127.0.0.1", TAVO_SUBDEV_TCP_PORT, "127.0.0.72");
    if (!link) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(link);
  const time_t heard = heart_beat(*link, mac, e);
  // Closing the link must mark the device offline with reason "link_closed" and the last_seen of
  // its heart-beat.
  link.reset();
  expect_offline(*watch, mac, "link_closed", heard);
}
