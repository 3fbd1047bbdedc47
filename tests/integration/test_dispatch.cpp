// The request path in one process: packets sent over real sockets (inside the
// test binary's own network namespace) reach handlers registered the way the
// daemon's are, and the encrypted replies come back by the way each sender is
// reached.
// The sockets and the request thread are process-wide: the suite starts them
// once and stops them at its end; each test restores what it changes, so the
// tests pass one per process (as ctest runs them) or all in one.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "board_fixture.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"
#include "tavo_cloud_event.h"
#include "tavo_devlist.h"
#include "tavo_handle.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/wireless/tavo_combo_data.h"
#include "tavo_request_path.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The link receiver changes it under the register lock.
uint8_t online_of(const tavo_subdev_list_t* dev) {
  tavo_register_guard reg;
  return dev->online;
}

const char* const kHostMac = "02a0b1c2d3e41234";
const char* const kHomeMac = "02f0e1d2c3b45678";  // the home's main host
const char* const kHomeKey = "HomeKey012345678";
const char* const kDevMac = "a1b2c3d4e5f6";
const char* const kDevKey = "DeviceKey0123456";
const char* const kRandomKey = "HostRandomKey123";

struct Call {
  std::string t;
  std::string mac;
  unsigned char key_type;
};
std::mutex g_mu;
std::vector<Call> g_calls;
std::atomic<aes_key_t> g_reply_key{AES_KEY_TYPE_RANDOM};  // read on the request thread

int echo_handler(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back({tavo_json_str(body, "t"), entry ? entry->mac : "", 0});
  }
  std::string reply = "{\"t\":\"echoRes\",\"x\":" + tavo_json_print(cJSON_GetObjectItem(body, "x")) + "}";
  memcpy(req->rsp_data, reply.c_str(), reply.size() + 1);
  req->rsp_size = reply.size();
  req->rsp_key = g_reply_key;
  return 0;
}

size_t calls() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls.size();
}

sockaddr_in ipv4(const char* ip, int port) { return tavo_app::ipv4_addr(ip, static_cast<uint16_t>(port)); }

int udp_socket(const char* ip, int port) { return tavo_app::bound_socket(SOCK_DGRAM, ip, static_cast<uint16_t>(port)); }

void udp_send(int fd, const std::string& text, int port = 5000) {
  sockaddr_in to = ipv4("127.0.0.1", port);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A sub-device's TCP link to the host from `src_ip` (any address when null);
// the server may still be coming up.
int tcp_link(const char* src_ip = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (src_ip != nullptr) {
    sockaddr_in src = ipv4(src_ip, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in to = ipv4("127.0.0.1", 1813);
  for (int i = 0; i < 50 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  return fd;
}

// One datagram or "" after the timeout.
std::string recv_text(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  static char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string encrypt(const char* key, const std::string& plain) {
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(plain.size()) + 1);
  memcpy(buf.data(), plain.c_str(), plain.size() + 1);
  int size = 0;
  if (tavo_aes_encrypt(key, buf.data(), &size) != 0) return {};
  return std::string(buf.data(), static_cast<size_t>(size));
}

std::string decrypt(const char* key, const std::string& b64) {
  std::vector<char> buf(b64.begin(), b64.end());
  buf.push_back(0);
  int size = static_cast<int>(b64.size());
  if (tavo_aes_decrypt(key, buf.data(), &size) != 0) return "<undecryptable>";
  std::string s(buf.data(), static_cast<size_t>(size));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string pack(int i, const char* cid, const char* tcid, const std::string& body, const char* key, bool msgId = true) {
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", i);
  cJSON_AddStringToObject(o.get(), "cid", cid);
  cJSON_AddStringToObject(o.get(), "tcid", tcid);
  if (msgId) cJSON_AddNumberToObject(o.get(), "msgId", 77);
  cJSON_AddStringToObject(o.get(), "pack", i == 2 ? body.c_str() : encrypt(key, body).c_str());
  return tavo_json_print(o.get());
}

tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, const char* key) {
  return tavo_test::add_test_device({.mac = mac, .type = type, .key = key, .mid = "70205"});
}

}  // namespace

// Puts a handler or sender back as it was when the test ends.
class HandlerSwap {
 public:
  HandlerSwap(const char* name, request_handle_func_t func) : name_(name), handler_(request_get_handle(name)) {
    request_set_handle(name, func);
  }
  HandlerSwap(const char* name, request_send_func_t func) : name_(name), sender_(request_get_send_handle(name)) {
    is_sender_ = true;
    request_set_send_handle(name, func);
  }
  ~HandlerSwap() {
    if (is_sender_) request_set_send_handle(name_, sender_);
    else request_set_handle(name_, handler_);
  }
  HandlerSwap(const HandlerSwap&) = delete;
  HandlerSwap& operator=(const HandlerSwap&) = delete;

 private:
  const char* name_;
  bool is_sender_ = false;
  request_handle_func_t handler_ = nullptr;
  request_send_func_t sender_ = nullptr;
};

class Dispatch : public tavo_test::RequestPathSuite {
 protected:
  static void SetUpTestSuite() {
    board().mkdirs("/data/domuso/data");
    board().mkdirs("/data/domuso/logs");
    board().mkdirs("/home/root");
    tavo_text_copy(tavo_dev_info.host_mac_str, static_cast<const char*>(kHostMac));
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    tavo_text_copy(tavo_dev_info.random_key, kRandomKey);
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    tavo_text_copy(tavo_dev_info.home_key, kHomeKey);
    if (request_set_handle("echo", echo_handler, AES_KEY_TYPE_NONE) != 0 ||
        request_set_handle("private", echo_handler, AES_KEY_TYPE_RANDOM) != 0) {
      return;
    }
    request_path_start(true);
  }
  static void TearDownTestSuite() { request_path_stop(); }
  void SetUp() override {
    RequestPathSuite::SetUp();
    if (HasFatalFailure()) return;
    product_host_list_reset();
    {
      // A request of the previous test may still be on the request thread.
      std::lock_guard<std::mutex> lock(g_mu);
      g_calls.clear();
    }
    g_reply_key = AES_KEY_TYPE_RANDOM;
  }
  void TearDown() override {
    product_host_list_reset();
    tavo_clock_reset();
    RequestPathSuite::TearDown();
  }
};

TEST_F(Dispatch, KeyTypeRulesDecideWhichPacketsReachAHandler) {
  add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  // Registered without saying which keys: only the private key reaches it.
  HandlerSwap strict("strict", echo_handler);
  // A listed name whose function is taken out, as for a handler a build lacks.
  HandlerSwap unbuilt("bind", static_cast<request_handle_func_t>(nullptr));
  int dev = udp_socket("127.0.0.2", 5001);  // a UDP sub-device listens on 5001
  ASSERT_GE(dev, 0);
  struct Case {
    const char* name;
    std::string packet;
    bool handled;
  } cases[] = {
      {"plain command, no envelope", R"({"t":"echo","x":1})", true},
      {"plain command to a private-key handler", R"({"t":"private","x":2})", false},
      {"default key to a private-key handler", pack(1, kDevMac, "", R"({"t":"private","x":3})", TAVO_DEFAULT_KEY_VALUE), false},
      {"device key to a private-key handler", pack(0, kDevMac, kHostMac, R"({"t":"private","x":4})", kDevKey), true},
      {"name in capitals", pack(1, kDevMac, "", R"({"t":"ECHO","x":5})", TAVO_DEFAULT_KEY_VALUE), true},
      {"unknown name", R"({"t":"nobody","x":6})", false},
      {"sent by the host itself", pack(1, kHostMac, "", R"({"t":"echo","x":7})", TAVO_DEFAULT_KEY_VALUE), false},
      {"sent by the home's main host", pack(1, kHomeMac, "", R"({"t":"echo","x":13})", TAVO_DEFAULT_KEY_VALUE), true},
      {"addressed to the home", pack(1, kDevMac, kHomeMac, R"({"t":"echo","x":14})", TAVO_DEFAULT_KEY_VALUE), true},
      {"addressed to another host", pack(1, kDevMac, "ffffffffffff0000", R"({"t":"echo","x":8})", TAVO_DEFAULT_KEY_VALUE), false},
      {"no msgId over UDP", pack(1, kDevMac, "", R"({"t":"echo","x":9})", TAVO_DEFAULT_KEY_VALUE, false), false},
      {"wrong key", pack(0, kDevMac, "", R"({"t":"echo","x":10})", "WrongKey01234567"), false},
      {"not JSON", "{\"t\":\"echo\",", false},
      {"no t", R"({"x":12})", false},
      {"key type 256 (not 0 wrapped round)", pack(256, kDevMac, "", R"({"t":"private","x":15})", kDevKey), false},
      {"no key type given: device key", pack(0, kDevMac, "", R"({"t":"strict","x":16})", kDevKey), true},
      {"no key type given: default key", pack(1, kDevMac, "", R"({"t":"strict","x":17})", TAVO_DEFAULT_KEY_VALUE), false},
      {"no key type given: plain", R"({"t":"strict","x":18})", false},
      {"listed, not built in this build", R"({"t":"upDevList","x":19})", false},
  };
  for (const auto& c : cases) {
    size_t before = calls();
    udp_send(dev, c.packet);
    // A packet that is handled answers; one that is not is dropped silently.
    std::string reply = recv_text(dev, c.handled ? 2000 : 400);
    EXPECT_EQ(calls() - before, c.handled ? 1u : 0u) << c.name;
    EXPECT_EQ(!reply.empty(), c.handled) << c.name << ": " << reply;
  }
  close(dev);
}

TEST_F(Dispatch, DroppedPacketsSayWhy) {
  int dev = udp_socket("127.0.0.3", 5001);
  struct Case {
    std::string packet;
    const char* warning;
  } cases[] = {
      {pack(1, kHostMac, "", R"({"t":"echo"})", TAVO_DEFAULT_KEY_VALUE), "This is a package for myself!"},
      {pack(1, kDevMac, "ffffffffffff0000", R"({"t":"echo"})", TAVO_DEFAULT_KEY_VALUE), "This package is not for the host!"},
      {pack(1, kDevMac, "", R"({"t":"echo"})", TAVO_DEFAULT_KEY_VALUE, false), "pack packet have not complete!"},
      {R"({"t":"pack","i":1,"cid":5,"tcid":"","msgId":1,"pack":"x"})", "Wrong type of cid or tcid in the pack!"},
      {pack(0, "0a0b0c0d0e0f", "", R"({"t":"echo"})", kDevKey), "Unbound device cannot be decrypted with private key!"},
      {"[1,2", "pack packet is err!"},
      {R"({"x":1})", "pack packet have not 't' key!"},
      // Numbers are range-checked before they are converted.
      {pack(256, kDevMac, "", R"({"t":"echo"})", TAVO_DEFAULT_KEY_VALUE), "pack packet have not complete!"},
      {pack(-1, kDevMac, "", R"({"t":"echo"})", TAVO_DEFAULT_KEY_VALUE), "pack packet have not complete!"},
      {R"({"t":"pack","i":0.5,"cid":"a1b2c3d4e5f6","tcid":"","msgId":1,"pack":"x"})", "pack packet have not complete!"},
      {R"({"t":"pack","i":1,"cid":"a1b2c3d4e5f6","tcid":"","msgId":-3,"pack":"x"})", "pack packet have not complete!"},
      {R"({"t":"pack","i":1,"cid":"a1b2c3d4e5f6","tcid":"","msgId":1e30,"pack":"x"})", "pack packet have not complete!"},
      {R"({"t":"pack","i":1,"cid":"a1b2c3d4e5f6","tcid":"","msgId":4294967296,"pack":"x"})",
       "pack packet have not complete!"},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    udp_send(dev, c.packet);
    std::this_thread::sleep_for(300ms);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(c.warning), std::string::npos) << c.warning << "\n" << out;
  }
  EXPECT_EQ(calls(), 0u);
  close(dev);
}

TEST_F(Dispatch, RepliesGoBackByTheWayEachSenderIsReached) {
  add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  add_device("miniApp", DEV_TYPE_MINIPRO, "AppKey0123456789");

  // The app: its reply comes from port 5000 to the app's own source port,
  // encrypted with its key and without "enNet".
  int app = udp_socket("127.0.0.4", 40123);
  udp_send(app, pack(0, "miniApp", kHostMac, R"({"t":"echo","x":1})", "AppKey0123456789"));
  std::string reply = recv_text(app);
  ASSERT_FALSE(reply.empty());
  cjson_ptr env = tavo_json_parse(reply.c_str());
  ASSERT_TRUE(env) << reply;
  EXPECT_STREQ(tavo_json_str(env.get(), "cid"), kHostMac);
  EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), "miniApp");
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "msgId")->valueint, 77);
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "enNet"), nullptr);
  EXPECT_EQ(decrypt("AppKey0123456789", tavo_json_str(env.get(), "pack")), R"({"t":"echoRes","x":1})");
  close(app);

  // A UDP sub-device: its reply goes to port 5001 of its address, with "enNet".
  int dev_out = udp_socket("127.0.0.5", 40124);
  int dev_in = udp_socket("127.0.0.5", 5001);
  udp_send(dev_out, pack(0, kDevMac, "", R"({"t":"echo","x":2})", kDevKey));
  reply = recv_text(dev_in);
  env = tavo_json_parse(reply.c_str());
  ASSERT_TRUE(env) << reply;
  EXPECT_NE(cJSON_GetObjectItem(env.get(), "enNet"), nullptr);
  EXPECT_EQ(decrypt(kDevKey, tavo_json_str(env.get(), "pack")), R"({"t":"echoRes","x":2})");
  EXPECT_EQ(recv_text(dev_out, 200), "");  // nothing to the source port
  close(dev_out);
  close(dev_in);

  // Over a TCP link: one packet, then exactly one line feed.
  int tcp = tcp_link();
  std::string packet = pack(0, kDevMac, "", R"({"t":"echo","x":3})", kDevKey);
  ASSERT_EQ(send(tcp, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  std::string got;
  for (int i = 0; i < 30 && (got.empty() || got.back() != '\n'); ++i) got += recv_text(tcp, 200);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.find('\n'), got.size() - 1);
  env = tavo_json_parse(got.c_str());
  ASSERT_TRUE(env) << got;
  EXPECT_EQ(decrypt(kDevKey, tavo_json_str(env.get(), "pack")), R"({"t":"echoRes","x":3})");
  // The request bound the link to its device: closing it marks the device offline.
  tavo_subdev_list_t* dev = product_get_subdev_form_host(kDevMac);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(online_of(dev), 1);
  close(tcp);
  for (int i = 0; i < 100 && online_of(dev); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(online_of(dev), 0);
}

TEST_F(Dispatch, OverlongRequestIsRefusedBeforeTheBuffers) {
  request_type_t r{};
  std::string big(TAVO_REQUEST_BUF_SIZE, 'x');
  r.data_type = DATA_TYPE_NEED_PARSE;
  r.data = big.data();
  r.size = static_cast<unsigned>(big.size());
  EXPECT_EQ(tavo_request_queue_send(&r), -1);
}

namespace {
std::atomic<int> g_connect_uploads{0};
int count_connect(cJSON*, request_data_t*, tavo_subdev_list_t*) {
  ++g_connect_uploads;
  return 0;
}
}  // namespace

// The supervision is driven with explicit clock readings, so the limit is
// checked to the tick: 9000 ticks after the last heart-beat a device is still
// online, 9001 after it is not, for the classes that have heart-beats.
TEST_F(Dispatch, SilentDeviceGoesOfflineAndOneUploadFollows) {
  HandlerSwap connect("connect", count_connect);
  const unsigned long last = 500000;
  struct Case {
    dev_type_t type;
    bool times_out;
  } cases[] = {
      {DEV_TYPE_UDP, true},      {DEV_TYPE_PWRGATEWAY, true}, {DEV_TYPE_WIFI, true},
      {DEV_TYPE_GATEWAY, true},  {DEV_TYPE_CENTCTRL, true},   {DEV_TYPE_CAN, false},
      {DEV_TYPE_485, false},     {DEV_TYPE_FASTCON, false},   {DEV_TYPE_MINIPRO, false},
      {DEV_TYPE_BLE, false},     {DEV_TYPE_OPGATEWAY, false}, {DEV_TYPE_OPDEV, false},
      {DEV_TYPE_MJGATEWAY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    product_host_list_reset();
    tavo_subdev_list_t* dev = add_device(kDevMac, c.type, kDevKey);
    ASSERT_NE(dev, nullptr);
    dev->hb_ticks = last;
    EXPECT_EQ(tavo_hb_timeout_scan(last + 9000), 0);
    EXPECT_EQ(dev->online, 1);
    EXPECT_EQ(tavo_hb_timeout_scan(last + 9001), c.times_out ? 1 : 0);
    EXPECT_EQ(dev->online, c.times_out ? 0 : 1);
  }
  // A central controller restored without a heart-beat time never times out.
  product_host_list_reset();
  tavo_subdev_list_t* panel = add_device("a1b2c3d4e5f7", DEV_TYPE_CENTCTRL, kDevKey);
  ASSERT_NE(panel, nullptr);
  panel->hb_ticks = TAVO_HB_TICKS_NEVER;
  EXPECT_EQ(tavo_hb_timeout_scan(last + 1000000), 0);
  EXPECT_EQ(panel->online, 1);

  // One connection status upload per pass that changed something.
  product_host_list_reset();
  tavo_subdev_list_t* udp = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  ASSERT_NE(udp, nullptr);
  for (int i = 0; i < 40 && g_connect_uploads > 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);  // the uploads of the table above
  g_connect_uploads = 0;
  udp->hb_ticks = last;
  ASSERT_EQ(tavo_hb_timeout_scan(last + 9001), 1);
  for (int i = 0; i < 50 && g_connect_uploads == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tavo_hb_timeout_scan(last + 9002), 0);  // nothing changed: no second upload
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_connect_uploads.load(), 1);
}

// The real sender, reached through the event: nothing goes to the app until
// every device it announced has arrived; then ten reports in a row.
TEST_F(Dispatch, SyncDoneRunsTenTimesThenStops) {
  const char* const kAppKey = "AppKey0123456789";
  tavo_subdev_list_t* app = add_device("miniApp", DEV_TYPE_MINIPRO, kAppKey);
  ASSERT_NE(app, nullptr);
  int app_fd = udp_socket("127.0.0.9", 40200);
  ASSERT_GE(app_fd, 0);
  app->dev_socket.fd = -1;
  app->dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
  app->dev_socket.ip_addr = ipv4("127.0.0.9", 40200);
  struct Case {
    unsigned announced;
    unsigned arrived;
    int reports;
  } cases[] = {{3, 2, 0}, {3, 3, 10}, {0, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.arrived) + " of " + std::to_string(c.announced));
    {
      tavo_register_guard reg;
      product_get_host_list()->miniproCnt = c.announced;
      product_get_host_list()->miniprocurCnt = c.arrived;
    }
    ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SYNC_DONE, nullptr), 0);
    int reports = 0;
    // Ten events at the loop's pace take about half a second.
    for (std::string r = recv_text(app_fd, 1500); !r.empty(); r = recv_text(app_fd, 1000)) {
      cjson_ptr env = tavo_json_parse(r.c_str());
      ASSERT_TRUE(env) << r;
      EXPECT_EQ(decrypt(kAppKey, tavo_json_str(env.get(), "pack")),
                std::string(R"({"t":"syncDone","mac":")") + kHostMac + R"(","sum":)" + std::to_string(c.arrived) + "}");
      ++reports;
    }
    EXPECT_EQ(reports, c.reports);
  }
  close(app_fd);
}

namespace {

// What the handler saw of the entry the request thread chose for the sender.
struct Seen {
  std::string mac;
  dev_type_t type;
  std::string key;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;

int whoami_handler(cJSON*, request_data_t* req, tavo_subdev_list_t* entry) {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back({entry ? entry->mac : "<none>", entry ? entry->dev_type : DEV_TYPE_NONE, entry ? entry->key : ""});
  req->rsp_size = 0;
  return 0;
}

std::optional<Seen> next_seen(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    {
      std::lock_guard<std::mutex> lock(g_seen_mu);
      if (!g_seen.empty()) {
        Seen s = g_seen.front();
        g_seen.erase(g_seen.begin());
        return s;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A request as a way in hands it over (the cloud passes the target MAC as
// context).
int queue_request(connect_type_t type, const std::string& text, const char* ctx = nullptr) {
  request_type_t r{};
  r.data_type = DATA_TYPE_NEED_PARSE;
  r.data = const_cast<char*>(text.c_str());
  r.size = static_cast<unsigned>(text.size());
  r.sockinfo.fd = -1;
  r.sockinfo.type = type;
  r.sockinfo.ip_addr = ipv4("127.0.0.40", 40999);
  // A queued request owns its target's MAC copy (Bluetooth sends carry none).
  r.ctx = ctx != nullptr ? strdup(ctx) : nullptr;
  int rc = tavo_request_queue_send(&r);
  if (rc != 0) free(r.ctx);
  return rc;
}

std::string ble_pack(int i, const std::string& body, const char* key) {
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", i);
  cJSON_AddNumberToObject(o.get(), "pIn", 1);
  cJSON_AddStringToObject(o.get(), "pack", encrypt(key, body).c_str());
  return tavo_json_print(o.get());
}

}  // namespace

TEST_F(Dispatch, EachWayInChoosesTheSendersEntryAndKey) {
  ASSERT_EQ(request_set_handle("whoami", whoami_handler, AES_KEY_TYPE_NONE), 0);
  g_seen.clear();
  tavo_subdev_list_t* dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  ASSERT_NE(dev, nullptr);
  const std::string body = R"({"t":"whoami"})";
  const char* const kCloud = "0c0c0c0c0c0c";  // sender MAC of cloud requests
  struct Case {
    const char* name;
    connect_type_t type;
    const char* ctx;
    std::string packet;
    bool handled;
    const char* mac;  // of the entry the handler gets
    dev_type_t dev_type;
    const char* key;
    bool refreshes;  // the registered device takes the msgId and return address
  } cases[] = {
      {"UDP, registered device", SOCKET_CONNECT_TYPE_UDP, nullptr, pack(0, kDevMac, "", body, kDevKey), true, kDevMac,
       DEV_TYPE_UDP, kDevKey, true},
      {"UDP, unbound sender with the default key", SOCKET_CONNECT_TYPE_UDP, nullptr,
       pack(1, "0a0b0c0d0e0f", "", body, TAVO_DEFAULT_KEY_VALUE), true, "0a0b0c0d0e0f", DEV_TYPE_NONE, "", false},
      {"cloud, no target: the home host", SOCKET_CONNECT_TYPE_MQTT, nullptr, pack(0, kCloud, "", body, kHomeKey, false),
       true, "", DEV_TYPE_NONE, kHomeKey, false},
      {"cloud, target the host id", SOCKET_CONNECT_TYPE_MQTT, kHostMac, pack(0, kCloud, "", body, kHomeKey, false), true,
       kHostMac, DEV_TYPE_HOST, kHomeKey, false},
      {"cloud, target the home MAC", SOCKET_CONNECT_TYPE_MQTT, kHomeMac, pack(0, kCloud, "", body, kHomeKey, false),
       true, kHomeMac, DEV_TYPE_HOST, kHomeKey, false},
      {"cloud, target a registered device", SOCKET_CONNECT_TYPE_MQTT, kDevMac, pack(0, kCloud, "", body, kHomeKey, false),
       true, kDevMac, DEV_TYPE_UDP, kDevKey, false},
      {"cloud, target an unbound device", SOCKET_CONNECT_TYPE_MQTT, "0d0d0d0d0d0d",
       pack(1, kCloud, "", body, TAVO_DEFAULT_KEY_VALUE, false), false, "", DEV_TYPE_NONE, "", false},
      {"cloud, plain request without target", SOCKET_CONNECT_TYPE_MQTT, nullptr, body, true, "", DEV_TYPE_NONE, kHomeKey,
       false},
      {"Bluetooth: the host with its random key", SOCKET_CONNECT_TYPE_BLE, nullptr, ble_pack(0, body, kRandomKey), true,
       kHostMac, DEV_TYPE_HOST, kRandomKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->msgId = 0;
    dev->dev_socket = dev_socket_t{};
    dev->dev_socket.fd = -1;
    ASSERT_EQ(queue_request(c.type, c.packet, c.ctx), 0);
    std::optional<Seen> seen = next_seen(c.handled ? 2000ms : 400ms);
    ASSERT_EQ(seen.has_value(), c.handled);
    if (seen) {
      EXPECT_EQ(seen->mac, c.mac);
      EXPECT_EQ(seen->type, c.dev_type);
      EXPECT_EQ(seen->key, c.key);
    }
    EXPECT_EQ(dev->msgId, c.refreshes ? 77u : 0u);
    EXPECT_EQ(dev->dev_socket.type, c.refreshes ? SOCKET_CONNECT_TYPE_UDP : SOCKET_CONNECT_TYPE_NONE);
    if (c.refreshes) {
      EXPECT_EQ(ntohs(dev->dev_socket.ip_addr.sin_port), 40999);
    }
  }
}

namespace {
std::size_t g_sized = 0;
aes_key_t g_sized_key = AES_KEY_TYPE_DEFAULT;
std::string sized_text(std::size_t size) {
  const std::string head = R"({"t":"sized","p":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}
int sized_sender(request_data_t* req, tavo_subdev_list_t*) {
  return request_reply_set(req, sized_text(g_sized), g_sized_key);
}
int ble_sender(request_data_t* req, tavo_subdev_list_t*) {
  static const char text[] = R"({"t":"bleTest"})";
  memcpy(req->rsp_data, text, sizeof text);
  req->rsp_size = sizeof text - 1;
  req->rsp_key = AES_KEY_TYPE_RANDOM;
  return 0;
}
}  // namespace

TEST_F(Dispatch, InternalSendsGoWhereTheirTargetIsReached) {
  HandlerSwap ble("bleTest", ble_sender);
  tavo_subdev_list_t* dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  ASSERT_NE(dev, nullptr);
  int dev_in = udp_socket("127.0.0.6", 5001);
  int anyone = udp_socket("0.0.0.0", 5001);  // hears broadcasts
  ASSERT_GE(dev_in, 0);
  ASSERT_GE(anyone, 0);
  // The device was last heard over UDP from 127.0.0.6.
  dev->dev_socket.fd = -1;
  dev->dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
  dev->dev_socket.ip_addr = ipv4("127.0.0.6", 41000);
  dev->msgId = 31;

  // To the device: its stored return address, its MAC as target, its key.
  ASSERT_EQ(tavo_send_packet("syncDev", SOCKET_CONNECT_TYPE_UDP, kDevMac), 0);
  std::string reply = recv_text(dev_in);
  cjson_ptr env = tavo_json_parse(reply.c_str());
  ASSERT_TRUE(env) << reply;
  EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), kDevMac);
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "msgId")->valueint, 31);
  EXPECT_EQ(decrypt(kDevKey, tavo_json_str(env.get(), "pack")),
            std::string(R"({"t":"syncDev","cid":")") + kHostMac + R"(","i":0})");
  while (!recv_text(anyone, 100).empty()) {
  }

  // To everyone: no target. The reply key decides how it is sealed: a
  // multicast reply under the private key goes out under the host's random
  // key, not the target's own. Before sealing, a buffer not larger than 1.4
  // times the reply grows to 1.4 times it plus 1024 bytes.
  struct Out {
    const char* name;
    const char* sender;
    std::size_t size;  // of the "sized" sender's reply
    aes_key_t key;
    connect_type_t type;
    const char* opened_with;
    const char* log;  // expected in the log, or absent when prefixed with '!'
  } outs[] = {
      {"broadcast scan", "scan", 0, AES_KEY_TYPE_DEFAULT, SOCKET_CONNECT_TYPE_BROADCAST, TAVO_DEFAULT_KEY_VALUE,
       "!expand buffer"},
      {"multicast, private key", "sized", 100, AES_KEY_TYPE_RANDOM, SOCKET_CONNECT_TYPE_MULTICAST, kRandomKey,
       "!expand buffer"},
      {"15000 bytes outgrow 20480 / 1.4", "sized", 15000, AES_KEY_TYPE_DEFAULT, SOCKET_CONNECT_TYPE_BROADCAST,
       TAVO_DEFAULT_KEY_VALUE, "expand buffer  size to 22024"},
      {"15500 bytes fit the grown buffer", "sized", 15500, AES_KEY_TYPE_DEFAULT, SOCKET_CONNECT_TYPE_BROADCAST,
       TAVO_DEFAULT_KEY_VALUE, "!expand buffer"},
      {"16000 bytes grow it again", "sized", 16000, AES_KEY_TYPE_DEFAULT, SOCKET_CONNECT_TYPE_BROADCAST,
       TAVO_DEFAULT_KEY_VALUE, "expand buffer  size to 23424"},
  };
  HandlerSwap sized("sized", sized_sender);
  for (const Out& o : outs) {
    SCOPED_TRACE(o.name);
    g_sized = o.size;
    g_sized_key = o.key;
    CaptureStdout();
    ASSERT_EQ(tavo_send_packet(o.sender, o.type, kDevMac), 0);
    reply = recv_text(anyone);
    std::string log = GetCapturedStdout();
    env = tavo_json_parse(reply.c_str());
    ASSERT_TRUE(env) << reply.substr(0, 200);
    EXPECT_STREQ(tavo_json_str(env.get(), "tcid"), "");
    std::string body = decrypt(o.opened_with, tavo_json_str(env.get(), "pack"));
    if (o.size == 0) EXPECT_EQ(body, R"({"t":"scan","allRange":0})");
    else EXPECT_EQ(body, sized_text(o.size));
    if (o.log[0] == '!') EXPECT_EQ(log.find(o.log + 1), std::string::npos) << log;
    else EXPECT_NE(log.find(o.log), std::string::npos) << log;
  }

  // No way to send: said, and nothing goes out.
  struct Case {
    const char* name;
    const char* sender;
    connect_type_t type;
    const char* warning;
  } cases[] = {
      // Without a target there is no address; an empty one would reach this host.
      {"unicast without a target", "syncDev", SOCKET_CONNECT_TYPE_UDP, "'syncDev' has no target device, not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    ASSERT_EQ(tavo_send_packet(c.sender, c.type, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    EXPECT_EQ(recv_text(anyone, 100), "");
  }
  // The host's stand-in answers over the Bluetooth link it was asked for:
  // the reply waits there for the phone, and nothing leaves by the network.
  ASSERT_EQ(tavo_combo_server(), 0);
  ASSERT_EQ(tavo_send_packet("bleTest", SOCKET_CONNECT_TYPE_BLE, nullptr), 0);
  std::string queued;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       tavo_bt_send_next(&queued) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(queued, "");
  EXPECT_EQ(recv_text(anyone, 100), "");
  tavo_combo_data_reset();
  tavo_combo_join();
  close(dev_in);
  close(anyone);
}

TEST_F(Dispatch, RequestFromALinkThatClosedMeanwhileGetsNoReplyOnItsDescriptor) {
  tavo_subdev_list_t* dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
  ASSERT_NE(dev, nullptr);
  // Another device's link now holds the descriptor.
  int other = tcp_link("127.0.0.7");
  ASSERT_GE(other, 0);
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
    if (list != nullptr) {
      sem_wait(&list->sem);
      if (list->header != nullptr) fd = list->header->fd;
      sem_post(&list->sem);
    }
    if (fd < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(fd, 0);

  // The request of the device whose link had that descriptor before.
  std::string packet = pack(0, kDevMac, "", R"({"t":"echo","x":1})", kDevKey);
  request_type_t r{};
  r.data_type = DATA_TYPE_NEED_PARSE;
  r.data = packet.data();
  r.size = static_cast<unsigned>(packet.size());
  r.sockinfo.fd = fd;
  r.sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
  r.sockinfo.ip_addr = ipv4("127.0.0.8", 40777);
  ASSERT_EQ(tavo_request_queue_send(&r), 0);
  for (int i = 0; i < 40 && calls() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(recv_text(other, 500), "");
  EXPECT_EQ(dev->dev_socket.fd, -1);
  // Nor was the other device's link bound to it.
  close(other);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(online_of(dev), 1);
}

namespace {
std::atomic<int> g_stalled_writes{0};
std::atomic<bool> g_register_free{false};
// A way out that stalls as a link whose peer reads nothing would, and checks
// meanwhile that another thread can take the register.
int stalled_writer(const char*, int, const dev_socket_t*, const char*) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // Detached: were the register still held by this thread, the other one
  // would only get it after this write returns.
  std::thread([taken] {
    tavo_register_guard reg;
    *taken = true;
  }).detach();
  for (int i = 0; i < 250 && !*taken; ++i) std::this_thread::sleep_for(20ms);
  g_register_free = taken->load();
  ++g_stalled_writes;
  return 0;
}
}  // namespace

// A reply is built under the register lock and written after it is released:
// a link that stalls the write holds up no other user of the register.
TEST_F(Dispatch, ReplyIsWrittenWithTheRegisterReleased) {
  socket_writer_t before = socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, stalled_writer);
  g_stalled_writes = 0;
  ASSERT_EQ(queue_request(SOCKET_CONNECT_TYPE_MQTT, R"({"t":"echo","x":5})"), 0);
  for (int i = 0; i < 500 && g_stalled_writes == 0; ++i) std::this_thread::sleep_for(20ms);
  socket_connect_writer_set(SOCKET_CONNECT_TYPE_MQTT, before);
  ASSERT_EQ(g_stalled_writes.load(), 1);
  EXPECT_TRUE(g_register_free.load());
}

// Event 4100 hands a device's fresh status to the status sender, which
// passes it on by the device's class and answers nothing: a central
// controller takes its firmware id from it (a UDP device's goes to the bus).
TEST_F(Dispatch, StatusEventReachesTheStatusSenderAndNothingIsSent) {
  tavo_subdev_list_t* dev = add_device(kDevMac, DEV_TYPE_CENTCTRL, kDevKey);
  ASSERT_NE(dev, nullptr);
  int anyone = udp_socket("0.0.0.0", 5001);
  ASSERT_GE(anyone, 0);
  {
    tavo_register_guard reg;
    dev->f_register = SERVER_REGISTERED;
    tavo_text_copy(dev->hid, static_cast<const char*>("old"));
    snprintf(dev->data, TAVO_SUBDEV_DATA_SIZE, "%s", R"({"opt":["onoff","hid"],"p":[1,"fw+PANELV1.4.img"],"t":"dat"})");
  }
  auto hid = [&] {
    tavo_register_guard reg;
    return std::string(dev->hid);
  };
  ASSERT_EQ(tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, kDevMac), 0);
  for (int i = 0; i < 250 && hid() == "old"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hid(), "fw+PANELV1.4.img");
  EXPECT_EQ(recv_text(anyone, 300), "");
  close(anyone);
}

TEST_F(Dispatch, ConnectionUploadWaitsForTwoQuietSecondsButNotForEver) {
  HandlerSwap connect("connect", count_connect);
  // Steps of (calls, then 100 ms ticks), and the uploads seen after each.
  struct Step {
    int calls;
    int ticks;
    int uploads;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one call uploads 2000 ms later", {{1, 19, 0}, {0, 1, 1}}},
      {"a call while waiting starts the 2000 ms again", {{1, 10, 0}, {1, 19, 0}, {0, 1, 1}}},
      {"the 20th restart in a row uploads at once", {{1, 0, 0}, {19, 0, 0}, {1, 0, 1}, {0, 40, 1}}},
      {"restarts count again after an upload", {{11, 20, 1}, {15, 0, 1}, {0, 20, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_connect_uploads = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      for (int n = 0; n < s.calls; ++n) ASSERT_EQ(tavo_connect_upload_delay(), 0);
      for (int n = 0; n < s.ticks; ++n) tavo_timer_tick();
      for (int w = 0; w < 40 && g_connect_uploads < s.uploads; ++w) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(g_connect_uploads.load(), s.uploads) << "after step " << i;
    }
  }
}

// The request queue belongs to this process alone: another user cannot reach
// it, and whatever another process of the same user posts names nothing this
// process handed out, so it is refused and nothing it names is read or freed.
TEST_F(Dispatch, ForgedQueueItemsAreRefusedAndRequestsStillServed) {
  const key_t key = ftok(tavo_path(TAVO_QUEUE_PATH).c_str(), TAVO_QUEUE_PROJ_REQUEST);
  ASSERT_NE(key, static_cast<key_t>(-1));
  // Another user: 0 when the queue refused it, 3 when this machine cannot
  // switch users (a user namespace with only root mapped).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int id = msgget(key, 0);
    if (id >= 0) {
      msgbuf_t m{};
      m.mtype = 1;
      _exit(msgsnd(id, &m, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT) == 0 ? 1 : 0);
    }
    _exit(errno == EACCES ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);

  const std::vector<std::string> forged = {
      R"({"type":1,"size":4,"ptr":16,"sock":32,"ctx":48})",  // raw addresses
      R"({"type":1,"size":4,"item":0,"gen":1})",              // a guessed generation
      R"({"type":1,"size":4,"item":4294967296,"gen":1})",
      R"({"type":1,"size":4,"item":1e30,"gen":1})",
      R"({"type":7,"size":4,"item":0,"gen":1})",
      R"({"type":1,"size":-3,"item":0,"gen":1})",
      R"({"type":1,"size":4,"item":0.5,"gen":1})",
      "\x01\x02 not a text",
  };
  CaptureStdout();
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int id = msgget(key, 0);
    if (id < 0) _exit(1);
    for (const std::string& f : forged) {
      msgbuf_t m{};
      m.mtype = 1;
      memcpy(m.mtext, f.data(), std::min(f.size(), sizeof m.mtext));
      if (msgsnd(id, &m, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT) != 0) _exit(2);
    }
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Still served afterwards.
  g_reply_key = AES_KEY_TYPE_NONE;
  int dev = udp_socket("127.0.0.10", 5001);
  ASSERT_GE(dev, 0);
  udp_send(dev, R"({"t":"echo","x":21})");
  std::string reply = recv_text(dev);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(reply, R"({"t":"echoRes","x":21})");
  std::size_t refused = 0;
  for (std::size_t at = out.find("not queued by this process"); at != std::string::npos;
       at = out.find("not queued by this process", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, forged.size()) << out;
  close(dev);
}

// A restarted daemon finds the kernel queue of its predecessor, whose items
// name nothing of the new process: they must never be followed.
TEST(RequestQueue, ItemsLeftByAnEarlierRunAreDropped) {
  tavo_test::TempRoot root;
  tavo_request_queue_reset();
  std::string path = root.mkdirs("/tmp/queue");
  int old = msgget(ftok(path.c_str(), 10), IPC_CREAT | 0600);
  ASSERT_GE(old, 0);
  msgbuf_t stale{};
  stale.mtype = 1;
  snprintf(stale.mtext, sizeof stale.mtext, "{\"type\":1,\"size\":4,\"ptr\":16,\"sock\":32,\"ctx\":0}");
  ASSERT_EQ(msgsnd(old, &stale, TAVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);

  std::string text = R"({"t":"x"})";
  request_type_t out{};
  out.data_type = DATA_TYPE_NEED_PARSE;
  out.data = text.data();
  out.size = static_cast<unsigned>(text.size());
  out.sockinfo.fd = -1;
  out.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  ASSERT_EQ(tavo_request_queue_send(&out), 0);
  request_type_t in{};
  ASSERT_EQ(tavo_request_queue_recv(&in), 0);
  ASSERT_NE(in.data, nullptr);
  EXPECT_EQ(std::string(in.data), text);
  free(in.data);
  tavo_request_queue_reset();
}

// ---- the daemon's own queues ------------------------------------------------

namespace {

// System V message queues of this IPC namespace (the test's own, where the
// daemon runs too).
int queue_count() {
  std::string text = tavo_test::read_all("/proc/sysvipc/msg");
  int lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines - 1;  // the header line
}

}  // namespace

class DaemonQueues : public BoardFixture {
 protected:
  // The first scan broadcast, two seconds after start, has gone through both
  // queues: the event loop's and the request queue. The port is bound before
  // the daemon starts, so a slow start cannot make the test miss it.
  static bool scan_heard(int fd) {
    std::string text;
    for (int i = 0; i < 30 && text.find("\"pack\"") == std::string::npos; ++i) text = recv_text(fd, 1000);
    return text.find("\"pack\"") != std::string::npos;
  }
};

// A board without /tmp still gets its queue folder; a restart removes the
// queues of the run before instead of leaving two more behind each time.
TEST_F(DaemonQueues, QueuesWorkWithoutTmpAndRestartsLeaveNoneBehind) {
  ASSERT_EQ(system(("rm -rf " + tavo_shell_quote(board("/tmp"))).c_str()), 0);
  const int before = queue_count();
  int held = -1;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The folder of the run before stays open here, so the new one cannot
    // reuse its inode: the queue keys change, as they do on the board.
    if (run == 1) held = open(board(TAVO_QUEUE_PATH).c_str(), O_RDONLY | O_DIRECTORY);
    int fd = tavo_app::bound_socket(SOCK_DGRAM, "0.0.0.0", tavo_app::kDeviceUdpPort);
    ASSERT_GE(fd, 0);
    start_daemon({{"TAVO_SLEEP_SCALE", "0.01"}});
    ASSERT_TRUE(wait_for_log("randomkey -> ", 20s)) << daemon_log();
    EXPECT_TRUE(scan_heard(fd)) << daemon_log();
    close(fd);
    EXPECT_EQ(queue_count(), before + 2);
    stop_daemon();
  }
  EXPECT_GE(held, 0);
  if (held >= 0) close(held);
}

// A queue folder that cannot be made stops the daemon at start, saying why,
// rather than leaving it with open ports that drop every packet.
TEST_F(DaemonQueues, UnusableQueueFolderStopsTheDaemonLoudly) {
  ASSERT_EQ(system(("rm -rf " + tavo_shell_quote(board("/tmp"))).c_str()), 0);
  tavo_test::write_all(board("/tmp"), "not a folder");
  start_daemon({{"TAVO_SLEEP_SCALE", "0.01"}});
  EXPECT_TRUE(wait_for_log("request queue cannot be opened", 20s)) << daemon_log();
  for (int i = 0; i < 50 && daemon_running(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(daemon_running());
}
