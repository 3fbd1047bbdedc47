#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "common/tavo_data_tool.h"
#include "common/tavo_flash.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_info_board.h"

using tavo_test::exists;
using tavo_test::InfoBoard;
using tavo_test::read_all;
using tavo_test::write_all;

class Info : public tavo_test::InfoBoardTest {
 protected:
  // The run-time state outlives the record: each test starts it afresh.
  void SetUp() override {
    tavo_test::InfoBoardTest::SetUp();
    tavo_info_state_reset();
  }

  // A fresh board root (the previous one is removed first: it owns TAVO_ROOT).
  void new_board() {
    board.reset();
    board = std::make_unique<InfoBoard>();
  }

  // One start of the process as far as the identity goes: the file checks,
  // then the default record merged with what is stored.
  int start() {
    tavo_dev_info = {};
    product_host_list_reset();
    tavo_flash_init();
    tavo_dev_info_t record = tavo_test::default_identity();
    return product_set_info(&record);
  }

  cjson_ptr params_json() const { return tavo_json_parse(read_all(board->params()).c_str()); }
  std::string param_str(const char* key) const {
    cjson_ptr doc = params_json();
    const char* v = tavo_json_str(doc.get(), key);
    return v != nullptr ? v : "<none>";
  }
  // The stored item as unformatted JSON ("" when missing).
  std::string param_json(const char* key) const {
    cjson_ptr doc = params_json();
    return tavo_json_print(cJSON_GetObjectItemCaseSensitive(doc.get(), key));
  }
  long param_ts() const {
    cjson_ptr doc = params_json();
    const cJSON* ts = cJSON_GetObjectItemCaseSensitive(doc.get(), "ts");
    return cJSON_IsNumber(ts) ? static_cast<long>(ts->valuedouble) : -1;
  }
  void data_dir() const { mkdir_p(board->at(TAVO_DATA_DIR)); }
  static void mkdir_p(const std::string& dir) {
    ASSERT_EQ(system(("mkdir -p " + tavo_shell_quote(dir)).c_str()), 0);
  }
};

namespace {

bool only_chars_of(const std::string& text, const std::string& set) {
  return text.find_first_not_of(set) == std::string::npos;
}

std::set<std::string> keys_of(const cJSON* obj) {
  std::set<std::string> keys;
  for (const cJSON* c = obj != nullptr ? obj->child : nullptr; c != nullptr; c = c->next) keys.insert(c->string);
  return keys;
}

}  // namespace

TEST_F(Info, FirstStartMakesTheIdentityAndSecondStartKeepsIt) {
  ASSERT_EQ(start(), 0);

  const std::string host_id = read_all(board->mac_file());
  ASSERT_EQ(host_id.size(), 16u);
  EXPECT_EQ(host_id.substr(0, 12), tavo_test::kSimWlanHex);
  EXPECT_TRUE(only_chars_of(host_id.substr(12), "0123456789")) << host_id;
  EXPECT_STREQ(product_get_host_mac_str(), host_id.c_str());
  const uint8_t mac[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
  EXPECT_EQ(memcmp(product_get_host_mac(), mac, 6), 0);
  EXPECT_STREQ(product_get_LwIP_ip(), "192.168.1.50");
  EXPECT_STREQ(product_get_hidver(), "1.100");
  EXPECT_STREQ(product_get_hid(), "480917203366+QMR22C7V1.100.img");
  EXPECT_STREQ(product_get_default_key(), "0123456789abcdef");
  EXPECT_STREQ(product_get_mid_str(), "70503");
  EXPECT_EQ(product_get_match_status(), 0);

  cjson_ptr doc = params_json();
  ASSERT_TRUE(doc);
  EXPECT_EQ(keys_of(doc.get()),
            (std::set<std::string>{"t", "ts", "randomkey", "mqttUser", "mqttPsw", "redisPsw", "activation"}));
  EXPECT_EQ(param_str("t"), "params");
  EXPECT_NEAR(param_ts(), static_cast<long>(tavo_clock_now()), 5);
  EXPECT_EQ(param_json("activation"), "0");

  const std::string key = param_str("randomkey");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_TRUE(only_chars_of(key, TAVO_KEY_CHARSET)) << key;
  EXPECT_EQ(key, product_get_random_key());
  EXPECT_EQ(param_str("mqttUser"), host_id);
  const std::string psw = param_str("mqttPsw");
  EXPECT_EQ(psw.size(), 32u);
  EXPECT_TRUE(only_chars_of(psw, "0123456789abcdef")) << psw;
  EXPECT_EQ(param_str("redisPsw"), psw);
  EXPECT_EQ(psw, product_get_mqttpsw());
  EXPECT_EQ(psw, product_get_redispsw());
  EXPECT_EQ(host_id, product_get_mqttuser());

  // Eleven copies, each the parameter file itself.
  const std::string params = read_all(board->params());
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) EXPECT_EQ(read_all(board->copy(i)), params) << "copy " << i;
  EXPECT_EQ(read_all(board->etc_copy()), params);

  // The broker and Redis were handed the generated credentials.
  const std::string configs = board->at(TAVO_CONFIGS_DIR);
  EXPECT_EQ(read_all(configs + "/mosquitto.conf"), read_all(board->at("/etc/mosquitto.conf")));
  EXPECT_EQ(read_all(configs + "/mqtt_passwd"), host_id + ":stored\n");
  EXPECT_EQ(read_all(configs + "/redis.conf"), "port 6379\nrequirepass " + psw + "\n");
  std::vector<std::string> expected = {"mosquitto_passwd -b " + configs + "/mqtt_passwd " + host_id + " " + psw,
                                       "systemctl restart mosquitto", "systemctl restart redis"};
  std::vector<std::string> seen;
  for (const auto& c : board->commands()) {
    if (c.rfind("mosquitto_passwd", 0) == 0 || c.rfind("systemctl", 0) == 0) seen.push_back(c);
  }
  EXPECT_EQ(seen, expected);

  // A day later (so a regenerated key would differ) nothing is made again.
  board->clear_commands();
  tavo_clock_advance(0, 86400);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(read_all(board->mac_file()), host_id);
  EXPECT_EQ(read_all(board->params()), params);
  EXPECT_EQ(key, product_get_random_key());
  EXPECT_EQ(host_id, product_get_mqttuser());
  EXPECT_EQ(psw, product_get_mqttpsw());
  EXPECT_EQ(psw, product_get_redispsw());
  EXPECT_TRUE(board->commands("mosquitto_passwd").empty());
  EXPECT_TRUE(board->commands("systemctl").empty());
}

TEST_F(Info, StoredParametersAreLoadedIntoRecordAndRegister) {
  data_dir();
  write_all(board->params(), R"({"t":"params","ts":1,"randomkey":"AAAAbbbbCCCCdddd","mqttUser":"u1","mqttPsw":"p1",
    "redisPsw":"r1","Gnetkey":"a1b2c3d4","dishost":"dis.example","disport":1812,"homeId":42,"active":1,
    "activation":2,"nluhost":"nlu.example","nluport":8443,"nluinfo_flag":1,"homeMac":"aabbccddeeff0001",
    "homeKey":"homekey123456789","province":"P","city":"C","domain":"api.example","lng":"120.1","lat":"30.2",
    "GnetID":7,"orderID":"o-1","ssid":"net one","wifiPsw":"pw 1"})");
  const std::string before = read_all(board->params());
  ASSERT_EQ(start(), 0);

  EXPECT_STREQ(product_get_random_key(), "AAAAbbbbCCCCdddd");
  EXPECT_STREQ(product_get_mqttuser(), "u1");
  EXPECT_EQ(product_set_info(nullptr), -2);
  EXPECT_STREQ(product_get_Gnetkey(), "a1b2c3d4");
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_STREQ(product_get_dis_host(), "dis.example");
  EXPECT_EQ(product_get_dis_port(), 1812);
  EXPECT_EQ(product_get_homeId(), 42);
  EXPECT_EQ(product_get_active_status(), 1);
  EXPECT_EQ(product_get_activation(), 2);
  EXPECT_STREQ(product_get_nlu_host(), "nlu.example");
  EXPECT_EQ(product_get_nlu_port(), 8443);
  EXPECT_STREQ(product_get_mac_str(), "aabbccddeeff0001");
  EXPECT_STREQ(product_get_home_key(), "homekey123456789");

  tavo_host_info_t* host = product_get_host_list();
  EXPECT_STREQ(host->Gnetkey, "a1b2c3d4");
  EXPECT_STREQ(host->province, "P");
  EXPECT_STREQ(host->city, "C");
  EXPECT_STREQ(host->APIDomain, "api.example");
  EXPECT_STREQ(host->lng, "120.1");
  EXPECT_STREQ(host->lat, "30.2");
  EXPECT_EQ(host->GnetID, 7u);
  EXPECT_STREQ(host->orderID, "o-1");
  EXPECT_STREQ(host->ssid, "net one");
  EXPECT_STREQ(host->wifiPsw, "pw 1");
  ASSERT_NE(host->list_can_linking, nullptr);
  EXPECT_EQ(host->list_can_linking->list_size, 100u);
  ASSERT_NE(host->list_485_linking, nullptr);
  EXPECT_EQ(host->list_485_linking->list_size, 200u);
  ASSERT_NE(host->subLinkingList, nullptr);
  EXPECT_EQ(host->subLinkingList->list_size, 300u);
  // The register knows the host, so the host is never one of its own devices.
  EXPECT_STREQ(host->mac, product_get_host_mac_str());
  tavo_subdev_list_t self{};
  tavo_text_copy(self.mac, product_get_host_mac_str());
  self.dev_type = DEV_TYPE_UDP;
  EXPECT_EQ(product_add_subdev_to_host(&self), nullptr);

  // Everything was there: the start wrote nothing.
  EXPECT_EQ(read_all(board->params()), before);
}

// A damaged or lost parameter file is taken from the first valid copy in
// order (numbered copies, then the one outside the data partition); with no
// valid copy a new file is started and new secrets are made.
TEST_F(Info, StartRestoresTheParameterFileFromTheFirstGoodCopy) {
  struct Case {
    const char* name;
    char main;           // 'g' garbage, 'e' empty, 'm' missing, 'd' a folder
    const char* copies;  // per index: 'v' valid (homeId 100+i), 'x' garbage, '-' missing
    char etc;            // 'v' valid (homeId 300), 'x', '-'
    int home_id;         // expected after the start; 0: a new file
  } cases[] = {
      {"garbage, copy 0 good", 'g', "vvvvvvvvvv", 'v', 100},
      {"empty, copy 0 good", 'e', "vvvvvvvvvv", 'v', 100},
      {"missing, copy 0 good", 'm', "vvvvvvvvvv", 'v', 100},
      {"first four copies broken", 'g', "xxxxvvvvvv", 'v', 104},
      {"only copy 3 left", 'g', "---v------", 'v', 103},
      {"all ten broken", 'g', "xxxxxxxxxx", 'v', 300},
      {"all ten missing", 'g', "----------", 'v', 300},
      {"nothing valid", 'g', "xxxxxxxxxx", 'x', 0},
      {"a folder, copy 0 good", 'd', "vvvvvvvvvv", 'v', 100},
      {"a folder, only the outside copy", 'd', "----------", 'v', 300},
      {"a folder, nothing valid", 'd', "xxxxxxxxxx", 'x', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_board();
    ASSERT_EQ(start(), 0);
    const std::string key = product_get_random_key();
    cjson_ptr good = params_json();
    ASSERT_TRUE(good);
    auto valid_with = [&](int home_id) {
      cJSON_DeleteItemFromObject(good.get(), "homeId");
      cJSON_AddNumberToObject(good.get(), "homeId", home_id);
      return tavo_json_print(good.get());
    };
    const std::string garbage = "{\"t\":\"params\",\"randomkey\":\"trunc";
    for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) {
      unlink(board->copy(i).c_str());
      if (c.copies[i] == 'v') write_all(board->copy(i), valid_with(100 + i));
      if (c.copies[i] == 'x') write_all(board->copy(i), garbage);
    }
    unlink(board->etc_copy().c_str());
    if (c.etc == 'v') write_all(board->etc_copy(), valid_with(300));
    if (c.etc == 'x') write_all(board->etc_copy(), "\x01\x02 not json");
    unlink(board->params().c_str());
    if (c.main == 'g') write_all(board->params(), garbage);
    if (c.main == 'e') write_all(board->params(), "");
    if (c.main == 'd') {
      mkdir_p(board->params());
      write_all(board->params() + "/inside", "x");
    }

    tavo_clock_advance(0, 3600);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(product_get_homeId(), c.home_id);
    ASSERT_TRUE(params_json());
    if (c.home_id != 0) {
      EXPECT_EQ(param_json("homeId"), std::to_string(c.home_id));
      EXPECT_EQ(key, product_get_random_key());
    } else {
      EXPECT_EQ(param_str("t"), "params");
      EXPECT_EQ(param_json("homeId"), "");
      EXPECT_NE(key, product_get_random_key());
      EXPECT_EQ(param_str("randomkey"), product_get_random_key());
    }
  }
}

TEST_F(Info, SaveAndLoadKeepEachKindAndWidth) {
  data_dir();
  const int32_t neg = -5;
  const uint16_t port = 65535;
  const uint8_t small = 7;
  ASSERT_EQ(tavo_info_save("homeId", &neg, 4, TYPE_NUMBER), 0);
  ASSERT_EQ(tavo_info_save("disport", &port, 2, TYPE_NUMBER), 0);
  ASSERT_EQ(tavo_info_save("flag", &small, 1, TYPE_NUMBER), 0);
  ASSERT_EQ(tavo_info_save("name", "abcdef", 17, TYPE_STRING), 0);
  ASSERT_EQ(tavo_info_save("list", "[1, 2,\"x\"]", 0, TYPE_ARRAY), 0);
  EXPECT_EQ(param_str("t"), "params");

  int32_t i32 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  EXPECT_EQ(tavo_info_load("homeId", &i32, 4, TYPE_NUMBER), 0);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(tavo_info_load("disport", &u16, 2, TYPE_NUMBER), 0);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(tavo_info_load("flag", &u8, 1, TYPE_NUMBER), 0);
  EXPECT_EQ(u8, 7);
  char text[4] = "zz";
  EXPECT_EQ(tavo_info_load("name", text, sizeof text, TYPE_STRING), 0);
  EXPECT_STREQ(text, "abc");  // size - 1 characters and a zero
  char arr[32] = {0};
  EXPECT_EQ(tavo_info_load("list", arr, sizeof arr, TYPE_ARRAY), 0);
  EXPECT_STREQ(arr, "[1,2,\"x\"]");

  // Misses and mismatches leave the caller's value alone; so does a number
  // in the file that no integer can hold.
  {
    cjson_ptr doc = params_json();
    cJSON_AddNumberToObject(doc.get(), "huge", 1e30);
    cJSON_AddNumberToObject(doc.get(), "tiny", -1e300);
    write_all(board->params(), tavo_json_print(doc.get()));
  }
  struct Miss {
    const char* key;
    param_type_t kind;
    int size;
  } misses[] = {{"nokey", TYPE_NUMBER, 4}, {"Homeid", TYPE_NUMBER, 4}, {"name", TYPE_NUMBER, 4},
                {"homeId", TYPE_STRING, 4}, {"homeId", TYPE_NUMBER, 3}, {"list", TYPE_ARRAY, 4},
                {"huge", TYPE_NUMBER, 4},   {"tiny", TYPE_NUMBER, 2}};
  for (const Miss& m : misses) {
    char value[8];
    memset(value, 0x5a, sizeof value);
    EXPECT_EQ(tavo_info_load(m.key, value, m.size, m.kind), -1) << m.key;
    for (char ch : value) EXPECT_EQ(ch, 0x5a) << m.key;
  }
  EXPECT_EQ(tavo_info_load(nullptr, &i32, 4, TYPE_NUMBER), -1);
  EXPECT_EQ(tavo_info_load("homeId", nullptr, 4, TYPE_NUMBER), -1);

  // Refused saves leave the file as it was.
  const std::string before = read_all(board->params());
  EXPECT_EQ(tavo_info_save(nullptr, &neg, 4, TYPE_NUMBER), -1);
  EXPECT_EQ(tavo_info_save("homeId", nullptr, 4, TYPE_NUMBER), -1);
  EXPECT_EQ(tavo_info_save("homeId", &neg, 3, TYPE_NUMBER), -1);
  EXPECT_EQ(tavo_info_save("list", "{\"a\":1}", 0, TYPE_ARRAY), -1);
  EXPECT_EQ(read_all(board->params()), before);
}

TEST_F(Info, EverySaveStampsTheTimeAndRewritesTheCopies) {
  data_dir();
  const int32_t id = 12;
  ASSERT_EQ(tavo_info_save("homeId", &id, 4, TYPE_NUMBER), 0);
  const long ts0 = param_ts();
  tavo_clock_advance(0, 100);
  ASSERT_EQ(tavo_info_save("homeId", &id, 4, TYPE_NUMBER), 0);
  EXPECT_GE(param_ts(), ts0 + 100);
  EXPECT_LE(param_ts(), ts0 + 102);
  EXPECT_EQ(param_json("homeId"), "12");
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) EXPECT_EQ(read_all(board->copy(i)), read_all(board->params()));
  EXPECT_EQ(read_all(board->etc_copy()), read_all(board->params()));

  // A changed text replaces the old one; a number saved as text replaces it too.
  ASSERT_EQ(tavo_info_save("name", "one", 16, TYPE_STRING), 0);
  ASSERT_EQ(tavo_info_save("name", "two", 16, TYPE_STRING), 0);
  EXPECT_EQ(param_str("name"), "two");
  ASSERT_EQ(tavo_info_save("homeId", "text", 16, TYPE_STRING), 0);
  EXPECT_EQ(param_str("homeId"), "text");
}

// Readers take the file in one 2048-byte read: a save that would pass that
// size is refused and the previous file and copies stay whole.
TEST_F(Info, SaveOverTheSizeLimitIsRefusedAndOldFileKept) {
  data_dir();
  ASSERT_EQ(tavo_info_save("big", "", 4096, TYPE_STRING), 0);
  const std::size_t base = read_all(board->params()).size();
  ASSERT_LT(base, 2048u);
  const std::string fits(2048 - base, 'a');
  ASSERT_EQ(tavo_info_save("big", fits.c_str(), 4096, TYPE_STRING), 0);
  const std::string at_limit = read_all(board->params());
  EXPECT_EQ(at_limit.size(), 2048u);
  EXPECT_EQ(configure_file_json_type_verify(board->params().c_str()), 0);

  const std::string over(2048 - base + 1, 'b');
  EXPECT_EQ(tavo_info_save("big", over.c_str(), 4096, TYPE_STRING), -1);
  EXPECT_EQ(read_all(board->params()), at_limit);
  EXPECT_EQ(read_all(board->copy(0)), at_limit);
  EXPECT_EQ(read_all(board->etc_copy()), at_limit);
  // Escaped characters count with their escaped length.
  const std::string controls(400, '\x01');
  EXPECT_EQ(tavo_info_save("ctl", controls.c_str(), 4096, TYPE_STRING), -1);
  EXPECT_EQ(read_all(board->params()), at_limit);
}

// A parameter file damaged between starts is not thrown away by the next
// save: the save first takes the good copy, then adds its key.
TEST_F(Info, SaveOnDamagedFileStartsFromTheGoodCopy) {
  data_dir();
  const int32_t id = 5;
  ASSERT_EQ(tavo_info_save("homeKey", "k1", 17, TYPE_STRING), 0);
  write_all(board->params(), "{\"homeKey\":\"k1\",\"ho");
  ASSERT_EQ(tavo_info_save("homeId", &id, 4, TYPE_NUMBER), 0);
  EXPECT_EQ(param_str("homeKey"), "k1");
  EXPECT_EQ(param_json("homeId"), "5");
  EXPECT_EQ(param_str("t"), "params");
}

// A stored number too large for a double reads as infinity, which cJSON's
// comparison calls equal to every number: the save must still store the value.
TEST_F(Info, SaveReplacesAnOverflowedStoredNumber) {
  data_dir();
  write_all(board->params(), "{\"t\":\"params\",\"homeId\":1e30000}");
  const int32_t id = 84;
  ASSERT_EQ(tavo_info_save("homeId", &id, 4, TYPE_NUMBER), 0);
  EXPECT_EQ(param_json("homeId"), "84");
}

// A power cut during a save leaves a cut temporary file beside the old
// parameter file; the next start goes on with the old file.
TEST_F(Info, CutTemporaryFileFromInterruptedSaveIsHarmless) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(product_set_homeId(31), 0);
  const std::string key = product_get_random_key();
  const std::string params = read_all(board->params());
  write_all(board->params() + ".tmp", params.substr(0, params.size() / 2));
  write_all(board->copy(0) + ".tmp", params.substr(0, 10));

  write_all(board->etc_copy() + ".tmp", params);

  ASSERT_EQ(start(), 0);
  EXPECT_EQ(product_get_homeId(), 31);
  EXPECT_EQ(key, product_get_random_key());
  EXPECT_EQ(read_all(board->params()), params);
  // The leftovers hold the secrets: the start removes them.
  EXPECT_FALSE(exists(board->params() + ".tmp"));
  EXPECT_FALSE(exists(board->copy(0) + ".tmp"));
  EXPECT_FALSE(exists(board->etc_copy() + ".tmp"));
  ASSERT_EQ(product_set_homeId(32), 0);
  EXPECT_FALSE(exists(board->params() + ".tmp"));
  EXPECT_EQ(param_json("homeId"), "32");
  EXPECT_EQ(read_all(board->copy(0)), read_all(board->params()));
}

// A save never writes into the file it replaces: the new content goes to a
// new file that takes the old one's name in one step, so whatever moment the
// power goes, the name holds either the old content or the new. A second link
// to the old file shows it: its content must stay untouched.
TEST_F(Info, SaveReplacesFilesWithoutWritingIntoThem) {
  ASSERT_EQ(start(), 0);
  std::vector<std::string> files = {board->params(), board->etc_copy()};
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) files.push_back(board->copy(i));
  const std::string old_text = read_all(board->params());
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(link(files[i].c_str(), (board->at("/old_") + std::to_string(i)).c_str()), 0) << files[i];
  }
  ASSERT_EQ(product_set_homeId(4242), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read_all(board->at("/old_") + std::to_string(i)), old_text) << files[i];
    EXPECT_NE(read_all(files[i]).find("4242"), std::string::npos) << files[i];
    // The new file is the temporary one renamed: both hold the secrets and
    // are the owner's alone.
    struct stat st{};
    ASSERT_EQ(stat(files[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << files[i];
  }
}

TEST_F(Info, SettersWriteOnlyWhenTheValueChanges) {
  data_dir();
  struct Case {
    const char* key;
    std::function<int(int)> set;  // sets value number 0 or 1
    const char* stored[2];        // the stored JSON of each value
  } cases[] = {
      {"homeMac", [](int v) { return product_set_mac_str(v ? "a1b2c3d4e5f60002" : "a1b2c3d4e5f60001"); },
       {"\"a1b2c3d4e5f60001\"", "\"a1b2c3d4e5f60002\""}},
      {"homeKey", [](int v) { return product_set_home_key(v ? "bbbbbbbbbbbbbbbb" : "aaaaaaaaaaaaaaaa"); },
       {"\"aaaaaaaaaaaaaaaa\"", "\"bbbbbbbbbbbbbbbb\""}},
      // Cut to the 8 characters of the field, and compared after the cut.
      {"Gnetkey", [](int v) { return product_set_Gnetkey(v ? "abcdefgh" : "12345678-too-long"); },
       {"\"12345678\"", "\"abcdefgh\""}},
      {"homeId", [](int v) { return product_set_homeId(v ? 9 : 8); }, {"8", "9"}},
      {"active", [](int v) { return product_set_active_status(v ? 0 : 1); }, {"1", "0"}},
      {"activation", [](int v) { return product_set_activation(v ? 1 : 2, 1); }, {"2", "1"}},
      {"dishost", [](int v) { return product_set_dis_server_info(v ? "d2.example" : "d1.example", 1812); },
       {"\"d1.example\"", "\"d2.example\""}},
      {"disport", [](int v) { return product_set_dis_server_info("d2.example", v ? 1813 : 1812); },
       {"1812", "1813"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(c.set(0), 0);
    EXPECT_EQ(param_json(c.key), c.stored[0]);
    const std::string before = read_all(board->params());
    tavo_clock_advance(0, 10);
    ASSERT_EQ(c.set(0), 0);
    EXPECT_EQ(read_all(board->params()), before);  // not even a new ts
    ASSERT_EQ(c.set(1), 0);
    EXPECT_EQ(param_json(c.key), c.stored[1]);
  }
  // A key read before a change stays whole for its reader (the hub may be
  // opening a packet with it); the getter gives the new key from then on.
  const char* held = product_get_home_key();
  ASSERT_STREQ(held, "bbbbbbbbbbbbbbbb");
  ASSERT_EQ(product_set_home_key("cccccccccccccccc"), 0);
  EXPECT_STREQ(held, "bbbbbbbbbbbbbbbb");
  EXPECT_STREQ(product_get_home_key(), "cccccccccccccccc");

  const std::string before = read_all(board->params());
  EXPECT_EQ(product_set_mac_str(nullptr), -1);
  EXPECT_EQ(product_set_mac_str(""), -1);
  EXPECT_EQ(product_set_home_key(""), -1);
  EXPECT_EQ(product_set_activation(3, 1), -1);
  EXPECT_EQ(product_set_activation(-1, 1), -1);
  EXPECT_EQ(product_set_activation(0, 0), 0);  // memory only
  EXPECT_EQ(product_get_activation(), 0);
  EXPECT_EQ(read_all(board->params()), before);
  EXPECT_STREQ(product_get_mac_str(), "a1b2c3d4e5f60002");
}

TEST_F(Info, NluServerFromDistributionServerIsNotOverwrittenByHalfAnswers) {
  data_dir();
  struct Step {
    const char* host;
    uint16_t port;
    const char* want_host;
    uint16_t want_port;
    int want_flag;
  } steps[] = {
      {"nlu.a", 0, "nlu.a", 0, 0},        // one half only: stored, flag untouched
      {nullptr, 8080, "nlu.a", 8080, 0},
      {"nlu.b", 9090, "nlu.b", 9090, 1},  // both: flag set and saved
      {nullptr, 1, "nlu.b", 9090, 1},     // half answers change nothing now
      {"nlu.c", 0, "nlu.b", 9090, 1},
      {"", 7, "nlu.b", 9090, 1},
      {"nlu.c", 7070, "nlu.c", 7070, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.host ? s.host : "null") + ":" + std::to_string(s.port));
    EXPECT_EQ(product_set_nlu_server_info(s.host, s.port), 0);
    EXPECT_STREQ(product_get_nlu_host(), s.want_host);
    EXPECT_EQ(product_get_nlu_port(), s.want_port);
    EXPECT_EQ(tavo_dev_info.nluinfo_flag, s.want_flag);
    EXPECT_EQ(param_str("nluhost"), s.want_host);
    if (s.want_port != 0) {
      EXPECT_EQ(param_json("nluport"), std::to_string(s.want_port));
    }
    EXPECT_EQ(param_json("nluinfo_flag"), s.want_flag ? "1" : "");
  }
}

// The broker password is kept only once the broker took it; a refused one is
// made again at the next start.
TEST_F(Info, BrokerPasswordNotKeptWhenTheBrokerRefusedIt) {
  board->sim("passwd_fail", "");
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(param_json("mqttPsw"), "");
  EXPECT_EQ(param_str("redisPsw"), product_get_redispsw());

  board->sim_off("passwd_fail");
  board->clear_commands();
  ASSERT_EQ(start(), 0);
  const std::string psw = param_str("mqttPsw");
  ASSERT_EQ(psw.size(), 32u);
  EXPECT_EQ(board->commands("mosquitto_passwd"),
            std::vector<std::string>{"mosquitto_passwd -b " + board->at(TAVO_CONFIGS_DIR) + "/mqtt_passwd " +
                                     product_get_mqttuser() + " " + psw});
}

TEST_F(Info, FactoryWipeRemovesStoredStateAndMakesNewSecrets) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(product_set_homeId(77), 0);
  const std::string key = product_get_random_key();
  const std::string psw = product_get_mqttpsw();
  const char* removed[] = {"/data/domuso/sqlite_a.db", "/data/domuso/data/fastcon_dev.db",
                           "/data/domuso/deviceStatus/s1", "/data/domuso/data/configStatus_9",
                           "/home/root/restore/r1", "/home/root/backup/b1", "/data/domuso/data/temp/t1",
                           "/data/domuso/data/host.rdb", "/data/domuso/data/appendonlydir/a1",
                           "/data/domuso/data/mosquitto.db", "/data/domuso/configs/extra.conf"};
  const char* kept[] = {"/data/domuso/data/mid_config.json", "/data/domuso/data/so_config.json",
                        "/data/domuso/other.db", "/home/root/keep"};
  for (const char* p : removed) {
    std::string f = board->at(p);
    mkdir_p(f.substr(0, f.rfind('/')));
    write_all(f, "x");
  }
  for (const char* p : kept) write_all(board->at(p), "x");
  board->clear_commands();
  tavo_clock_advance(0, 86400);

  ASSERT_EQ(tavo_info_clear(), 0);
  for (const char* p : removed) EXPECT_FALSE(exists(board->at(p))) << p;
  for (const char* p : kept) EXPECT_TRUE(exists(board->at(p))) << p;
  EXPECT_TRUE(exists(board->at("/home/root/restore")));

  EXPECT_NE(key, product_get_random_key());
  EXPECT_NE(psw, product_get_mqttpsw());
  EXPECT_STREQ(product_get_mqttuser(), product_get_host_mac_str());
  cjson_ptr doc = params_json();
  EXPECT_EQ(keys_of(doc.get()), (std::set<std::string>{"t", "ts", "randomkey", "mqttUser", "mqttPsw", "redisPsw"}));
  EXPECT_EQ(param_str("randomkey"), product_get_random_key());
  EXPECT_EQ(param_str("mqttPsw"), product_get_mqttpsw());
  for (int i = 0; i < TAVO_PARAMS_BK_COUNT; ++i) EXPECT_EQ(read_all(board->copy(i)), read_all(board->params()));
  EXPECT_EQ(read_all(board->etc_copy()), read_all(board->params()));
  EXPECT_EQ(read_all(board->at(TAVO_CONFIGS_DIR "/redis.conf")),
            std::string("port 6379\nrequirepass ") + product_get_redispsw() + "\n");

  std::vector<std::string> services;
  for (const auto& c : board->commands()) {
    if (c.rfind("systemctl", 0) == 0) services.push_back(c);
    if (c.rfind("mosquitto_passwd", 0) == 0) services.push_back("mosquitto_passwd");
  }
  EXPECT_EQ(services, (std::vector<std::string>{"systemctl stop mosquitto", "systemctl stop redis", "mosquitto_passwd",
                                                "systemctl restart mosquitto", "systemctl restart redis"}));
}

// New secrets made within the same second differ from the old ones (two
// hosts started together get different keys) and keep their forms.
TEST_F(Info, SecretsMadeInTheSameSecondDiffer) {
  ASSERT_EQ(start(), 0);
  std::set<std::string> keys = {product_get_random_key()};
  std::set<std::string> psws = {product_get_mqttpsw()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(reset_host_randomkey_psw(), 0);
    const std::string key = product_get_random_key();
    const std::string psw = product_get_mqttpsw();
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(only_chars_of(key, TAVO_KEY_CHARSET)) << key;
    EXPECT_EQ(psw.size(), 32u);
    EXPECT_TRUE(only_chars_of(psw, "0123456789abcdef")) << psw;
    keys.insert(key);
    psws.insert(psw);
  }
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(psws.size(), 4u);
}

// Board paths and texts read from files reach the tools whole: nothing in a
// folder name or in the host id is taken as shell syntax.
TEST_F(Info, ShellCharactersInPathsAndTextsStayWhole) {
  board.reset();
  board = std::make_unique<InfoBoard>("it's a $(touch pwned) `touch pwned` root");
  ASSERT_EQ(system(("mkdir -p " + tavo_shell_quote(board->at(TAVO_DATA_DIR))).c_str()), 0);
  write_all(board->mac_file(), "$(touch pwned)ab");
  ASSERT_EQ(start(), 0);
  // Shell text in the MAC file is no host id: the id is made again from the
  // Wi-Fi MAC before any tool sees it.
  const std::string id = product_get_host_mac_str();
  EXPECT_EQ(id.substr(0, 12), tavo_test::kSimWlanHex);
  EXPECT_EQ(read_all(board->mac_file()), id);
  EXPECT_EQ(param_str("mqttUser"), id);
  EXPECT_EQ(read_all(board->at(TAVO_CONFIGS_DIR "/mqtt_passwd")), id + ":stored\n");
  EXPECT_EQ(read_all(board->at(TAVO_CONFIGS_DIR "/mosquitto.conf")), read_all(board->at("/etc/mosquitto.conf")));
  EXPECT_EQ(read_all(board->at(TAVO_CONFIGS_DIR "/redis.conf")),
            std::string("port 6379\nrequirepass ") + product_get_redispsw() + "\n");
  EXPECT_EQ(read_all(board->copy(9)), read_all(board->params()));

  write_all(board->at(TAVO_DATA_DIR "configStatus_1"), "x");
  ASSERT_EQ(tavo_info_clear(), 0);
  EXPECT_FALSE(exists(board->at(TAVO_DATA_DIR "configStatus_1")));
  EXPECT_EQ(read_all(board->at(TAVO_CONFIGS_DIR "/mqtt_passwd")), id + ":stored\n");
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists(board->root() + "/pwned"));
}

TEST_F(Info, SaveFileAndReadFile) {
  const std::string p = board->at("/f.txt");
  EXPECT_EQ(save_file(nullptr, "x"), -1);
  EXPECT_EQ(save_file(p.c_str(), nullptr), -1);
  EXPECT_EQ(save_file(board->at("/no/such/dir/f").c_str(), "x"), -1);
  write_all(p, "a much longer old content");
  ASSERT_EQ(save_file(p.c_str(), "new"), 0);
  char* text = read_file(p.c_str());
  EXPECT_STREQ(text, "new");
  free(text);
  text = read_file(board->at("/missing").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST_F(Info, SystemTimeIsShownAtUtcPlusEight) {
  const time_t now = tavo_clock_now();
  std::string shown = product_get_systime();
  time_t later = now + 28800;
  struct tm t{};
  gmtime_r(&later, &t);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M", &t);
  EXPECT_EQ(shown.substr(0, 16), want);
  EXPECT_EQ(shown.size(), 19u);
}

TEST_F(Info, ManualCalibrationSetsTheClockOnce) {
  char text[] = "2024-05-06 07:08:09";
  ASSERT_EQ(product_get_time_calibration(), TAVO_TIME_NOT_CALIBRATED);
  ASSERT_EQ(product_systime_calibrate(0, text), 0);
  EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATED);
  EXPECT_EQ(board->commands("timedatectl"),
            (std::vector<std::string>{"timedatectl set-ntp false", "timedatectl set-time 2024-05-06 07:08:09",
                                      "timedatectl status", "timedatectl set-ntp true"}));
  board->clear_commands();
  char other[] = "2030-01-01 00:00:00";
  EXPECT_EQ(product_systime_calibrate(0, other), 0);
  EXPECT_TRUE(board->commands().empty());
}

TEST_F(Info, CalibrationWhileOneRunsIsRefused) {
  board->sim("hold_set_time", "");
  char first[] = "2024-05-06 07:08:09";
  int first_rc = -2;
  std::thread runner([&] { first_rc = product_systime_calibrate(0, first); });
  for (int i = 0; i < 500 && board->commands("timedatectl set-time").empty(); ++i) usleep(10000);
  ASSERT_EQ(board->commands("timedatectl set-time").size(), 1u);
  EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATING);

  char second[] = "2025-01-01 00:00:00";
  EXPECT_EQ(product_systime_calibrate(0, second), -1);
  EXPECT_EQ(product_systime_calibrate(1, nullptr), -1);
  board->sim_off("hold_set_time");
  runner.join();
  EXPECT_EQ(first_rc, 0);
  EXPECT_EQ(board->commands("timedatectl set-time").size(), 1u);
  EXPECT_TRUE(board->commands("ntpdate").empty());
  EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATED);
}

TEST_F(Info, FailedCalibrationLeavesTheClockUncalibrated) {
  struct Case {
    const char* name;
    int kind;
    const char* text;  // null: none
    const char* sim;   // stand-in behaviour switched on, or null
    int rc;
  } cases[] = {
      {"manual without text", 0, nullptr, nullptr, -1},
      {"manual, not a time", 0, "yesterday noon", nullptr, -1},
      {"manual, clock did not move", 0, "2024-05-06 07:08:09", "clock_stuck", -1},
      {"automatic", 1, nullptr, nullptr, 0},
      {"automatic, no answer", 1, nullptr, "ntp_fail", -1},
      {"unknown kind", 7, "2024-05-06 07:08:09", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    board->clear_commands();
    if (c.sim != nullptr) board->sim(c.sim, "1999-09-09 09:09:09");
    char text[64] = {0};
    if (c.text != nullptr) snprintf(text, sizeof text, "%s", c.text);
    EXPECT_EQ(product_systime_calibrate(c.kind, c.text != nullptr ? text : nullptr), c.rc);
    EXPECT_EQ(product_get_time_calibration(), c.rc == 0 ? TAVO_TIME_CALIBRATED : TAVO_TIME_NOT_CALIBRATED);
    std::vector<std::string> tdc = board->commands("timedatectl");
    if (!tdc.empty()) {
      EXPECT_EQ(tdc.back(), "timedatectl set-ntp true");  // ntp always back on
    }
    if (c.sim != nullptr) board->sim_off(c.sim);
  }
}

TEST_F(Info, SetSystemTimeAppliesTheZoneAndNormalisesTheText) {
  char text[] = "2024-12-31 20:30:00";
  ASSERT_EQ(product_set_systime(text, 8), 0);
  EXPECT_STREQ(text, "2025-01-01 04:30:00");
  EXPECT_EQ(board->commands("timedatectl set-time"),
            std::vector<std::string>{"timedatectl set-time 2025-01-01 04:30:00"});

  // A short text is not written past its end; the command gets the full form.
  board->clear_commands();
  char short_text[] = "2024-1-2 3:4:5";
  ASSERT_EQ(product_set_systime(short_text, 0), 0);
  EXPECT_STREQ(short_text, "2024-1-2 3:4:5");
  EXPECT_EQ(board->commands("timedatectl set-time"),
            std::vector<std::string>{"timedatectl set-time 2024-01-02 03:04:05"});
  EXPECT_EQ(product_set_systime(nullptr, 0), -1);
}
