// Status and control through the request path in one process: the phone app
// and simulated sub-devices speak to the host over real sockets (inside the
// test binary's own network namespace); the devices' model converters are the
// sample libraries; the command queue's 100 ms timer is ticked by hand, so the
// 2 s waits between sends take no time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "tavo_app_client.h"
#include "tavo_build_config.h"
#include "tavo_devlist.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_sim_device.h"
#include "tavo_socket.h"
#include "tavo_request_path.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* const kHostMac = "02a0b1c2d3e40011";
const char* const kHomeMac = "02f0e1d2c3b40022";
const char* const kAppKey = "AppKey0123456789";

tavo_subdev_list_t* add_device(const char* mac, dev_type_t type, const char* key, const char* mid) {
  return tavo_test::add_test_device({.mac = mac, .type = type, .key = key, .mid = mid});
}

void ticks(int n) {
  for (int i = 0; i < n; ++i) tavo_timer_tick();
}

}  // namespace

class Control : public tavo_test::RequestPathSuite {
 protected:
  static void SetUpTestSuite() {
    board().mkdirs("/data/domuso/logs");
    std::string lib = board().mkdirs("/data/domuso/data/lib");
    if (system(("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " + tavo_shell_quote(lib)).c_str()) != 0) return;
    tavo_text_copy(tavo_dev_info.host_mac_str, kHostMac);
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
    tavo_text_copy(tavo_dev_info.home_mac_str, kHomeMac);
    request_path_start(true);
  }
  static void TearDownTestSuite() {
    bincmd_retry_reset();
    request_path_stop();
  }
  void SetUp() override {
    RequestPathSuite::SetUp();
    if (HasFatalFailure()) return;
    product_host_list_reset();
    bincmd_retry_reset();
    ASSERT_EQ(bincmd_retry_thread(), 0);
    ASSERT_NE(add_device("miniApp", DEV_TYPE_MINIPRO, kAppKey, ""), nullptr);
    app_ = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.30", 0);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    app_.reset();
    bincmd_retry_reset();
    // Sends and status events of this test still on their way (the event
    // loop paces them 50 ms apart) finish before the register is emptied.
    std::this_thread::sleep_for(300ms);
    product_host_list_reset();
    RequestPathSuite::TearDown();
  }

  // A simulated device, registered with its key as binding would leave it.
  std::unique_ptr<tavo_sim::Device> device(const char* ip, const char* mac, const char* mid = "70205") {
    tavo_sim::DeviceConfig cfg;
    cfg.ip = ip;
    cfg.mac = mac;
    cfg.mid = mid;
    if (add_device(mac, DEV_TYPE_UDP, cfg.key.c_str(), mid) == nullptr) return nullptr;
    auto dev = std::make_unique<tavo_sim::Device>(cfg);
    if (dev->start() != 0) return nullptr;
    return dev;
  }

  // The app's request under its own key, and the opened reply body ("" when
  // none came).
  std::string app_ask(const std::string& body, int timeout_ms = 2000) {
    tavo_app::Envelope env;
    env.key_type = 0;
    env.key = kAppKey;
    env.tcid = kHostMac;
    if (app_->send(body, env) != 0) return {};
    std::optional<tavo_app::Reply> r = app_->receive(timeout_ms, kAppKey);
    return r && r->opened ? r->body : std::string();
  }

  std::unique_ptr<tavo_app::Client> app_;
};

// The app reads a device's converted status, commands it, the converter
// builds the binary command, the device obeys and answers, and the command
// leaves the queue: nothing is sent again.
TEST_F(Control, AppCommandReachesTheDeviceAndItsAnswerEndsTheRetry) {
  const char* mac = "a0b0c0d0e002";
  auto dev = device("127.0.0.2", mac);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->report_status());
  // The device files its status under the home, not under this host.
  EXPECT_EQ(dev->last_answer("ret"), std::string(R"({"t":"ret","r":200,"mac":")") + kHomeMac + "\"}");

  // The status as the plug-in converted it, whole or by the columns asked.
  cjson_ptr all = tavo_json_parse(app_ask(R"({"t":"status","list":[{"mac":"a0b0c0d0e002"}]})").c_str());
  ASSERT_TRUE(all);
  EXPECT_EQ(cJSON_GetObjectItem(all.get(), "r")->valueint, 200);
  EXPECT_STREQ(tavo_json_str(all.get(), "mac"), kHomeMac);
  const cJSON* one = cJSON_GetArrayItem(cJSON_GetObjectItem(all.get(), "list"), 0);
  EXPECT_EQ(tavo_json_print(cJSON_GetObjectItem(one, "cols")),
            R"(["Pow","Lock","Countdown","ReportFreq","Power","RoomId"])");
  EXPECT_EQ(tavo_json_print(cJSON_GetObjectItem(one, "dat")), "[1,0,0,60,12.5,0]");
  struct Case {
    const char* query;
    const char* list;
    int r;
  } cases[] = {
      {R"({"t":"status","list":[{"mac":"a0b0c0d0e002","cols":["Power","Pow","Nope"]}]})",
       R"([{"mac":"a0b0c0d0e002","cols":["Power","Pow"],"dat":[12.5,1]}])", 200},
      {R"({"t":"status","list":[{"mac":"0f0f0f0f0f0f"}]})", "[]", 500},
  };
  for (const Case& c : cases) {
    cjson_ptr got = tavo_json_parse(app_ask(c.query).c_str());
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(tavo_json_print(cJSON_GetObjectItem(got.get(), "list")), c.list);
    EXPECT_EQ(cJSON_GetObjectItem(got.get(), "r")->valueint, c.r);
  }

  EXPECT_EQ(app_ask(R"({"t":"jsonCmd","mac":"a0b0c0d0e002","opt":["Pow","Countdown"],"p":[0,600]})"),
            R"({"t":"res","r":200,"mac":"a0b0c0d0e002","opt":["Pow","Countdown"],"p":[0,600]})");
  ASSERT_TRUE(dev->wait_commands(1, 3000));
  cjson_ptr cmd = tavo_json_parse(dev->commands()[0].c_str());
  EXPECT_STREQ(tavo_json_str(cmd.get(), "t"), "binCmd");
  EXPECT_EQ(dev->value("Pow"), 0);
  EXPECT_EQ(dev->value("Countdown"), 600);

  // The answer is taken when the wait ends; then the queue is empty.
  std::this_thread::sleep_for(300ms);
  CaptureStdout();
  ticks(20);
  for (int i = 0; i < 50 && bincmd_retry_count(mac) > 0; ++i) std::this_thread::sleep_for(20ms);
  std::string log = GetCapturedStdout();
  EXPECT_EQ(bincmd_retry_count(mac), 0);
  EXPECT_NE(log.find("'a0b0c0d0e002' command result 1"), std::string::npos) << log;
  ticks(60);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dev->commands().size(), 1u);

  // The status the device reported after obeying is what the app reads now.
  std::string status;
  for (int i = 0; i < 20 && status.find("[0,0,600,60,12.5,0]") == std::string::npos; ++i) {
    status = app_ask(R"({"t":"status","list":[{"mac":"a0b0c0d0e002"}]})");
  }
  EXPECT_NE(status.find("[0,0,600,60,12.5,0]"), std::string::npos) << status;

  // An offline device is still commanded, and the app is told it is offline.
  {
    tavo_register_guard reg;
    product_get_subdev_form_host(mac)->online = 0;
  }
  EXPECT_EQ(app_ask(R"({"t":"jsonCmd","mac":"a0b0c0d0e002","opt":["Pow"],"p":[1]})"),
            R"({"t":"res","r":405,"mac":"a0b0c0d0e002","opt":["Pow"],"p":[1]})");
  ASSERT_TRUE(dev->wait_commands(2, 3000));
  EXPECT_EQ(dev->value("Pow"), 1);
}

// The single status form names one device or the host. The app reads any
// device; a device reads itself and the host, never another device.
TEST_F(Control, SingleStatusQueryServesADeviceOnlyItsOwnStatus) {
  const char* const kDevA = "a0b0c0d0e00a";
  const char* const kDevB = "a0b0c0d0e00b";
  const char* const kKeyA = "DevAKey012345678";
  ASSERT_NE(add_device(kDevA, DEV_TYPE_UDP, kKeyA, "70205"), nullptr);
  ASSERT_NE(add_device(kDevB, DEV_TYPE_UDP, "DevBKey012345678", "70205"), nullptr);
  {
    tavo_register_guard reg;
    tavo_text_copy(product_get_subdev_form_host(kDevA)->ver, static_cast<const char*>("A-1.0"));
    tavo_text_copy(product_get_subdev_form_host(kDevB)->ver, static_cast<const char*>("B-2.0"));
  }
  auto dev_a = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.31", tavo_app::kDeviceUdpPort);
  ASSERT_TRUE(dev_a);
  auto ask_as_a = [&](const std::string& body) {
    tavo_app::Envelope env;
    env.key_type = 0;
    env.key = kKeyA;
    env.cid = kDevA;
    if (dev_a->send(body, env) != 0) return std::string("send failed");
    std::optional<tavo_app::Reply> r = dev_a->receive(600, kKeyA);
    return r && r->opened ? r->body : std::string();
  };
  struct Case {
    bool from_app;
    const char* target;
    std::string answer;  // "": none
  } const cases[] = {
      {true, kDevB, R"({"mac":"a0b0c0d0e00b","cols":["ver"],"dat":["B-2.0"],"t":"dat","r":200})"},
      {false, kDevA, R"({"mac":"a0b0c0d0e00a","cols":["ver"],"dat":["A-1.0"],"t":"dat","r":200})"},
      {false, kHomeMac,
       std::string(R"({"mac":")") + kHomeMac + R"(","cols":["ver"],"dat":[")" + product_get_protocol_ver() +
           R"("],"t":"dat","r":200})"},
      {false, kDevB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_app ? "app asks " : "device asks ") + c.target);
    const std::string body = std::string(R"({"t":"status","mac":")") + c.target + R"(","cols":["ver"]})";
    EXPECT_EQ(c.from_app ? app_ask(body) : ask_as_a(body), c.answer);
  }
}

// A device that never answers gets the command three times, 2 s apart, and
// the command is reported as timed out 2 s after the third send.
TEST_F(Control, UnansweredCommandIsSentThreeTimesThenTimesOut) {
  const char* mac = "a0b0c0d0e003";
  auto dev = device("127.0.0.3", mac);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->report_status());
  dev->set_answer(tavo_sim::Answer::lost);
  ASSERT_EQ(app_ask(R"({"t":"jsonCmd","mac":"a0b0c0d0e003","opt":["Lock"],"p":[1]})").empty(), false);
  ASSERT_TRUE(dev->wait_commands(1, 3000));

  ticks(19);  // 1.9 s: not yet
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dev->commands().size(), 1u);
  ticks(1);
  ASSERT_TRUE(dev->wait_commands(2, 2000));
  ticks(20);
  ASSERT_TRUE(dev->wait_commands(3, 2000));
  EXPECT_EQ(dev->commands()[0], dev->commands()[2]);

  CaptureStdout();
  ticks(20);
  for (int i = 0; i < 50 && bincmd_retry_count(mac) > 0; ++i) std::this_thread::sleep_for(20ms);
  ticks(60);
  std::this_thread::sleep_for(300ms);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("timeout ,delete at retry done"), std::string::npos) << log;
  EXPECT_NE(log.find("'a0b0c0d0e003' command result 3"), std::string::npos) << log;
  EXPECT_EQ(bincmd_retry_count(mac), 0);
  EXPECT_EQ(dev->commands().size(), 3u);
}

// Eleven commands waiting for one device: the oldest goes, the next is sent.
TEST_F(Control, EleventhQueuedCommandDropsTheOldest) {
  const char* mac = "a0b0c0d0e004";
  auto dev = device("127.0.0.4", mac);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->report_status());  // the host learns where it is reached
  dev->set_answer(tavo_sim::Answer::lost);
  {
    // The queue's thread waits for the register: all eleven are in before
    // its next pass.
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
    for (int n = 0; n < 11; ++n) {
      ASSERT_EQ(subdev_udp_bincmd_ctrl(e, (R"({"t":"note","n":)" + std::to_string(n) + "}").c_str()), 0);
    }
  }
  ASSERT_TRUE(dev->wait_commands(1, 3000));
  EXPECT_EQ(dev->commands()[0], R"({"t":"note","n":1})");
  EXPECT_EQ(bincmd_retry_count(mac), 10);
  ticks(20);
  ASSERT_TRUE(dev->wait_commands(2, 2000));
  EXPECT_EQ(dev->commands()[1], R"({"t":"note","n":1})");
}

// The host resets a device: what was queued for it is dropped, and once the
// device confirms, it leaves the register.
TEST_F(Control, ConfirmedResetRemovesTheDevice) {
  const char* mac = "a0b0c0d0e009";
  auto dev = device("127.0.0.9", mac);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->report_status());
  {
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(e, R"({"t":"note","n":1})"), 0);
    ASSERT_EQ(subdev_udp_reset_command_send(e), 0);
  }
  ASSERT_TRUE(dev->wait_commands(1, 3000));
  cjson_ptr reset = tavo_json_parse(dev->commands()[0].c_str());
  EXPECT_STREQ(tavo_json_str(reset.get(), "t"), "reset");
  EXPECT_STREQ(tavo_json_str(reset.get(), "mac"), mac);
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(reset.get(), "timestamp")));
  std::this_thread::sleep_for(300ms);  // the device's answer is in
  ticks(20);
  for (int i = 0; i < 50 && product_get_subdev_form_host(mac) != nullptr; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(product_get_subdev_form_host(mac), nullptr);
  EXPECT_EQ(dev->resets(), 1);
  EXPECT_EQ(dev->commands().size(), 1u);
}

// An answer carrying "code" means the command failed on a UDP device; a
// central controller's answer counts as done either way.
TEST_F(Control, AnswerWithCodeFailsOnlyForUdpDevices) {
  struct Case {
    bool central;
    const char* ip;
    const char* mac;
    const char* result;
  } cases[] = {
      {false, "127.0.0.7", "a0b0c0d0e007", "'a0b0c0d0e007' command result 2"},
      {true, "127.0.0.8", "a0b0c0d0e008", "'a0b0c0d0e008' command result 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    tavo_sim::DeviceConfig cfg;
    cfg.central = c.central;
    cfg.ip = c.ip;
    cfg.mac = c.mac;
    tavo_subdev_list_t* e = add_device(c.mac, c.central ? DEV_TYPE_CENTCTRL : DEV_TYPE_UDP, cfg.key.c_str(), "70205");
    ASSERT_NE(e, nullptr);
    tavo_sim::Device dev(cfg);
    ASSERT_EQ(dev.start(), 0);
    ASSERT_TRUE(dev.report_status());  // over its link, or from its address
    dev.set_answer(tavo_sim::Answer::code);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(e, R"({"t":"jsonCmd","opt":["Scene"],"p":[3]})"), 0);
    ASSERT_TRUE(dev.wait_commands(1, 3000));
    std::this_thread::sleep_for(300ms);  // the answer is in
    CaptureStdout();
    ticks(20);
    for (int i = 0; i < 50 && bincmd_retry_count(c.mac) > 0; ++i) std::this_thread::sleep_for(20ms);
    std::string log = GetCapturedStdout();
    EXPECT_NE(log.find(c.result), std::string::npos) << log;
    EXPECT_EQ(dev.commands().size(), 1u);
  }
}

// Status texts of every size are kept whole; one whose conversion does not
// fit the status buffer leaves the last good status; a text that is not
// Base64 is refused. Texts this long do not fit a datagram: they come the
// way the cloud and the local bus hand requests over.
TEST_F(Control, BinaryStatusOfEverySizeIsKeptWhole) {
  static const char mac[] = "a0b0c0d0e005";
  ASSERT_NE(add_device(mac, DEV_TYPE_UDP, "SimDeviceKey0001", "00000"), nullptr);  // answers with its input
  auto post = [](const std::string& status) {
    const std::string body = std::string(R"({"t":"binStatus","mac":")") + mac + R"(","binStatus":")" + status + "\"}";
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    char* target = strdup(mac);  // the request owns its copy once queued
    int rc = tavo_request_post(DATA_TYPE_NEED_PARSE, body.c_str(), body.size(), sock, target);
    if (rc != 0) free(target);
    return rc;
  };
  auto stored = [&](std::string* data) {
    tavo_register_guard reg;
    tavo_subdev_list_t* e = product_get_subdev_form_host(mac);
    if (data != nullptr) *data = e->data;
    return e->binParam != nullptr ? std::string(e->binParam) : std::string();
  };
  struct Case {
    std::size_t size;
    bool converted;
  } cases[] = {{250, true}, {5000, true}, {5100, false}, {300, true}};
  std::string last_data;
  std::string last_param;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'Q');
    const std::string expected =
        R"({"base64Param":")" + text + R"(","originLength":)" + std::to_string(c.size) + "}";
    ASSERT_EQ(post(text), 0);
    for (int i = 0; i < 100 && stored(nullptr) != expected; ++i) std::this_thread::sleep_for(20ms);
    std::string data;
    EXPECT_EQ(stored(&data), expected);
    if (c.converted) last_data = expected;
    EXPECT_EQ(data, last_data);
    last_param = expected;
  }
  CaptureStdout();
  ASSERT_EQ(post(R"(QUJD\",\"originLength\":1})"), 0);
  std::this_thread::sleep_for(300ms);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("binStatus is not Base64 text"), std::string::npos) << log;
  EXPECT_EQ(stored(nullptr), last_param);
}

TEST_F(Control, ConfigurationBufferIsWrittenThenRead) {
  const std::string path = tavo_path("/data/domuso/data/config_buffer");
  unlink(path.c_str());
  EXPECT_EQ(app_ask(R"({"t":"configStatus","oper":"r"})"), R"({"t":"configStatusAck","data":""})");
  EXPECT_EQ(app_ask(R"({"t":"configStatus","oper":"w","data":"scene=1\n{\"a\":[1,2]}"})"), R"({"t":"configStatusAck"})");
  EXPECT_EQ(tavo_test::read_all(path), "scene=1\n{\"a\":[1,2]}");
  EXPECT_EQ(app_ask(R"({"t":"configStatus","oper":"r"})"),
            R"({"t":"configStatusAck","data":"scene=1\n{\"a\":[1,2]}"})");
  EXPECT_EQ(app_ask(R"({"t":"configStatus","oper":"x"})", 400), "");
}

TEST_F(Control, UpgradeOrdersForAnotherHostOrWithoutAUsableUrlAreRefused) {
  struct Case {
    std::string body;
    const char* warning;
  } cases[] = {
      {R"({"t":"upgrade","mac":"0f0f0f0f0f0f0f0f","url":"http://files.example/fw.img"})",
       "the target host isn't this machine"},
      {std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":"http://"})", "url is error!"},
      {std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":")" + std::string(300, 'u') + "\"}",
       "url is error!"},
      {std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"("})", "t_json or mac_json or url_json is null!"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    std::string reply = app_ask(c.body, 400);
    std::string log = GetCapturedStdout();
    EXPECT_EQ(reply, "") << c.warning;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
  }
}

// A JSON status goes out by the sender's class, and lighting devices and
// central controllers take their firmware id from it; one that does not fit
// the record is not cut.
TEST_F(Control, JsonStatusIsPublishedByClassAndRefreshesTheFirmwareId) {
  const std::string long_hid(60, 'h');
  struct Case {
    const char* mac;
    dev_type_t type;
    std::string hid;
    const char* kept_hid;
    std::vector<const char*> warnings;
  } cases[] = {
      {"a0b0c0d0e0f001", DEV_TYPE_FASTCON, "fw+LAMPV2.1.img", "fw+LAMPV2.1.img", {}},
      {"a0b0c0d0e002", DEV_TYPE_CENTCTRL, "fw+PANELV1.3.img", "fw+PANELV1.3.img", {}},
      {"a0b0c0d0e003", DEV_TYPE_CENTCTRL, long_hid, "old", {"hid in its status is not a usable text"}},
      {"a0b0c0d0e004", DEV_TYPE_UDP, "fw+PLUGV1.0.img", "old", {}},
      {"a0b0c0d0e005", DEV_TYPE_PWRGATEWAY, "fw+GWV1.0.img", "old", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    tavo_subdev_list_t* e = add_device(c.mac, c.type, "SimDeviceKey0001", "70205");
    ASSERT_NE(e, nullptr);
    {
      tavo_register_guard reg;
      tavo_text_copy(e->hid, static_cast<const char*>("old"));
    }
    const std::string body = R"({"t":"dat","opt":["onoff","hid"],"p":[1,")" + c.hid + "\"]}";
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    CaptureStdout();
    ASSERT_EQ(tavo_request_post(DATA_TYPE_NEED_PARSE, body.c_str(), body.size(), sock, strdup(c.mac)), 0);
    auto stored = [&] {
      tavo_register_guard reg;
      return e->data != nullptr ? std::string(e->data) : std::string();
    };
    for (int i = 0; i < 100 && stored().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    std::string log = GetCapturedStdout();
    EXPECT_EQ(stored(), R"({"opt":["onoff","hid"],"p":[1,")" + c.hid + R"("],"t":"dat"})");
    {
      tavo_register_guard reg;
      EXPECT_STREQ(e->hid, c.kept_hid);
    }
    for (const char* w : c.warnings) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    if (c.warnings.empty()) {
      EXPECT_EQ(log.find("not published"), std::string::npos) << log;
    }
  }
}

// A schedule answer is plain, wrapped as an event payload, and names its own
// cloud topic under the home MAC; a refused change broadcasts nothing.
TEST_F(Control, ScheduleAnswerGoesToItsOwnTopic) {
  static const char mac[] = "a0b0c0d0e006";
  ASSERT_NE(add_device(mac, DEV_TYPE_UDP, "SimDeviceKey0001", "70205"), nullptr);
  for (const char* t : {"AddTiming", "UpdateTiming", "DeleteTiming"}) {
    SCOPED_TRACE(t);
    const std::string text = std::string(R"({"t":")") + t + R"(","mac":")" + mac +
                             R"(","timeid":7,"mday":127,"hour":6,"min":30,"action":1,"enable":1})";
    cjson_ptr body = tavo_json_parse(text.c_str());
    request_data_t req{};
    CaptureStdout();
    int rc = 0;
    {
      tavo_register_guard reg;
      rc = request_handle_time(body.get(), &req, nullptr);
    }
    std::string log = GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_NONE);
    EXPECT_STREQ(req.rsp_topic, (std::string("TimerRsp/") + kHomeMac + "/" + mac).c_str());
    ASSERT_NE(req.rsp_data, nullptr);
    // Deleting a timer the device does not have is no failure.
    const std::string code = strcmp(t, "DeleteTiming") == 0 ? "200" : "500";
    EXPECT_EQ(std::string(req.rsp_data, req.rsp_size),
              std::string(R"({"mac":")") + kHostMac + R"(","sub":")" + mac + R"(","mid":"70205","plaintext":{"t":"tres","r":)" +
                  code + R"(,"timeid":7,"mac":")" + mac + R"("}})");
    EXPECT_EQ(log.find("schedule list not published"), std::string::npos) << log;
    free(req.rsp_data);
  }
}
