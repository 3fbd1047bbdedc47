// Binding, heart-beats, connection lists, the app's pages and login
// information, and the Bluetooth dialogue, through the request path in one
// process. The app and the sub-devices speak over real UDP sockets with the
// app client library; Bluetooth requests enter the request queue with their
// connection type, as the Bluetooth link hands them over, and what leaves by
// Bluetooth or the cloud is caught by writers installed for those ways out.
// Each test restores what it changes, so the suite passes one test per
// process or all in one. What a test changes in the register or the identity
// while the request thread runs, it changes under the register's lock, which
// the request thread holds for each request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"
#include "tavo_cloud_app.h"
#include "tavo_devlist.h"
#include "tavo_handle_bind.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_mid_config.h"
#include "tavo_socket.h"
#include "tavo_request_path.h"
#include "tavo_test_json.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/wireless/src/tavo_wifi_manager.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using tavo_app::Client;
using tavo_app::Envelope;
using tavo_test::num;
using tavo_test::print;
using tavo_test::str;

namespace {

// The host's own MAC, sixteen hex digits; SetUp writes it into both the record and the host list,
// and replies such as UBindok report it as "mac".
const char* const kHostMac = "02a0b1c2d3e41234";
// The first twelve digits of kHostMac. They match the six bytes SetUp copies into host_mac, and
// replies that name the host's Wi-Fi side (blekey, GnetOK, bleinfo, onlineSub lists) carry this
// form.
const char* const kWifiMac = "02a0b1c2d3e4";
const char* const kHomeMac = "02f0e1d2c3b45678";
const char* const kHomeKey = "HomeKey012345678";
const char* const kRandomKey = "HostRandomKey123";
const char* const kDevKey = "DeviceKey0123456";
// An app entry is added with this key, so replies to the app are opened with the home key.
const char* const kAppKey = kHomeKey;  // the app is bound with the home key
// Both models are in the model configuration that SetUpTestSuite writes. kUdpMid maps to type
// value 3 and kPanelMid to 6, and binding under them gives a UDP device and a central controller.
const char* const kUdpMid = "70205";   // models of the test's model configuration
const char* const kPanelMid = "60101";

// What left by a way the test catches (Bluetooth, the cloud).
struct Out {
  std::string text;
  std::string topic;
};
std::mutex g_out_mu;
std::condition_variable g_out_cv;
// One queue per connection type, indexed by dev_socket_t::type. The array is sized by
// SOCKET_CONNECT_TYPE_MAX so any type the request path writes to has a slot.
std::deque<Out> g_out[SOCKET_CONNECT_TYPE_MAX];

// Installed as the writer for Bluetooth and MQTT. It runs on the request thread, so the queue is
// changed under g_out_mu and waiters are woken. Returning 0 tells the caller the write went out.
int catch_write(const char* data, int size, const dev_socket_t* sock, const char*) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  g_out[sock->type].push_back({std::string(data, static_cast<std::size_t>(size)), sock->topic});
  g_out_cv.notify_all();
  return 0;
}

// Waits up to timeout for the first write of that type and removes it, so each call takes writes
// in order. Returns nullopt when nothing arrives, which lets tests assert that a request was left
// unanswered.
std::optional<Out> caught(connect_type_t type, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(g_out_mu);
  // The predicate guards against spurious wake-ups and against notifications meant for the other
  // connection type.
  if (!g_out_cv.wait_for(lk, timeout, [type] { return !g_out[type].empty(); })) return std::nullopt;
  Out o = g_out[type].front();
  g_out[type].pop_front();
  return o;
}

// A body as JSON (null when it is not).
cjson_ptr body_of(const std::optional<tavo_app::Reply>& r) {
  // A reply that could not be opened with the given key counts the same as no reply, so tests can
  // ASSERT_TRUE on the result.
  return r && r->opened ? tavo_json_parse(r->body.c_str()) : nullptr;
}

// A fixed field of a record set from a text.
template <std::size_t N>
void put(char (&field)[N], const char* text) {
  // The array size N comes from the field's type, so tavo_text_copy can bound the copy to the
  // field.
  tavo_text_copy(field, text);
}

// Defaults describe a registered, on-line UDP device of kUdpMid. An app entry (DEV_TYPE_MINIPRO)
// gets the home key and every other type gets kDevKey, which is the key the tests later open
// replies with.
tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, const char* mid = kUdpMid,
                               register_flag_t flag = SERVER_REGISTERED, uint8_t online = 1) {
  return tavo_test::add_test_device({.mac = mac, .type = type, .key = type == DEV_TYPE_MINIPRO ? kAppKey : kDevKey,
                                     .mid = mid, .online = online, .f_register = flag});
}

// Envelope for a packet from a sub-device: cid is its MAC. key_type 0 seals with key, which
// defaults to the device key, while callers pass 1 for packets under the default key.
Envelope as_device(const char* mac, int key_type = 0, const char* key = kDevKey) {
  Envelope e;
  e.cid = mac;
  e.key_type = key_type;
  e.key = key;
  return e;
}

// The Bluetooth envelope: no addresses, "pIn" instead.
std::string ble_packet(const std::string& body, int key_type) {
  // Sealed with the host's random key, which the Bluetooth dialogue hands out in its blekey reply.
  Envelope e;
  e.key_type = key_type;
  e.key = kRandomKey;
  cjson_ptr o = tavo_json_parse(tavo_app::build_packet(body, e).c_str());
  // The UDP envelope's address and message members are removed and "pIn" is added, so the request
  // path sees the packet in the form the Bluetooth link hands over.
  cJSON_DeleteItemFromObject(o.get(), "cid");
  cJSON_DeleteItemFromObject(o.get(), "tcid");
  cJSON_DeleteItemFromObject(o.get(), "msgId");
  cJSON_AddNumberToObject(o.get(), "pIn", 1);
  return tavo_json_print(o.get());
}

int ble_send(const std::string& text) {
  // No real socket stands behind a Bluetooth request: fd is -1 and only the type tells the request
  // path to answer through the Bluetooth writer, which catch_write replaces.
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_BLE;
  // Queues the packet for the request thread as raw data to parse. The return value only says
  // whether the post was queued; the answer arrives later through caught.
  return tavo_request_post(DATA_TYPE_NEED_PARSE, text.data(), text.size(), sock, nullptr);
}

// The next Bluetooth reply, opened; its envelope key type in *key_type.
cjson_ptr ble_reply(int* key_type = nullptr, std::chrono::milliseconds timeout = 2000ms) {
  std::optional<Out> o = caught(SOCKET_CONNECT_TYPE_BLE, timeout);
  if (!o) return nullptr;
  // Replies are opened with the random key whatever their key type, and key_type reports which one
  // the host chose.
  tavo_app::Reply r = tavo_app::open_reply(o->text, kRandomKey);
  if (key_type != nullptr) *key_type = r.key_type;
  return r.opened ? tavo_json_parse(r.body.c_str()) : nullptr;
}

std::string param(const std::string& key) {
  // Re-reads the parameter file on each call, so tests see what was written to disk rather than
  // what sits in memory. SetUp deletes the file first.
  cjson_ptr doc = tavo_json_parse(tavo_test::read_all(tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME)).c_str());
  // The member is printed as JSON, so strings keep their quotes: "Gnetkey" gives "\"GnK12345\""
  // and "GnetID" gives 3.
  return print(cJSON_GetObjectItemCaseSensitive(doc.get(), key.c_str()));
}

}  // namespace

// Each test starts from a fresh identity, host list and empty capture queues, and runs against the
// one request thread that the suite starts.
class Bind : public tavo_test::RequestPathSuite {
 protected:
  static void SetUpTestSuite() {
    // The model configuration maps kUdpMid to type value 3, kPanelMid to 6 and "80101" to 4. Any
    // other model, such as "12345" in DevicesBindWithTheirClassMembersAndKey, binds as no type.
    std::string data = board().mkdirs(TAVO_DATA_DIR);
    tavo_test::write_all(data + "/mid_config.json",
                         std::string(R"({")") + kUdpMid + R"(":{"type_value":3},")" + kPanelMid +
                             R"(":{"type_value":6},"80101":{"type_value":4}})");
    tavo_mid_config_reset();
    // If the configuration cannot be loaded, the request path is never started and the writers are
    // never installed, so the tests then fail on missing replies instead of hanging in setup.
    if (tavo_mid_config_init() != 0) return;
    request_path_start(false);
    // The writers are installed after the path starts and removed before it stops in
    // TearDownTestSuite, so no write of this suite reaches a real Bluetooth link or broker.
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_BLE, catch_write);
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, catch_write);
  }
  static void TearDownTestSuite() {
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_BLE, nullptr);
    socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, nullptr);
    request_path_stop();
    tavo_mid_config_reset();
  }
  void SetUp() override {
    RequestPathSuite::SetUp();
    if (HasFatalFailure()) return;
    // Each test starts without a parameter file. param therefore reads only what the test caused
    // to be saved, and the Bluetooth refusal test can check that none was written.
    unlink(tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME).c_str());
    tavo_dev_info_t fresh{};
    put(fresh.host_mac_str, kHostMac);
    put(fresh.home_mac_str, kHomeMac);
    put(fresh.default_key, TAVO_DEFAULT_KEY_VALUE);
    put(fresh.random_key, kRandomKey);
    put(fresh.home_key, kHomeKey);
    put(fresh.protocol_ver, "V3.2.MF");
    put(fresh.mid_str, "70503");
    put(fresh.homeHostMid_str, "70502_01");
    put(fresh.hid, "480917203366+QMR22C7V1.100.img");
    const uint8_t wifi[6] = {0x02, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4};
    // The binary host MAC; its bytes are those of kWifiMac.
    memcpy(fresh.host_mac, wifi, sizeof wifi);
    {
      // Requests read the record under the register's lock; the run-time
      // state is apart and atomic.
      tavo_register_guard reg;
      // The whole record is replaced in one assignment while the register lock is held, so a
      // request still in flight from the previous test never reads a half-copied identity.
      tavo_dev_info = fresh;
    }
    tavo_info_state_reset();
    product_host_list_reset();
    // The host list is reset to empty and then given the host's MAC before the linking lists are
    // set up again.
    put(product_get_host_list()->mac, kHostMac);
    product_host_linkinglist_init();
    std::lock_guard<std::mutex> lk(g_out_mu);
    // Captures left over from an earlier test would otherwise be taken by this test's first call
    // to caught.
    for (auto& q : g_out) q.clear();
  }
  void TearDown() override {
    // Wi-Fi state, queued binary command retries and the host list are reset here because tests
    // change them through requests (GnetDev, resets, heart-beats), so the next test starts clean.
    tavo_wifi_manager_reset();
    bincmd_retry_reset();
    product_host_list_reset();
    RequestPathSuite::TearDown();
  }

  // The app (registered or not) on its own address and port.
  std::unique_ptr<Client> app() { return Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.30", 0); }
  // A UDP sub-device on port 5001 of its own loopback address.
  std::unique_ptr<Client> device(int n) {
    return Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0." + std::to_string(40 + n),
                       tavo_app::kDeviceUdpPort);
  }

};

// ---- UBind ------------------------------------------------------------------

TEST_F(Bind, AppBindsUnderTheDefaultKeyAndLearnsTheHomeKeys) {
  {
    tavo_register_guard reg;
    // The network key and the two devices are set under the register lock because the request
    // thread may be reading the register at the same time.
    put(tavo_dev_info.Gnetkey, "GnK12345");
    add_device("a1b2c3d4e5f0", DEV_TYPE_FASTCON, "80101")->macId = 7;
    add_device("a1b2c3d4e5f1", DEV_TYPE_UDP)->macId = 12;
  }
  auto a = app();
  // An empty Envelope sends under the default key. devCnt is the app's own count and ends up in
  // the host list as miniproCnt.
  ASSERT_EQ(a->send(R"({"t":"UBind","devCnt":5,"idSync":1})", Envelope{}), 0);
  auto r = a->receive(2000, kAppKey);
  ASSERT_TRUE(r) << "no reply";
  // The reply comes back under key type 1, yet it is opened with kAppKey.
  EXPECT_EQ(r->key_type, 1);
  cjson_ptr b = body_of(r);
  ASSERT_TRUE(b) << r->raw;
  EXPECT_EQ(str(b.get(), "t"), "UBindok");
  EXPECT_EQ(str(b.get(), "mac"), kHostMac);
  EXPECT_EQ(str(b.get(), "mid"), "70502_01");
  EXPECT_EQ(str(b.get(), "key"), kHomeKey);
  EXPECT_EQ(str(b.get(), "Gnetkey"), "GnK12345");
  // Only the two entries added above are counted; the app entry that the bind itself creates is
  // not.
  EXPECT_EQ(num(b.get(), "devCnt"), 2);  // the two devices, not the app
  EXPECT_EQ(num(b.get(), "mappVer"), 2);
  // The id lists are split by device type: the Fastcon device's macId 7 appears in fIdList and the
  // UDP device's 12 in bIdList.
  EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "fIdList")), "[0,7]");
  EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "bIdList")), "[12]");
  EXPECT_EQ(cJSON_GetObjectItem(b.get(), "roomId"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(b.get(), "enable"), nullptr);

  {
    tavo_register_guard reg;
    // The bind registered the app as a sub-device named "miniApp", holding the home key and the
    // devCnt it sent.
    tavo_subdev_list_t* e = product_get_subdev_form_host("miniApp");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dev_type, DEV_TYPE_MINIPRO);
    EXPECT_STREQ(e->key, kHomeKey);
    EXPECT_EQ(product_get_host_list()->miniproCnt, 5u);
  }

  // Not yet enrolled while pairing: the app is told to hold back.
  {
    tavo_register_guard reg;
    // Match status 2 is what the test's comment calls pairing before enrolment; the reply then
    // carries enable 0 and no id lists.
    product_set_match_status(2);
  }
  ASSERT_EQ(a->send(R"({"t":"UBind"})", Envelope{}), 0);
  b = body_of(a->receive(2000, kAppKey));
  ASSERT_TRUE(b);
  EXPECT_EQ(num(b.get(), "enable"), 0);
  EXPECT_EQ(cJSON_GetObjectItem(b.get(), "fIdList"), nullptr);
}

TEST_F(Bind, DevicesBindWithTheirClassMembersAndKey) {
  {
    tavo_register_guard reg;
    put(tavo_dev_info.Gnetkey, "GnK12345");
    put(tavo_dev_info.nluhost, "nlu.example");
    tavo_dev_info.nluport = 8080;
    tavo_dev_info.homeId = 42;
  }
  // A table of binds: the packet, whether an answer is expected, the class the entry should get
  // and members the reply must carry. Each member is written as key=value, with the value as cJSON
  // prints it.
  struct Case {
    const char* name;
    const char* mac;
    std::string body;
    bool answered;
    dev_type_t cls;
    std::vector<std::string> members;  // expected "key=value" (values printed as JSON)
  } cases[] = {
      {"UDP device", "a1b2c3d4e501",
       std::string(R"({"t":"UBind","mid":")") + kUdpMid + R"(","ver":"1.2","devkey":")" + kDevKey +
           R"(","hid":"h1","lock":1,"scene":3})",
       true, DEV_TYPE_UDP, {"roomId=0", "udpVer=1"}},
      {"central controller", "a1b2c3d4e502",
       std::string(R"({"t":"UBind","mid":")") + kPanelMid + R"(","devkey":")" + kDevKey + R"("})", true,
       DEV_TYPE_CENTCTRL,
       {"roomId=0", R"(key="HomeKey012345678")", R"(Gnetkey="GnK12345")", "devCnt=1",
        R"(nluInfo={"nluHost":"nlu.example","nluPort":8080})", "homeId=42", "udpVer=1"}},
      {"model nobody configured", "a1b2c3d4e503",
       std::string(R"({"t":"UBind","mid":"12345","devkey":")") + kDevKey + R"("})", false, DEV_TYPE_NONE, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = device(n++);
    // The request thread logs to stdout, so capturing around the send and receive collects its
    // warnings for the checks below.
    CaptureStdout();
    // Each bind is sent under the default key (type 1), carrying the device key in "devkey".
    ASSERT_EQ(d->send(c.body, as_device(c.mac, 1)), 0);
    auto r = d->receive(c.answered ? 2000 : 500, kDevKey);
    std::string log = GetCapturedStdout();
    ASSERT_EQ(r.has_value(), c.answered) << log;
    // The lock is held from here to the end of the iteration, including the continue path, while
    // the entry's fields are read.
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(c.mac);
    if (!c.answered) {
      EXPECT_EQ(e, nullptr);
      EXPECT_NE(log.find("device type is none,ignore"), std::string::npos) << log;
      continue;
    }
    // The reply is sealed under key type 0 and opens with kDevKey, the key this bind just
    // delivered.
    EXPECT_EQ(r->key_type, 0);  // sealed with the key the device just gave
    cjson_ptr b = body_of(r);
    ASSERT_TRUE(b) << r->raw;
    EXPECT_EQ(str(b.get(), "t"), "UBindok");
    EXPECT_EQ(str(b.get(), "ver"), "V3.2.MF");
    EXPECT_EQ(str(b.get(), "hid"), "480917203366+QMR22C7V1.100.img");
    for (const std::string& m : c.members) {
      // For "nluInfo={...}" the key is the text before the first '=', so values that themselves
      // contain '=' would still compare as whole strings.
      std::string key = m.substr(0, m.find('='));
      EXPECT_EQ(key + "=" + print(cJSON_GetObjectItem(b.get(), key.c_str())), m);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dev_type, c.cls);
    EXPECT_STREQ(e->key, kDevKey);
    EXPECT_EQ(e->online, 1);
    if (c.cls == DEV_TYPE_UDP) {
      EXPECT_STREQ(e->ver, "1.2");
      EXPECT_STREQ(e->hid, "h1");
      EXPECT_EQ(e->lock, 1);
      EXPECT_EQ(e->scene, 3);
      // A UDP entry gets a heart-beat tick count other than TAVO_HB_TICKS_NEVER, so heart-beat
      // time-outs apply to it.
      EXPECT_NE(e->hb_ticks, TAVO_HB_TICKS_NEVER);
      // A new UDP device is told its room through its converter; this one
      // has no converter parameters yet, so the command cannot be built.
      EXPECT_NE(log.find("binParam is NULL, Unable to control!"), std::string::npos) << log;
    } else {
      EXPECT_EQ(e->hb_ticks, TAVO_HB_TICKS_NEVER);  // central controllers never time out
    }
  }
}

TEST_F(Bind, ShortIdsAndCountsAreCheckedBeforeTheyAreTaken) {
  // One registered UDP device is bound again with one suspect member per case, and macId shows
  // whether the value was taken.
  tavo_subdev_list_t* e = add_device("a1b2c3d4e511", DEV_TYPE_UDP);
  ASSERT_NE(e, nullptr);
  struct Case {
    const char* members;
    bool answered;
    int32_t macId;
  } cases[] = {
      {R"("GnetID":70000)", true, 4464},  // the low 16 bits
      {R"("GnetID":5)", true, 5},
      {R"("GnetID":-1)", false, 5},
      {R"("GnetID":1.5)", false, 5},
      {R"("GnetID":4294967296)", false, 5},
      {R"("lock":256)", false, 5},
      {R"("devCnt":-2)", false, 5},
      {R"("scene":1e300)", false, 5},
  };
  auto d = device(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    CaptureStdout();
    // No devkey is sent, so the entry keeps kDevKey and replies keep opening with it.
    ASSERT_EQ(d->send(std::string(R"({"t":"UBind",)") + c.members + "}", as_device(e->mac)), 0);
    auto r = d->receive(c.answered ? 2000 : 500, kDevKey);
    std::string log = GetCapturedStdout();
    // A rejected packet gets no reply at all, so the receive waits only 500 ms before concluding
    // that nothing was answered.
    EXPECT_EQ(r.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_NE(log.find("' is illegal!"), std::string::npos) << log;
    }
    tavo_register_guard reg;
    EXPECT_EQ(e->macId, c.macId);
  }
}

TEST_F(Bind, ReleasedDeviceWithItsOldKeyIsResetNotAnswered) {
  // The entry starts as SERVER_RELEASE with macId 9, which the test's comments describe as a
  // device the cloud has released.
  tavo_subdev_list_t* e = add_device("a1b2c3d4e521", DEV_TYPE_UDP, kUdpMid, SERVER_RELEASE);
  ASSERT_NE(e, nullptr);
  {
    tavo_register_guard reg;
    e->macId = 9;
  }
  auto d = device(2);
  CaptureStdout();
  // The same device key as before: the host logs the reset, queues it as a retried binary command
  // and sends no reply.
  ASSERT_EQ(d->send(std::string(R"({"t":"UBind","devkey":")") + kDevKey + R"("})", as_device(e->mac)), 0);
  EXPECT_FALSE(d->receive(500, kDevKey).has_value());
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("key paired,old devices,reset it."), std::string::npos) << log;
  // bincmd_retry_count counts queued commands for that MAC; at least one shows that the reset went
  // into the retry queue.
  EXPECT_GE(bincmd_retry_count(e->mac), 1) << log;  // the reset is queued for it
  {
    tavo_register_guard reg;
    EXPECT_EQ(e->f_register, SERVER_RELEASE);
  }

  // A new key: the device is someone else's now. It loses its registration
  // and short id, and is answered under its new key.
  const char* const kNewKey = "NewDeviceKey6789";
  CaptureStdout();
  // A different devkey moves the entry to SERVER_UNREGISTER, clears macId to -1 and stores the new
  // key. That is why the reply is opened with kNewKey.
  ASSERT_EQ(d->send(std::string(R"({"t":"UBind","devkey":")") + kNewKey + R"("})", as_device(e->mac)), 0);
  auto r = d->receive(2000, kNewKey);
  log = GetCapturedStdout();
  ASSERT_TRUE(r) << log;
  EXPECT_EQ(str(body_of(r).get(), "t"), "UBindok");
  EXPECT_NE(log.find("key unpaired,a1b2c3d4e521 devices change to unregister!"), std::string::npos) << log;
  tavo_register_guard reg;
  EXPECT_EQ(e->f_register, SERVER_UNREGISTER);
  EXPECT_EQ(e->macId, -1);
  EXPECT_STREQ(e->key, kNewKey);
}

// A device that was off-line comes back by binding again: the cloud hears
// of it through one connection status upload.
TEST_F(Bind, OfflineDeviceBindingAgainTriggersAnUpload) {
  // The UDP device starts off-line (online 0); the CAN device is on-line and serves as a witness
  // in the upload.
  tavo_subdev_list_t* e = add_device("a1b2c3d4e531", DEV_TYPE_UDP, kUdpMid, SERVER_REGISTERED, 0);
  add_device("a1b2c3d4e532", DEV_TYPE_CAN, "70101");
  ASSERT_NE(e, nullptr);
  auto d = device(3);
  ASSERT_EQ(d->send(R"({"t":"UBind"})", as_device(e->mac)), 0);
  ASSERT_TRUE(d->receive(2000, kDevKey).has_value());
  // Binding an off-line device sends one connection status through the MQTT writer, addressed to
  // "connect/" followed by the host MAC.
  std::optional<Out> up = caught(SOCKET_CONNECT_TYPE_MQTT, 2000ms);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->topic, std::string("connect/") + kHostMac);
  // The upload is opened with an empty key.
  tavo_app::Reply r = tavo_app::open_reply(up->text, "");
  cjson_ptr b = tavo_json_parse(r.body.c_str());
  ASSERT_TRUE(b) << up->text;
  // The list holds the on-line CAN device and the host's Wi-Fi MAC. The UDP device that just came
  // back is not in it, even though its entry is marked on-line below.
  EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "onlineSub")), std::string(R"(["a1b2c3d4e532",")") + kWifiMac + "\"]");
  tavo_register_guard reg;
  EXPECT_EQ(e->online, 1);
}

// ---- heart-beats and time -----------------------------------------------------

TEST_F(Bind, HeartBeatsAreAnsweredOnlyForBoundDevicesNamingThemselves) {
  tavo_subdev_list_t* bound = add_device("a1b2c3d4e541", DEV_TYPE_UDP);
  tavo_subdev_list_t* unnamed = add_device("a1b2c3d4e542", DEV_TYPE_UDP, "");
  tavo_subdev_list_t* released = add_device("a1b2c3d4e543", DEV_TYPE_UDP, kUdpMid, SERVER_RELEASE);
  ASSERT_TRUE(bound && unnamed && released);
  {
    tavo_register_guard reg;
    // A tick count of 0 lets the end of the test show that a heart-beat that was answered
    // refreshes it.
    bound->hb_ticks = 0;
  }
  struct Case {
    const char* name;
    const char* mac;
    const char* body;
    // The expected log line for a rejected heart-beat. Rejected heart-beats get no reply, so the
    // check relies on the captured log.
    const char* warning;  // null: answered
  } cases[] = {
      {"bound device", "a1b2c3d4e541", R"({"t":"hb","cid":"a1b2c3d4e541","RSSI":-61})", nullptr},
      {"no cid", "a1b2c3d4e541", R"({"t":"hb"})", "hb packet have not 'cid' key!"},
      {"cid of another device", "a1b2c3d4e541", R"({"t":"hb","cid":"a1b2c3d4e542"})", "hb packet cid is err!"},
      {"RSSI out of range", "a1b2c3d4e541", R"({"t":"hb","cid":"a1b2c3d4e541","RSSI":1e12})",
       "hb packet RSSI is err!"},
      {"no model: never bound", "a1b2c3d4e542", R"({"t":"hb","cid":"a1b2c3d4e542"})",
       "'a1b2c3d4e542' device may not be bound. It Rebinding required."},
      {"unknown sender", "a1b2c3d4e544", R"({"t":"hb","cid":"a1b2c3d4e544"})", "It Rebinding required."},
      {"released device", "a1b2c3d4e543", R"({"t":"hb","cid":"a1b2c3d4e543"})",
       "this device is waitting release,send the reset command and do not responese the hbok!"},
  };
  auto d = device(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    ASSERT_EQ(d->send(c.body, as_device(c.mac, 1)), 0);
    // Only the first case is answered. Each rejected case waits 500 ms to confirm that nothing
    // came back.
    auto r = d->receive(c.warning == nullptr ? 2000 : 500, kDevKey);
    std::string log = GetCapturedStdout();
    if (c.warning != nullptr) {
      EXPECT_FALSE(r.has_value());
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(r) << log;
    // hbok comes back under key type 1 even though the heart-beat was sent under key type 0.
    EXPECT_EQ(r->key_type, 1);
    EXPECT_EQ(r->body, R"({"t":"hbok"})");
    // Without a known status the device is asked for one.
    EXPECT_GE(bincmd_retry_count(c.mac), 1) << log;
  }
  tavo_register_guard reg;
  // The RSSI of -61 from the one accepted heart-beat was stored; the rejected 1e12 was not.
  EXPECT_EQ(bound->RSSI, -61);
  EXPECT_NE(bound->hb_ticks, 0u);
}

TEST_F(Bind, TimeIsAnsweredUnderTheDevicesKey) {
  add_device("a1b2c3d4e551", DEV_TYPE_UDP);
  auto d = device(5);
  ASSERT_EQ(d->send(R"({"t":"Utm"})", as_device("a1b2c3d4e551")), 0);
  cjson_ptr b = body_of(d->receive(2000, kDevKey));
  ASSERT_TRUE(b);
  EXPECT_EQ(str(b.get(), "t"), "resUtm");
  // Only the length of the time is checked, since its value depends on the clock.
  EXPECT_EQ(str(b.get(), "time").size(), 19u) << str(b.get(), "time");
}

// ---- connection status ---------------------------------------------------------

TEST_F(Bind, ConnectMarksDevicesAndListsTheBusSide) {
  // One device of each type, so the reply shows which types the connection list includes. CAN, 485
  // and central controller are listed; the rest are not.
  add_device("c0c0c0c0c001", DEV_TYPE_CAN, "70101");
  add_device("c0c0c0c0c002", DEV_TYPE_485, "70201", SERVER_REGISTERED, 0);
  add_device("c0c0c0c0c003", DEV_TYPE_CENTCTRL, kPanelMid);
  add_device("c0c0c0c0c004", DEV_TYPE_UDP);      // not listed
  add_device("c0c0c0c0c005", DEV_TYPE_WIFI);     // not listed
  add_device("c0c0c0c0c006", DEV_TYPE_GATEWAY);  // not listed
  add_device(kHomeMac, DEV_TYPE_PWRGATEWAY);     // the host itself: skipped
  add_device("miniApp", DEV_TYPE_MINIPRO);       // not listed
  // The CAN bus linking list gets one known device and one unknown MAC; the offline report must
  // remove both.
  ASSERT_EQ(product_linkinglist_candev_add("c0c0c0c0c001", "70101") >= 0, true);
  ASSERT_EQ(product_linkinglist_candev_add("c0c0c0c0c0aa", "70101") >= 0, true);

  auto d = device(6);
  int queued_before = 0, status_before = 0;
  // The count of messages queued for the local bus is read before the request so the check below
  // can expect exactly one more.
  local_mqtt_pending(&queued_before, &status_before);
  CaptureStdout();
  // Sent as plain text, outside an envelope.
  ASSERT_EQ(d->send_text(R"({"t":"connect","offlineSub":["c0c0c0c0c001","c0c0c0c0c0aa"],"onlineSub":["c0c0c0c0c002"]})"),
            0);
  auto r = d->receive(2000);
  std::string log = GetCapturedStdout();
  ASSERT_TRUE(r) << log;
  EXPECT_EQ(r->key_type, 1);
  cjson_ptr b = body_of(r);
  ASSERT_TRUE(b) << r->raw;
  EXPECT_EQ(num(b.get(), "online"), 1);
  EXPECT_EQ(str(b.get(), "mac"), kHomeMac);
  // The 485 device named in onlineSub is now on-line and joins the central controller and the
  // host's Wi-Fi MAC. The CAN device named in offlineSub is listed off-line.
  EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "onlineSub")),
            std::string(R"(["c0c0c0c0c002","c0c0c0c0c003",")") + kWifiMac + "\"]");
  EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "offlineSub")), R"(["c0c0c0c0c001"])");
  EXPECT_NE(log.find("delete success"), std::string::npos) << log;
  // The host's own home MAC, registered as a power gateway, is skipped with a log line rather than
  // listed.
  EXPECT_NE(log.find("is the host's own mac, skip it!"), std::string::npos) << log;
  // The on-line list also goes to the local bus (queued: no bus runs here).
  int queued = 0, status = 0;
  local_mqtt_pending(&queued, &status);
  EXPECT_EQ(queued, queued_before + 1);
  // Both CAN MACs from offlineSub are gone from the linking list, whether or not they were
  // registered.
  EXPECT_EQ(product_linkinglist_dev_get("c0c0c0c0c001", DEV_TYPE_CAN, 1), nullptr);
  EXPECT_EQ(product_linkinglist_dev_get("c0c0c0c0c0aa", DEV_TYPE_CAN, 0), nullptr);

  // Either list missing or not a list: nothing changes, nothing is answered.
  for (const char* bad : {R"({"t":"connect","onlineSub":[]})", R"({"t":"connect","offlineSub":[],"onlineSub":"x"})"}) {
    // Both bodies are rejected: the first has no offlineSub and the second has a string for
    // onlineSub. No reply and no change result.
    ASSERT_EQ(d->send_text(bad), 0);
    EXPECT_FALSE(d->receive(400).has_value()) << bad;
  }
}

// ---- the app's bus device pages and login information ---------------------------

TEST_F(Bind, BusDevicePagesSkipRegisteredDevicesAndStopAtTheEnd) {
  // The request names cid "miniApp", so an app entry must exist for it.
  add_device("miniApp", DEV_TYPE_MINIPRO);
  for (int i = 0; i < 40; ++i) {
    char mac[17];
    // MACs run from b0b0b0b00000 to b0b0b0b00039. The buffer of 17 holds the twelve characters
    // plus the terminator.
    snprintf(mac, sizeof mac, "b0b0b0b0%04d", i);
    ASSERT_GE(product_linkinglist_485dev_add(mac, "70201"), 0);
  }
  // Registering the first bus device removes it from the pages, leaving 39 unregistered; "c"
  // reports that 39.
  add_device("b0b0b0b00000", DEV_TYPE_485, "70201");  // the first one is registered
  struct Case {
    std::string i;
    bool answered;
    double next;
    int listed;
    const char* first;
  } cases[] = {
      {"0", true, 32, 32, "b0b0b0b00001"},
      {"32", true, 39, 7, "b0b0b0b00033"},
      {"39", true, 39, 0, nullptr},  // past the end: nothing, the index unchanged
      {"1000", true, 1000, 0, nullptr},
      {"-1", false, 0, 0, nullptr},
      {"2.5", false, 0, 0, nullptr},
      {"\"3\"", false, 0, 0, nullptr},
  };
  auto a = app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    Envelope e;
    e.key_type = 0;
    e.key = kAppKey;
    // Sent under key type 0 with the app key, the key the app entry holds.
    ASSERT_EQ(a->send(R"({"t":"subDev","mac":"x","cid":"miniApp","i":)" + c.i + "}", e), 0);
    auto r = a->receive(c.answered ? 2000 : 500, kAppKey);
    ASSERT_EQ(r.has_value(), c.answered);
    if (!r) continue;
    cjson_ptr b = body_of(r);
    ASSERT_TRUE(b);
    // "i" in the reply is the index to ask for next. At or past the end, the index asked for is
    // returned unchanged.
    EXPECT_EQ(num(b.get(), "i"), c.next);
    EXPECT_EQ(num(b.get(), "c"), 39);
    EXPECT_EQ(num(b.get(), "r"), 200);
    EXPECT_EQ(str(b.get(), "tcid"), "0");
    EXPECT_EQ(str(b.get(), "cid"), kHomeMac);
    const cJSON* list = cJSON_GetObjectItem(b.get(), "list");
    ASSERT_EQ(cJSON_GetArraySize(list), c.listed);
    if (c.first != nullptr) {
      EXPECT_EQ(print(cJSON_GetArrayItem(list, 0)), std::string(R"({"mac":")") + c.first + R"(","on":1,"mid":"70201"})");
    }
  }
}

TEST_F(Bind, LoginInformationByRegistrationAndOption) {
  {
    tavo_register_guard reg;
    put(tavo_dev_info.mqttUser, "user1");
    put(tavo_dev_info.mqttPsw, "0123456789abcdef0123456789abcdef");
    put(tavo_dev_info.redisPsw, "fedcba9876543210fedcba9876543210");
    // One registered device with no short id and one unregistered device. macId 0 counts as none,
    // so the request hands one out.
    tavo_subdev_list_t* reg_dev = add_device("a1b2c3d4e561", DEV_TYPE_UDP);
    add_device("a1b2c3d4e562", DEV_TYPE_UDP, kUdpMid, SERVER_UNREGISTER);
    ASSERT_NE(reg_dev, nullptr);
    reg_dev->macId = 0;  // none yet: one is handed out
  }
  struct Case {
    const char* mac;
    const char* names;
    std::string expected;  // the whole reply body, or "" for none
  } cases[] = {
      {"a1b2c3d4e561", R"(["mqttUser","mqttPsw","redisPsw","mqttPort","GnetID"])",
       R"({"t":"loginInfoRes","r":200,"loginInfo":{"mqttUser":"user1","mqttPsw":"0123456789abcdef0123456789abcdef",)"
       R"("redisPsw":"fedcba9876543210fedcba9876543210","mqttPort":1883,"GnetID":2}})"},
      {"a1b2c3d4e561", R"(["mqttPort","nothing","mqttUser"])",
       R"({"t":"loginInfoRes","r":406,"loginInfo":{"mqttPort":1883}})"},
      {"a1b2c3d4e562", R"(["mqttUser"])", R"({"t":"loginInfoRes","r":404,"loginInfo":{}})"},
      {"a1b2c3d4e561", R"("mqttUser")", ""},
  };
  auto d = device(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + " " + c.names);
    ASSERT_EQ(d->send(std::string(R"({"t":"getLoginInfo","loginInfo":)") + c.names + "}", as_device(c.mac)), 0);
    // Unanswered cases wait 500 ms; answered ones are compared as whole body texts, member order
    // included.
    auto r = d->receive(c.expected.empty() ? 500 : 2000, kDevKey);
    ASSERT_EQ(r.has_value(), !c.expected.empty());
    if (r) {
      EXPECT_EQ(r->body, c.expected);
    }
  }
}

// ---- enrolment -------------------------------------------------------------------

// The key goes to the app by its resend channel, not as a reply; only a host
// that holds a key and is not enrolled yet answers at all.
TEST_F(Bind, ActivationKeyGoesByTheResendChannel) {
  add_device("miniApp", DEV_TYPE_MINIPRO);
  Envelope e;
  e.key_type = 0;
  e.key = kAppKey;
  auto a = app();
  struct Case {
    // The table pairs the network key and activation state set before the request with whether the
    // app is answered and the activation state afterwards.
    const char* gnetkey;
    int activation;
    bool answered;
    int activation_after;
  } cases[] = {
      {"GnK12345", 0, true, 2},
      {"GnK12345", 2, false, 2},
      {"", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gnetkey) + " " + std::to_string(c.activation));
    {
      tavo_register_guard reg;
      put(tavo_dev_info.Gnetkey, c.gnetkey);
      // The key and activation state are set under the register lock, because the request thread
      // reads them while handling the request.
      tavo_dev_info.is_activation = c.activation;
    }
    CaptureStdout();
    ASSERT_EQ(a->send(R"({"t":"activation"})", e), 0);
    cjson_ptr b = body_of(a->receive(c.answered ? 2000 : 500, kAppKey));
    std::string log = GetCapturedStdout();
    if (c.answered) {
      ASSERT_TRUE(b) << log;
      EXPECT_EQ(str(b.get(), "t"), "activationRes");
      EXPECT_EQ(str(b.get(), "Gnetkey"), c.gnetkey);
    } else {
      EXPECT_FALSE(b);
      EXPECT_NE(log.find("host isn't need to activated!"), std::string::npos) << log;
    }
    tavo_register_guard reg;
    // product_get_activation is read under the lock, since the request just handled may have
    // changed it.
    EXPECT_EQ(product_get_activation(), c.activation_after);
  }
  // Called once the cases have run, including the answered one.
  checkRes_send_retry_cansle();
}

// ---- the Bluetooth dialogue --------------------------------------------------------

TEST_F(Bind, BluetoothDialogueGivesTheKeyAndTheBusDevices) {
  for (const char* mac : {"d0d0d0d0d001", "d0d0d0d0d002", "d0d0d0d0d003"}) {
    // Three CAN bus devices in the linking list; blekey reports them as subCnt 3, and subBDev
    // pages list them.
    ASSERT_GE(product_linkinglist_candev_add(mac, "70101"), 0);
  }
  int key_type = -1;
  // "bind" is sent under key type 1, and the blekey reply also comes under key type 1. It carries
  // the random key, the Wi-Fi MAC and the bus device count.
  ASSERT_EQ(ble_send(ble_packet(R"({"t":"bind"})", 1)), 0);
  cjson_ptr b = ble_reply(&key_type);
  ASSERT_TRUE(b);
  EXPECT_EQ(key_type, 1);
  EXPECT_EQ(tavo_json_print(b.get()), std::string(R"({"t":"blekey","key":")") + kRandomKey + R"(","mac":")" + kWifiMac +
                                          R"(","IsCP":1,"subCnt":3,"Gnet":2})");

  // From here on under the key the app just learnt.
  struct Case {
    const char* i;
    const char* list;  // null: no answer
  } cases[] = {
      {"0", "d0d0d0d0d001|70101#d0d0d0d0d002|70101#d0d0d0d0d003|70101"},
      {"2", "d0d0d0d0d003|70101"},
      {"3", ""},
      {"-1", nullptr},
      {"0.5", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    // Later packets are sealed under key type 0 with the random key that blekey just gave out.
    ASSERT_EQ(ble_send(ble_packet(std::string(R"({"t":"subBDev","i":)") + c.i + "}", 0)), 0);
    b = ble_reply(&key_type, c.list != nullptr ? 2000ms : 400ms);
    ASSERT_EQ(b != nullptr, c.list != nullptr);
    if (!b) continue;
    EXPECT_EQ(key_type, 0);
    // The reply always carries "i":0, whatever index was asked for.
    EXPECT_EQ(tavo_json_print(b.get()), std::string(R"({"t":"subBList","i":0,"list":")") + c.list + "\"}");
  }

  // Logged only.
  ASSERT_EQ(ble_send(ble_packet(R"({"t":"bleCheck"})", 0)), 0);
  // bleCheck is handled without sending anything back over Bluetooth.
  EXPECT_FALSE(ble_reply(nullptr, 400ms));
}

TEST_F(Bind, NetworkKeyAndWiFiAreStoredAndTheJoinStarts) {
  const std::string good =
      R"({"t":"GnetDev","GnetID":3,"GnetKey":"GnK12345","BleinfoSend":1,"ssid":"home net","psw":"pa'ss$x;`y`","host":"dis.example"})";
  CaptureStdout();
  ASSERT_EQ(ble_send(ble_packet(good, 0)), 0);
  int key_type = -1;
  cjson_ptr b = ble_reply(&key_type);
  std::string log = GetCapturedStdout();
  ASSERT_TRUE(b) << log;
  EXPECT_EQ(key_type, 0);
  EXPECT_EQ(tavo_json_print(b.get()),
            std::string(R"({"t":"GnetOK","GNetID":3,"mac":")") + kWifiMac + R"(","mid":"70503","ver":"V3.2.MF"})");
  // host is kept and reread after each failing case to show that ssid never changes.
  tavo_host_info_t* host = product_get_host_list();
  EXPECT_STREQ(host->Gnetkey, "GnK12345");
  EXPECT_EQ(host->GnetID, 3u);
  EXPECT_STREQ(host->ssid, "home net");
  EXPECT_STREQ(host->wifiPsw, "pa'ss$x;`y`");
  EXPECT_STREQ(product_get_Gnetkey(), "GnK12345");
  EXPECT_STREQ(product_get_dis_host(), "dis.example");
  // The discovery port 1812 does not come from the packet, which sets only the host.
  EXPECT_EQ(product_get_dis_port(), 1812);
  // Kept for the next start.
  EXPECT_EQ(param("Gnetkey"), R"("GnK12345")");
  EXPECT_EQ(param("GnetID"), "3");
  EXPECT_EQ(param("ssid"), R"("home net")");
  EXPECT_EQ(param("wifiPsw"), R"("pa'ss$x;`y`")");
  EXPECT_EQ(param("disport"), "1812");
  // The lighting module takes the mesh key from the first 8 hexadecimal
  // digits of the network key; this one has none.
  EXPECT_NE(log.find("[FASTCON]Gnet key is not 8 hex digits, AT+SETINFO not queued"), std::string::npos) << log;
  // The join starts; this board has no Wi-Fi supplicant, so it says so.
  for (const char* step : {"wifi on failed!", "wifi run failed , give up connect!"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
  }

  // Anything missing, of the wrong type, out of range or too long for where
  // it is kept: said, and nothing changes.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  } cases[] = {
      {"no GnetID", R"("GnetID":3,)", ""},
      {"GnetID a text", R"("GnetID":3)", R"("GnetID":"3")"},
      {"GnetID negative", R"("GnetID":3)", R"("GnetID":-3)"},
      {"GnetID beyond 32 bits", R"("GnetID":3)", R"("GnetID":4294967296)"},
      {"no BleinfoSend", R"("BleinfoSend":1,)", ""},
      {"key of nine characters", "GnK12345", "GnK123456"},
      {"empty key", "GnK12345", ""},
      {"no host", R"(,"host":"dis.example")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = good;
    // Each case changes one part of the good packet: replacing "\"GnetID\":3," with "" removes the
    // member, and "GnK12345" becomes "GnK123456" for the nine-character key.
    body.replace(body.find(c.from), strlen(c.from), c.to);
    // The SSID is also changed to "other", so if the packet were stored, ssid would no longer read
    // "home net".
    body.replace(body.find("home net"), 8, "other");
    CaptureStdout();
    ASSERT_EQ(ble_send(ble_packet(body, 0)), 0);
    EXPECT_FALSE(ble_reply(nullptr, 400ms));
    log = GetCapturedStdout();
    // Every case is refused the same way: "package is invalid!" logged, no reply sent, and the
    // stored SSID left as before.
    EXPECT_NE(log.find("package is invalid!"), std::string::npos) << log;
    EXPECT_STREQ(host->ssid, "home net");
  }
}

TEST_F(Bind, HomeBindMakesOrJoinsTheHome) {
  struct Case {
    const char* name;
    std::string body;
    // A null home MAC marks a refused case; the other fields are what the host should hold after
    // an accepted one.
    const char* home_mac;  // null: refused
    const char* home_key;
    int home_id;
  } cases[] = {
      {"first host of home 42", R"({"t":"homeBind","homeId":42,"homeMac":"","homeKey":""})", "001AB60400000042",
       kRandomKey, 42},
      {"joining a home", R"({"t":"homeBind","homeId":7,"homeMac":"0a0b0c0d0e0f1111","homeKey":"JoinedHomeKey123"})",
       "0a0b0c0d0e0f1111", "JoinedHomeKey123", 7},
      {"largest id that fits", R"({"t":"homeBind","homeId":99999999,"homeMac":"","homeKey":""})", "001AB60499999999",
       kRandomKey, 99999999},
      {"id too long for the made-up MAC", R"({"t":"homeBind","homeId":100000000,"homeMac":"","homeKey":""})",
       nullptr, nullptr, 0},
      {"negative id", R"({"t":"homeBind","homeId":-42,"homeMac":"","homeKey":""})", nullptr, nullptr, 0},
      {"short home key", R"({"t":"homeBind","homeId":7,"homeMac":"0a0b0c0d0e0f1111","homeKey":"short"})", nullptr,
       nullptr, 0},
      {"home MAC too long", R"({"t":"homeBind","homeId":7,"homeMac":"0a0b0c0d0e0f11112","homeKey":"JoinedHomeKey123"})",
       nullptr, nullptr, 0},
      {"no homeKey", R"({"t":"homeBind","homeId":7,"homeMac":""})", nullptr, nullptr, 0},
      {"homeId a text", R"({"t":"homeBind","homeId":"7","homeMac":"","homeKey":""})", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      tavo_register_guard reg;
      // Each case starts from the same identity, so a refused case can be checked against kHomeMac
      // and kHomeKey whatever the case before it stored.
      put(tavo_dev_info.home_mac_str, kHomeMac);
      put(tavo_dev_info.home_key, kHomeKey);
      tavo_dev_info.homeId = 0;
    }
    CaptureStdout();
    ASSERT_EQ(ble_send(ble_packet(c.body, 0)), 0);
    int key_type = -1;
    cjson_ptr b = ble_reply(&key_type, c.home_mac != nullptr ? 2000ms : 400ms);
    std::string log = GetCapturedStdout();
    if (c.home_mac == nullptr) {
      EXPECT_FALSE(b);
      EXPECT_NE(log.find("data illegal!"), std::string::npos) << log;
      // A refused bind leaves the home MAC and key unchanged.
      EXPECT_STREQ(product_get_mac_str(), kHomeMac);
      EXPECT_STREQ(product_get_home_key(), kHomeKey);
      continue;
    }
    ASSERT_TRUE(b) << log;
    EXPECT_EQ(key_type, 0);
    EXPECT_EQ(tavo_json_print(b.get()), std::string(R"({"t":"homeBindOk","homeMac":")") + c.home_mac +
                                            R"(","homeKey":")" + c.home_key + R"(","homeMid":"70502_01"})");
    EXPECT_STREQ(product_get_mac_str(), c.home_mac);
    EXPECT_STREQ(product_get_home_key(), c.home_key);
    EXPECT_EQ(product_get_homeId(), c.home_id);
    // An accepted bind is also written to the parameter file, with the MAC stored as a string and
    // the id as a number.
    EXPECT_EQ(param("homeMac"), std::string("\"") + c.home_mac + "\"");
    EXPECT_EQ(param("homeId"), std::to_string(c.home_id));
  }

  // The cloud domain and the active flag come along when given; the domain
  // also goes to the local bus as a host parameter (queued: no bus runs here).
  int queued_before = 0, status_before = 0;
  local_mqtt_pending(&queued_before, &status_before);
  // This bind also carries a domain and the active flag; besides the identity it stores the API
  // domain and queues one local-bus message.
  ASSERT_EQ(ble_send(ble_packet(
                R"({"t":"homeBind","homeId":5,"homeMac":"","homeKey":"","domain":"api.example","isActive":1})", 0)),
            0);
  EXPECT_TRUE(ble_reply());
  EXPECT_STREQ(product_get_host_list()->APIDomain, "api.example");
  EXPECT_EQ(param("domain"), R"("api.example")");
  EXPECT_EQ(product_get_active_status(), 1);
  int queued = 0, status = 0;
  local_mqtt_pending(&queued, &status);
  EXPECT_EQ(queued, queued_before + 1);
}

// The dialogue hands out the host's keys and takes its home identity: by any
// other way in than Bluetooth it is dropped unanswered, plain or sealed, and
// nothing changes.
TEST_F(Bind, BluetoothDialogueIsRefusedByEveryOtherWay) {
  ASSERT_GE(product_linkinglist_candev_add("d0d0d0d0d001", "70101"), 0);
  auto peer = app();
  ASSERT_TRUE(peer);
  Envelope plain;
  plain.enveloped = false;
  // Key type 1 with an empty key: the packet is sealed under the default key, from an address that
  // is not registered.
  const Envelope sealed = as_device("a1a1a1a1a1a1", 1, "");
  const std::string bodies[] = {
      R"({"t":"homeBind","homeId":42,"homeMac":"","homeKey":""})",
      R"({"t":"homeBind","homeId":7,"homeMac":"0a0b0c0d0e0f1111","homeKey":"JoinedHomeKey123"})",
      R"({"t":"bind"})",
      R"({"t":"subBDev","i":0})",
      R"({"t":"GnetDev","GnetID":3,"GnetKey":"GnK12345","BleinfoSend":1,"ssid":"x","psw":"y","host":"dis.example"})",
      R"({"t":"bleCheck"})",
  };
  for (const std::string& body : bodies) {
    // Each body is tried by three ways in: plain UDP, UDP under the default key, and a cloud
    // packet posted directly as an MQTT request.
    for (const char* way : {"UDP plain", "UDP default key", "cloud plain"}) {
      SCOPED_TRACE(std::string(way) + " " + body);
      CaptureStdout();
      if (std::string(way) == "cloud plain") {
        dev_socket_t sock{};
        sock.fd = -1;
        sock.type = SOCKET_CONNECT_TYPE_MQTT;
        // A cloud packet needs no broker: it is posted straight into the request queue with the
        // MQTT type, and any reply would reach the MQTT writer.
        ASSERT_EQ(tavo_request_post(DATA_TYPE_NEED_PARSE, body.data(), body.size(), sock, nullptr), 0);
        EXPECT_FALSE(caught(SOCKET_CONNECT_TYPE_MQTT, 400ms));
      } else {
        ASSERT_EQ(peer->send(body, std::string(way) == "UDP plain" ? plain : sealed), 0);
        EXPECT_FALSE(peer->receive(400).has_value());
      }
      std::string log = GetCapturedStdout();
      // Every way in logs the same drop line, showing that the request was refused for its
      // connection type rather than lost.
      EXPECT_NE(log.find("is served over Bluetooth only, dropped"), std::string::npos) << log;
    }
  }
  EXPECT_STREQ(product_get_mac_str(), kHomeMac);
  EXPECT_STREQ(product_get_home_key(), kHomeKey);
  EXPECT_EQ(product_get_homeId(), 0);
  EXPECT_STREQ(product_get_host_list()->Gnetkey, "");
  // SetUp removed the parameter file; no body by any way wrote one.
  EXPECT_FALSE(tavo_test::exists(tavo_path(TAVO_DATA_DIR TAVO_PARAMS_FILE_NAME)));
}

TEST_F(Bind, WiFiJoinResultGoesToTheAppOverBluetooth) {
  struct Case {
    int state;
    int wificon;
    bool completes;  // pairing completes a little later
  } cases[] = {{TAVO_BLEINFO_WIFI_CONNECTED, 1, true}, {0, -1, false}, {4, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    CaptureStdout();
    // The bleinfo packet is built and sent directly, not as a request, and goes out through the
    // Bluetooth writer under key type 0.
    ASSERT_EQ(tavo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, tavo_bleinfo_ctx(c.state)), 0);
    int key_type = -1;
    cjson_ptr b = ble_reply(&key_type);
    std::string log = GetCapturedStdout();
    ASSERT_TRUE(b) << log;
    EXPECT_EQ(key_type, 0);
    EXPECT_EQ(tavo_json_print(b.get()), std::string(R"({"t":"bleinfo","mac":")") + kWifiMac +
                                            R"(","mid":"70503","ver":"V3.2.MF","wificon":)" +
                                            std::to_string(c.wificon) + "}");
    // The "match_done" timer stands for the pairing completing later. It is deleted here so it
    // cannot fire during a later test.
    int done = tavo_timer_find("match_done");
    EXPECT_EQ(done >= 0, c.completes) << log;
    if (done >= 0) tavo_timer_delete(&done);
  }
}

// ---- the daemon as a whole ----------------------------------------------------------

class DaemonBind : public BoardFixture {};

// The real program on a simulated board: the app and a UDP device bind, the
// device's heart-beat is answered, all over the daemon's own sockets.
TEST_F(DaemonBind, AppAndDeviceBindAndTheDeviceHeartBeats) {
  // Writes to the board's data directory before the daemon starts, so it reads this model
  // configuration when it starts.
  tavo_test::write_all(board("/data/domuso/data/mid_config.json"),
                       std::string(R"({")") + kUdpMid + R"(":{"type_value":3}})");
  // TAVO_SLEEP_SCALE is set to 0.01 for the daemon run.
  start_daemon({{"TAVO_SLEEP_SCALE", "0.01"}});
  // The random key log line means the daemon has finished its identity setup; the host MAC file it
  // wrote is read next.
  ASSERT_TRUE(wait_for_log("randomkey -> ", 20s)) << daemon_log();
  const std::string host_id = tavo_test::read_all(board(TAVO_DATA_DIR TAVO_MAC_FILE_NAME));
  // A MAC of 16 characters; the UBind reply must report exactly this identity.
  ASSERT_EQ(host_id.size(), 16u);

  auto a = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.60", 0);
  std::optional<tavo_app::Reply> r;
  // The sockets may still be coming up.
  for (int i = 0; i < 20 && !r; ++i) {
    ASSERT_EQ(a->send(R"({"t":"UBind","devCnt":0})", Envelope{}), 0);
    r = a->receive(500);
  }
  ASSERT_TRUE(r) << daemon_log();
  EXPECT_EQ(r->key_type, 1);
  cjson_ptr b = body_of(r);
  ASSERT_TRUE(b) << r->raw;
  EXPECT_EQ(str(b.get(), "t"), "UBindok");
  EXPECT_EQ(str(b.get(), "mac"), host_id);
  EXPECT_EQ(num(b.get(), "mappVer"), 2);

  auto d = Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.61", tavo_app::kDeviceUdpPort);
  const char* const kMac = "a1b2c3d4e5a1";
  // The device binds under the default key (type 1) and delivers kDevKey; the reply comes under
  // key type 0 with that key.
  ASSERT_EQ(d->send(std::string(R"({"t":"UBind","mid":")") + kUdpMid + R"(","devkey":")" + kDevKey + R"("})",
                    as_device(kMac, 1)),
            0);
  r = d->receive(2000, kDevKey);
  ASSERT_TRUE(r) << daemon_log();
  EXPECT_EQ(r->key_type, 0);
  EXPECT_EQ(num(body_of(r).get(), "udpVer"), 1);
  // The heart-beat is sent under key type 0 with the device key, the key the bind just stored.
  ASSERT_EQ(d->send(std::string(R"({"t":"hb","cid":")") + kMac + "\"}", as_device(kMac)), 0);
  r = d->receive(2000, kDevKey);
  ASSERT_TRUE(r) << daemon_log();
  EXPECT_EQ(r->body, R"({"t":"hbok"})");
}
