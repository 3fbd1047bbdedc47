// The event hub against the board's real broker: the hub runs in this
// process on a board root the daemon prepared, and is fed and watched through
// the bus tool's client, whose envelopes are built with the cipher alone.
// One test runs the daemon itself and feeds it a device.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_build_config.h"
#include "tavo_handle.h"
#include "tavo_request.h"
#include "tavo_bus_client.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "tavo_uds.h"
#include "tavo_uds_pub.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const std::string kHomeMac = "0a0b0c0d0e0f1111";
const std::string kHomeKey = "HubHomeKey-01234";
const std::string kCloudCid = "cloudservice";

// The parameter file of a host bound to a home.
void seed_home(const BoardFixture& b) {
  std::ofstream(b.board("/data/domuso/data/tavo_params.json"))
      << R"({"homeMac":")" << kHomeMac << R"(","homeKey":")" << kHomeKey << "\"}";
}

struct SharedBoard : BoardFixture {
  void TestBody() override {}
};
SharedBoard* g_board = nullptr;
tavo_bus::Login g_login;
std::unique_ptr<tavo_bus::Client> g_pub;

// The bus tool's login with `key` in place of every key it may choose, so
// that it builds an envelope under any selector with the key a case names.
std::string envelope(const std::string& payload, int i, const std::string& cid, const std::string& tcid,
                     const std::string& key) {
  tavo_bus::Login l = g_login;
  l.random_key = key;
  l.default_key = key;
  l.home_mac = "-";
  return tavo_bus::build_envelope(payload, i, cid, tcid, l);
}

std::string payload_of(const std::string& sub, const std::string& mid, const std::string& plaintext) {
  return R"({"mac":")" + kHomeMac + R"(","sub":")" + sub + R"(","mid":")" + mid + R"(","plaintext":)" + plaintext + "}";
}

tavo_uds_stats_t stats() {
  tavo_uds_stats_t s;
  tavo_uds_stats(&s);
  return s;
}

// Publishes one message and waits until the hub has finished it.
tavo_uds_stats_t feed(const std::string& topic, const std::string& text) {
  tavo_uds_stats_t before = stats();
  EXPECT_TRUE(g_pub->publish(topic, text));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (stats().messages == before.messages && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  tavo_uds_stats_t after = stats();
  EXPECT_GT(after.messages, before.messages) << topic;
  return {after.messages - before.messages, after.dispatched - before.dispatched, after.dropped - before.dropped,
          after.own_status - before.own_status, after.overflow - before.overflow};
}

// Waits until `pred` holds for the register.
bool register_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      tavo_register_guard guard;
      if (pred()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

tavo_subdev_list_t* device_add(const std::string& mac, dev_type_t type, const std::string& key, int32_t macId = 7) {
  tavo_subdev_list_t e{};
  tavo_text_copy(e.mac, mac.c_str());
  snprintf(e.mid, sizeof e.mid, "%s", "70100");
  tavo_text_copy(e.key, key.c_str());
  snprintf(e.name, sizeof e.name, "%s", "Plug");
  e.dev_type = type;
  e.macId = macId;
  e.online = 1;
  e.f_register = SERVER_REGISTERED;
  return product_add_subdev_to_host(&e);
}

std::unique_ptr<tavo_bus::Client> watch(const std::string& id, const std::vector<std::string>& filters,
                                        const tavo_bus::Login& login) {
  auto c = std::make_unique<tavo_bus::Client>(login, id);
  EXPECT_TRUE(c->connect());
  EXPECT_TRUE(c->subscribe(filters));
  return c;
}

// Opened payloads of what the host published on `topic` (the tool's own
// publications are seen too, and skipped) until `n` arrived or time ran out.
std::vector<cjson_ptr> opened_on(tavo_bus::Client& c, const std::string& topic, size_t n, const tavo_bus::Login& login,
                                 std::chrono::milliseconds timeout = 5s) {
  std::vector<cjson_ptr> got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    tavo_bus::Message m;
    if (!c.next(&m, 100) || m.topic != topic) continue;
    tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login);
    if (o.ok && o.cid == login.host_mac) got.push_back(tavo_json_parse(o.payload.c_str()));
  }
  return got;
}

// The positional record of a republished device information payload.
const cJSON* infolist_of(const cJSON* payload) {
  return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(payload, "plaintext"), "infolist");
}

std::string devinfo_body(const std::string& mac, const std::string& mid, int macId, int type, const std::string& hid,
                         const std::string& name, int f_register) {
  return R"({"t":"devinfo","infolist":[")" + mac + R"(",")" + mid + "\"," + std::to_string(macId) + "," +
         std::to_string(type) + R"(,0,")" + hid + R"(","V1.0","vend","DevKey-0123456789",")" + name + R"(","","",)" +
         std::to_string(f_register) + "]}";
}

}  // namespace

class Hub : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_board = new SharedBoard;
    g_board->SetUp();
    seed_home(*g_board);
    // The daemon makes the broker account and the random key.
    g_board->start_daemon();
    ASSERT_TRUE(g_board->wait_for_log("[LOCAL]:MQTT's local pub connection was successful", 30s));
    g_board->stop_daemon();

    setenv("TAVO_ROOT", g_board->root().c_str(), 1);
    tavo_board_init();
    std::string err;
    ASSERT_TRUE(tavo_bus::login_load(&g_login, &err)) << err;
    tavo_text_copy(tavo_dev_info.host_mac_str, g_login.host_mac.c_str());
    tavo_text_copy(tavo_dev_info.random_key, g_login.random_key.c_str());
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac.c_str());
    tavo_text_copy(tavo_dev_info.home_key, kHomeKey.c_str());
    g_login.home_key = kHomeKey;

    tavo_uds_pub_init();
    ASSERT_EQ(local_mqtt_service(), 0);
    ASSERT_EQ(tavo_uds_init(), 0);
    ASSERT_EQ(tavo_local_mqtt_sub(), 0);
    g_pub = std::make_unique<tavo_bus::Client>(g_login, "hub_test_pub");
    ASSERT_TRUE(g_pub->connect());
  }
  static void TearDownTestSuite() {
    g_pub.reset();
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_UDS, nullptr);
    product_host_list_reset();
    g_board->TearDown();
    delete g_board;
    // The process's board root goes back with the board: a later suite in
    // this process must not run its tools on a removed root.
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
  void SetUp() override { product_host_list_reset(); }
};

TEST_F(Hub, SubscribesTheFiltersInOrderWithTheHomeMac) {
  char filters[TAVO_UDS_FILTER_COUNT][64];
  ASSERT_EQ(tavo_uds_filters(filters), TAVO_UDS_FILTER_COUNT);
  // Every filter, written out: one mistyped filter silently loses a whole
  // kind of event.
  const std::vector<std::string> expected = {
      "devInfoHttp/#",     "roomInfoHttp/#",           "store4massage/event/#",  "/jsonStatus/#",
      "/online",           "/key",                     "mqtt/connect",           "/parameter",
      "/jsonRequest/#",    "/notice/#",                "room/set/#",             "Timer/set/#",
      "scene/set/#",       "/host",                    "/fastcon/pair",          "opGateway/info",
      "opGateway/tokens",  "opDevices/update/#",       "/binStatus/#",           "/jsonResponse/#",
      "scene/broadcast",   "/linkpad2/scenebroadcast", "soUpdate",               "delDevInfoHttp/#",
      "checkDevHttp",      "syncPersistentHttp",       "activationHttp",         "switchBindPush",
      "/notice",           "/jsonResponse/#",          "scene/bind/resp",        "scene/unbind/resp",
      "/appInsInfo",       "restore/cloud/touch",      "host/info/request",      "TimerInfo/" + kHomeMac,
      "/hb/" + kHomeMac + "/#", "/fakeStatus/" + kHomeMac + "/#",
  };
  EXPECT_EQ(std::vector<std::string>(std::begin(filters), std::end(filters)), expected);
  // "/check" has a row but no filter: nothing under it reaches the hub.
  for (const auto& f : filters) EXPECT_NE(std::string(f).rfind("/check", 0), 0u) << f;
}

TEST_F(Hub, DispatchTakesTheFirstRowWhoseTopicPrefixesTheTopic) {
  struct Case {
    std::string topic;
    int row;  // -1: no row
  } cases[] = {
      {"/online", 0},
      {"/onlineSub", 0},  // a prefix is enough
      {"/key", 1},
      {"/jsonStatus/" + kHomeMac + "/a1b2c3d4e5f6", 4},
      {"/fakeStatus/" + kHomeMac, 5},
      {"Timer/set/x", 6},
      {"/jsonRequest/a/b", 7},
      {"/hostname", 8},
      {"/checkRes", 10},
      {"opGateway/info", 11},
      {"opGateway/tokens", 12},
      {"/jsonResponse/a1b2c3d4e5f6", 15},
      {"TimerInfo/" + kHomeMac, 18},
      {"devInfoHttp/a/b", 19},
      {"delDevInfoHttp/a/b", 21},  // not taken by "devInfoHttp": the prefix is compared from the start
      {"room/set/x", 26},
      {"scene/set/x", 27},
      {"scene/set", -1},
      {"scene/setx", -1},
      {"/hb/" + kHomeMac + "/x", 29},
      {"/hbok/x", 29},
      {"/notice/x", 31},
      {"//notice/x", -1},
      {"scene/unbind/resp", 33},
      {"host/info/request", 36},
      {"nothing/here", -1},
  };
  int level = tavo_log_level_get();
  tavo_log_level_set(TAVO_LOG_DEBUG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    cjson_ptr payload(cJSON_CreateObject());
    CaptureStdout();
    int rc = event_dispatch_handle(c.topic.c_str(), payload.get());
    std::string out = GetCapturedStdout();
    if (c.row < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(out.find("topic can't paired"), std::string::npos);
      EXPECT_EQ(out.find("paired with row"), std::string::npos);
    } else {
      std::string row = "paired with row " + std::to_string(c.row) + " [" + event_handle_map[c.row].topic + "]";
      EXPECT_NE(out.find(row), std::string::npos) << out;
    }
  }
  tavo_log_level_set(level);
  EXPECT_EQ(event_dispatch_handle(nullptr, nullptr), -1);
}

TEST_F(Hub, JsonResponseTakesTheLastSegmentAsAMacOfTwelveToSixteen) {
  struct Case {
    const char* topic;
    int rc;
    const char* log;
  } cases[] = {
      {"/jsonResponse/a1b2c3d4e5f", -1, "length isn't between 12 and 16 , a1b2c3d4e5f"},
      {"/jsonResponse/a1b2c3d4e5f6", 0, nullptr},
      {"/jsonResponse/x/a1b2c3d4e5f60123", 0, nullptr},
      {"/jsonResponse/a1b2c3d4e5f601234", -1, "length isn't between 12 and 16"},
      {"/jsonResponse/", -1, "length isn't between 12 and 16"},
  };
  cjson_ptr payload(cJSON_CreateObject());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    CaptureStdout();
    EXPECT_EQ(event_dispatch_handle(c.topic, payload.get()), c.rc);
    std::string out = GetCapturedStdout();
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
  }
}

TEST_F(Hub, KeyFollowsTheSenderTheSelectorAndTheTopic) {
  const std::string dev = "a1b2c3d4e5f6";
  const std::string dev_key = "PlugOwnKey-01234";
  const std::string stranger = "ffeeddccbbaa";
  {
    tavo_register_guard guard;
    ASSERT_NE(device_add(dev, DEV_TYPE_UDP, dev_key), nullptr);
  }
  const std::string host = g_login.host_mac;
  const std::string random = g_login.random_key;
  const std::string dflt = TAVO_DEFAULT_KEY_VALUE;
  const std::string status = "/jsonStatus/" + kHomeMac + "/" + stranger;
  const std::string request = "/jsonRequest/" + kHomeMac + "/" + dev;
  struct Case {
    const char* what;
    std::string topic, cid, tcid;
    int i;
    std::string key;  // the one key that opens the envelope
  } cases[] = {
      {"home host, i 0: home key", "/host", kHomeMac, "", 0, kHomeKey},
      {"home host, i 1: default key", "/host", kHomeMac, "", 1, dflt},
      {"this host, i 0: random key", "/host", host, "", 0, random},
      {"registered device, i 0: its own key", "/host", dev, "", 0, dev_key},
      {"registered device, i 1: default key", "/host", dev, "", 1, dflt},
      {"stranger, i 0: random key", "/host", stranger, "", 0, random},
      {"stranger status with a home key: home key", status, stranger, "", 0, kHomeKey},
      {"request to a registered device: its key", request, stranger, dev, 0, dev_key},
      {"request to a registered device, i 1: still its key", request, host, dev, 1, dev_key},
      {"request to a stranger, i 1: default key", "/jsonRequest/x", kHomeMac, stranger, 1, dflt},
      {"request to a stranger, i 0: random key", "/jsonRequest/x", kHomeMac, stranger, 0, random},
  };
  const std::string body = payload_of("", "", R"({"cols":[],"dat":[]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavo_uds_stats_t d = feed(c.topic, envelope(body, c.i, c.cid, c.tcid, c.key));
    EXPECT_EQ(d.dispatched, 1u);
    // The same envelope under any other key is not opened.
    const std::string wrong = c.key == random ? kHomeKey : random;
    d = feed(c.topic, envelope(body, c.i, c.cid, c.tcid, wrong));
    EXPECT_EQ(d.dispatched, 0u);
    EXPECT_EQ(d.dropped, 1u);
  }
  // Without a home key a stranger's status falls back to the random key.
  // (The worker reads the keys under the register's lock.)
  {
    tavo_register_guard guard;
    tavo_dev_info.home_key[0] = '\0';
  }
  EXPECT_EQ(feed(status, envelope(body, 0, stranger, "", random)).dispatched, 1u);
  tavo_register_guard guard;
  tavo_text_copy(tavo_dev_info.home_key, kHomeKey.c_str());
}

TEST_F(Hub, EnvelopesBackToBackAreHandledInOrderAndBadOnesAreDropped) {
  const std::string mac = "c0ffee000001";
  const std::string topic = "devInfoHttp/" + kHomeMac + "/" + mac;
  auto env = [&](const std::string& name) {
    return envelope(payload_of(mac, "70100", devinfo_body(mac, "70100", 9, DEV_TYPE_UDP, "h", name, 1)), 1, kCloudCid,
                    mac, TAVO_DEFAULT_KEY_VALUE);
  };
  tavo_uds_stats_t d = feed(topic, env("first") + env("second"));
  EXPECT_EQ(d.dispatched, 2u);
  {
    tavo_register_guard guard;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "second");
  }

  // A string selector, a missing member, text that is no envelope: each
  // dropped with its warning, the worker going on with the next object.
  cjson_ptr bad(tavo_json_parse(env("third").c_str()));
  cJSON_ReplaceItemInObjectCaseSensitive(bad.get(), "i", cJSON_CreateString("1"));
  cjson_ptr no_tcid(tavo_json_parse(env("third").c_str()));
  cJSON_DeleteItemFromObjectCaseSensitive(no_tcid.get(), "tcid");
  CaptureStdout();
  d = feed(topic, tavo_json_print(bad.get()) + " noise " + tavo_json_print(no_tcid.get()) + "{not json}");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(d.dispatched, 0u);
  EXPECT_NE(out.find(" i type is error!"), std::string::npos);
  EXPECT_NE(out.find("cid_json or tcid_json or pack_json or i_json is null!"), std::string::npos);
  EXPECT_NE(out.find("message sub push json is null!"), std::string::npos);
  tavo_register_guard guard;
  EXPECT_STREQ(product_get_subdev_form_host(mac.c_str())->name, "second");
}

// The host reads back what it publishes itself (the retained restart
// settings after a restart, the "/key" that reopens pairing): the bus seals
// this host's events under the key the hub opens them with.
TEST_F(Hub, EventsThisHostPublishesAreOpenedByItsOwnHub) {
  ASSERT_EQ(product_set_restart_sw(0), 0);
  const char* body =
      R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":0},)"
      R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":3,"restart_day":4,)"
      R"("restart_hour":5,"restart_min":6,"restart_interval":7}}})";
  ASSERT_EQ(event_type_0_publish("/appInsInfo", nullptr, nullptr, body, 0), 0);
  EXPECT_TRUE(register_until([] { return product_get_restart_sw() == 1; }));
  EXPECT_EQ(product_get_restart_interval(), 7);
}

TEST_F(Hub, DevInfoHttpAddsUpdatesAndDeletesADeviceAndRepublishes) {
  const std::string mac = "cafe00000001";
  const std::string topic = "devInfoHttp/" + kHomeMac + "/" + mac;
  // One client per topic: a client's messages come in one line, and a wait
  // for one topic passes over the others.
  auto w = watch("devinfo_watch", {"devInfoHttp/#"}, g_login);
  auto can = watch("devinfo_checks", {"can/check"}, g_login);
  auto publish = [&](const std::string& t, const std::string& plaintext) {
    feed(t, envelope(payload_of(mac, "60", plaintext), 1, kCloudCid, mac, TAVO_DEFAULT_KEY_VALUE));
  };

  // New CAN device without an id or firmware text.
  publish(topic, devinfo_body(mac, "60", -1, DEV_TYPE_CAN, "", "Lamp", 0));
  int32_t id = -1;
  ASSERT_TRUE(register_until([&] {
    const tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    if (e != nullptr) id = e->macId;
    return e != nullptr;
  }));
  {
    tavo_register_guard guard;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    EXPECT_STREQ(e->hid, "7401938265510+QMR22C6V1.0.bin");
    EXPECT_EQ(e->f_register, SERVER_REGISTERED);
    EXPECT_GE(e->macId, 0);
    EXPECT_STREQ(e->name, "Lamp");
    e->online = 1;  // it reported since
  }
  auto republished = opened_on(*w, topic, 1, g_login);
  ASSERT_EQ(republished.size(), 1u);
  const cJSON* info = infolist_of(republished[0].get());
  EXPECT_EQ(cJSON_GetArrayItem(info, 2)->valueint, id);
  EXPECT_EQ(cJSON_GetArrayItem(info, 12)->valueint, SERVER_REGISTERED);
  // First contact: its bus process is asked for presence and status (the
  // bus's publishers run in parallel, so the two may arrive either way). The
  // hub also reads back the record the host republished, as it does at start,
  // and a device that has not reported yet is asked once more then.
  auto checks = opened_on(*can, "can/check", 4, g_login, 3s);
  ASSERT_GE(checks.size(), 2u);
  std::set<std::string> asked;
  for (const auto& c : checks) asked.insert(tavo_json_print(cJSON_GetObjectItemCaseSensitive(c.get(), "plaintext")));
  EXPECT_EQ(asked, (std::set<std::string>{R"({"cols":["online"],"dat":[1]})", R"({"cols":["status"],"dat":[1]})"}));

  // A rename keeps the id and the on-line flag and is not republished.
  publish(topic, devinfo_body(mac, "60", id, DEV_TYPE_CAN, "", "Desk lamp", SERVER_REGISTERED));
  ASSERT_TRUE(register_until([&] { return std::string(product_get_subdev_form_host(mac.c_str())->name) == "Desk lamp"; }));
  {
    tavo_register_guard guard;
    const tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    EXPECT_EQ(e->online, 1);
    EXPECT_EQ(e->macId, id);
  }
  EXPECT_TRUE(opened_on(*w, topic, 1, g_login, 500ms).empty());

  // The host's own deletion (a body) is ignored; the cloud's removes it.
  const std::string del = "delDevInfoHttp/" + kHomeMac + "/" + mac;
  publish(del, R"({"mac":"x"})");
  {
    tavo_register_guard guard;
    EXPECT_NE(product_get_subdev_form_host(mac.c_str()), nullptr);
  }
  publish(del, R"("")");
  EXPECT_TRUE(register_until([&] { return product_get_subdev_form_host(mac.c_str()) == nullptr; }));

  // A record for a device under an unknown parent is refused.
  const std::string orphan = "devInfoHttp/123456789abc/" + mac;
  CaptureStdout();
  publish(orphan, devinfo_body(mac, "60", -1, DEV_TYPE_CAN, "", "Lamp", 0));
  EXPECT_NE(GetCapturedStdout().find("This device does not belong to the devices under this home host."),
            std::string::npos);
  tavo_register_guard guard;
  EXPECT_EQ(product_get_subdev_form_host(mac.c_str()), nullptr);
}

TEST_F(Hub, DeletedUdpDeviceIsReleasedAndStaysRegistered) {
  const std::string mac = "a1b2c3d4e5f7";
  {
    tavo_register_guard guard;
    ASSERT_NE(device_add(mac, DEV_TYPE_UDP, "PlugOwnKey-01234", 5), nullptr);
  }
  auto w = watch("release_watch", {"devInfoHttp/#"}, g_login);
  auto availability = watch("release_availability", {"/availability/#"}, g_login);
  feed("delDevInfoHttp/" + kHomeMac + "/" + mac,
       envelope(payload_of(mac, "70100", "null"), 1, kCloudCid, mac, TAVO_DEFAULT_KEY_VALUE));
  {
    tavo_register_guard guard;
    const tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->f_register, SERVER_RELEASE);
    EXPECT_EQ(e->macId, -1);
    EXPECT_STREQ(e->name, "");
    EXPECT_EQ(e->online, 0);
  }
  auto record = opened_on(*w, "devInfoHttp/" + kHomeMac + "/" + mac, 1, g_login);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(cJSON_GetArrayItem(infolist_of(record[0].get()), 2)->valueint, -1);
  EXPECT_EQ(cJSON_GetArrayItem(infolist_of(record[0].get()), 12)->valueint, SERVER_RELEASE);
  // Its availability (retained "bound" from when it was added, then this).
  auto avail = opened_on(*availability, "/availability/" + kHomeMac + "/" + mac, 2, g_login, 3s);
  bool released = false;
  for (const auto& a : avail) {
    const cJSON* plain = cJSON_GetObjectItemCaseSensitive(a.get(), "plaintext");
    const char* reason = tavo_json_str(plain, "reason");
    if (reason != nullptr && std::string(reason) == "released") {
      released = true;
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(plain, "online")->valueint, 0);
    }
  }
  EXPECT_TRUE(released);
}

// A status the host published itself comes back through its own hub: it is
// not taken in again (that would store it and publish it once more, for
// ever). Statuses of the bus services, whatever MAC they seal under, and
// predicted statuses are taken in, in order, naming their device.
TEST_F(Hub, OwnStatusReadBackIsNotTakenInAgainOthersAre) {
  const std::string dev = "b1b2b3b4b5b6";
  const std::string dev_key = "PwrGwOwnKey-0123";
  tavo_subdev_list_t* e = nullptr;
  {
    tavo_register_guard guard;
    e = device_add(dev, DEV_TYPE_PWRGATEWAY, dev_key);
    ASSERT_NE(e, nullptr);
    const char status[] = R"({"opt":["Pow"],"p":[1],"t":"dat"})";
    ASSERT_NE(e->data, nullptr);
    memcpy(e->data, status, sizeof status);
  }
  tavo_request_queue_reset();
  ASSERT_EQ(tavo_request_queue_open(), 0);
  tavo_uds_stats_t before = stats();
  ASSERT_EQ(even_dev_ctrl_publish(e, UDS_TYPE_STATUS), 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (stats().messages == before.messages && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(stats().own_status - before.own_status, 1u);

  const std::string topic = "/jsonStatus/" + kHomeMac + "/" + dev;
  const std::string body = R"({"t":"dat","mac":")" + dev + R"(","mid":"70100","opt":["Pow"],"p":[0]})";
  struct Case {
    const char* what;
    std::string topic, cid, tcid, key;
  } cases[] = {
      {"bus service as the device", topic, dev, "", dev_key},
      {"bus service without a sender", topic, "", "", kHomeKey},
      {"bus service as this host, to no one", topic, g_login.host_mac, "", g_login.random_key},
      {"predicted", "/fakeStatus/" + kHomeMac + "/" + dev, kHomeMac, "0", kHomeKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(feed(c.topic, envelope(body, 0, c.cid, c.tcid, c.key)).dispatched, 1u);
    // The first request queued is this one: the host's own status before it
    // was not.
    request_type_t got{};
    ASSERT_EQ(tavo_request_queue_recv(&got), 0);
    EXPECT_EQ(std::string(got.data, got.size), tavo_json_print(tavo_json_parse(body.c_str()).get()));
    ASSERT_NE(got.ctx, nullptr);
    EXPECT_EQ(static_cast<const char*>(got.ctx), dev);  // the device, by MAC
    free(got.ctx);
    free(got.data);
  }
  tavo_request_queue_reset();
}

// A worker that cannot keep up (here held at the register's lock) lets the
// queue grow to its bound, no further: what comes beyond is refused and
// counted, and everything queued is still handled once the worker goes on.
TEST_F(Hub, QueueIsBoundedAndCountsWhatItRefuses) {
  const std::string env = envelope(payload_of("", "", R"({"cols":[],"dat":[]})"), 0, kHomeMac, "", kHomeKey);
  const int extra = 50;
  tavo_uds_stats_t before = stats();
  int accepted = 0;
  {
    tavo_register_guard guard;
    // The worker takes the first message and waits for the lock.
    ASSERT_EQ(local_env_receiver("/parameter", env.c_str()), 0);
    ++accepted;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (tavo_uds_queue_depth() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tavo_uds_queue_depth(), 0);
    for (int k = 0; k < 4096 + extra; ++k) {
      if (local_env_receiver("/parameter", env.c_str()) == 0) ++accepted;
    }
    EXPECT_EQ(tavo_uds_queue_depth(), 4096);
    EXPECT_EQ(stats().overflow - before.overflow, static_cast<unsigned long>(extra));
  }
  auto end = std::chrono::steady_clock::now() + 30s;
  while (stats().messages - before.messages < static_cast<unsigned long>(accepted) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stats().messages - before.messages, static_cast<unsigned long>(accepted));
  EXPECT_EQ(accepted, 4097);
}

// The scene service's answers to a switch binding reach the collector: once
// every item is answered the app's back end gets the whole list.
TEST_F(Hub, BindAnswersCompleteTheSwitchBinding) {
  auto res = watch("bind_watch", {"switchBindRes"}, g_login);
  cjson_ptr push = tavo_json_parse(
      R"({"t":"switchBindPush","type":1,"requestId":"hub-bind-1","isWaitReq":1,)"
      R"("config":[{"type":"bind","subMac":"a1a1a1a1a1a1","reqId":"r1"},{"type":"unbind","subMac":"a2a2a2a2a2a2","reqId":"r2"}]})");
  request_data_t req{};
  ASSERT_EQ(request_handle_switchBindPush(push.get(), &req, nullptr), 0);
  const struct {
    const char* topic;
    const char* answer;
  } answers[] = {{"scene/bind/resp", R"({"reqId":"r1","r":200})"}, {"scene/unbind/resp", R"({"reqId":"r2","r":500})"}};
  for (const auto& a : answers) {
    EXPECT_EQ(feed(a.topic, envelope(payload_of("", "", a.answer), 0, kHomeMac, "", kHomeKey)).dispatched, 1u);
  }
  auto got = opened_on(*res, "switchBindRes", 1, g_login);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tavo_json_print(cJSON_GetObjectItemCaseSensitive(got[0].get(), "plaintext")),
            R"({"t":"switchBindRes","requestId":"hub-bind-1","bindRes":[{"reqId":"r1","r":200},{"reqId":"r2","r":500}]})");
}

// A child's persistent events, retained by the host, are restored by its own
// hub after a restart, and so are records retained under the earlier seal
// (the parent's MAC as sender, this host's random key).
TEST_F(Hub, PersistentEventsRetainedByTheHostAreRestored) {
  const std::string parent_mac = "c1c2c3c4c5c6";
  tavo_subdev_list_t* parent = nullptr;
  tavo_subdev_list_t* children[3] = {};
  const char* const macs[3] = {"d1d1d1d1d1d1", "d2d2d2d2d2d2", "d3d3d3d3d3d3"};
  {
    tavo_register_guard guard;
    parent = device_add(parent_mac, DEV_TYPE_CENTCTRL, "CentOwnKey-01234");
    ASSERT_NE(parent, nullptr);
    for (int k = 0; k < 3; ++k) {
      tavo_subdev_list_t rec{};
      tavo_text_copy(rec.mac, macs[k]);
      tavo_text_copy(rec.mid, static_cast<const char*>("80001"));
      children[k] = product_add_subsubdev_to_host(parent, &rec);
      ASSERT_NE(children[k], nullptr);
    }
    ASSERT_EQ(product_subsubdev_event_insert(parent, children[0], R"({"e":1})", 0), 0);
  }
  auto events_of = [](tavo_subdev_list_t* c) {
    return c->event_list != nullptr ? getTheQueMsgNodeNumInList(c->event_list) : 0;
  };
  // The first child's events as the host retains them, under the second
  // child's name (which holds none yet, so the hub takes them in).
  {
    tavo_register_guard guard;
    tavo_subdev_list_t as_second = *children[0];
    tavo_text_copy(as_second.mac, macs[1]);
    ASSERT_EQ(event_event_persistent_publish(parent, &as_second), 0);
  }
  EXPECT_TRUE(register_until([&] { return events_of(children[1]) == 1; }, 10s));

  const std::string old_seal = envelope(R"({"mac":")" + parent_mac + R"(","sub":")" + macs[2] +
                                            R"(","mid":"80001","plaintext":["{\"e\":2}"]})",
                                        0, parent_mac, macs[2], g_login.random_key);
  // Other traffic of the hub (the host's own record read back) may be counted
  // in the same window; the restored event below is what shows the result.
  EXPECT_GE(feed(std::string("store4massage/event/") + macs[2], old_seal).dispatched, 1u);
  EXPECT_TRUE(register_until([&] { return events_of(children[2]) == 1; }));
}

class HubDaemon : public BoardFixture {
 protected:
  void TearDown() override {
    stop_daemon();
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
};

TEST_F(HubDaemon, DeviceInformationFromTheBusLandsInTheDaemon) {
  seed_home(*this);
  start_daemon(kFastBoard);
  ASSERT_TRUE(wait_for_log("clientid [master_control] sub 38 successfully", 60s));
  setenv("TAVO_ROOT", root().c_str(), 1);
  tavo_board_init();
  tavo_bus::Login login;
  std::string err;
  ASSERT_TRUE(tavo_bus::login_load(&login, &err)) << err;
  login.home_key = kHomeKey;
  g_login = login;

  const std::string mac = "cafe00000002";
  const std::string topic = "devInfoHttp/" + kHomeMac + "/" + mac;
  auto w = watch("daemon_watch", {topic}, login);
  tavo_bus::Client pub(login, "daemon_pub");
  ASSERT_TRUE(pub.connect());
  ASSERT_TRUE(pub.publish(topic, envelope(payload_of(mac, "60", devinfo_body(mac, "60", -1, DEV_TYPE_CAN, "", "Lamp", 0)),
                                          1, kCloudCid, mac, TAVO_DEFAULT_KEY_VALUE)));
  // What came back is the daemon's record: an id assigned and registered.
  auto got = opened_on(*w, topic, 1, login, 10s);
  ASSERT_EQ(got.size(), 1u) << daemon_log();
  const cJSON* info = infolist_of(got[0].get());
  EXPECT_GE(cJSON_GetArrayItem(info, 2)->valueint, 0);
  EXPECT_EQ(cJSON_GetArrayItem(info, 12)->valueint, SERVER_REGISTERED);
  EXPECT_STREQ(cJSON_GetArrayItem(info, 5)->valuestring, "7401938265510+QMR22C6V1.0.bin");
  // A later subscriber finds it retained.
  auto late = watch("daemon_late", {topic}, login);
  tavo_bus::Message m;
  ASSERT_TRUE(late->next(&m, 5000));
  EXPECT_TRUE(m.retained);

  // Deleted by the cloud: the retained record goes too, or the device would
  // come back at the next start.
  ASSERT_TRUE(pub.publish("delDevInfoHttp/" + kHomeMac + "/" + mac,
                          envelope(payload_of(mac, "60", R"("")"), 1, kCloudCid, mac, TAVO_DEFAULT_KEY_VALUE)));
  bool cleared = false;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cleared && std::chrono::steady_clock::now() < end) {
    tavo_bus::Message c;
    cleared = late->next(&c, 100) && c.topic == topic && c.payload.empty();
  }
  EXPECT_TRUE(cleared) << daemon_log();
  auto after = watch("daemon_after", {topic}, login);
  tavo_bus::Message gone;
  EXPECT_FALSE(after->next(&gone, 500)) << gone.payload;
}
