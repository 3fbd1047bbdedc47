// The Bluetooth link's data side: the phone's writes to requests, replies to
// notifications, long ones in fragments. Fragments here are written out by
// hand as the phone sends them, never made by the daemon's own cutter.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "platform/tavo_board.h"
#include "tavo_request.h"
#include "tavo_test_support.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/wireless/tavo_combo_data.h"

namespace {

class ComboData : public testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/tmp");
    tavo_request_queue_reset();
    tavo_combo_data_reset();
    tavo_bt_mtu_set(185);
  }
  void TearDown() override {
    tavo_combo_data_reset();
    tavo_request_queue_reset();
  }

  // Every request queued so far, as their texts.
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    const int queue = tavo_queue_create(tavo_path(TAVO_QUEUE_PATH).c_str(), TAVO_QUEUE_PROJ_REQUEST);
    msqid_ds st{};
    while (queue >= 0 && msgctl(queue, IPC_STAT, &st) == 0 && st.msg_qnum > 0) {
      request_type_t item{};
      if (tavo_request_queue_recv(&item) != 0) break;
      EXPECT_EQ(item.sockinfo.type, SOCKET_CONNECT_TYPE_BLE);
      out.emplace_back(static_cast<const char*>(item.data), item.size);
      free(item.data);
      tavo_request_ctx_free(&item);
    }
    return out;
  }

  static void write(const std::string& text) { ASSERT_EQ(tavo_ble_rx_data_insert(text.data(), text.size()), 0); }
  static void drain() {
    while (tavo_ble_rx_data_step() != 0) {
    }
  }

  tavo_test::TempRoot root_;
};

TEST_F(ComboData, WritesBecomeRequestsWholeOrInPieces) {
  const std::string pack = R"({"pack":"abc","i":0,"pIn":1})";
  // Whole; split in two writes (joined in the order written); not a JSON
  // text; a text that is neither a request nor a fragment.
  write(pack);
  write(R"({"pack":"de)");
  write(R"(f","i":1,"pIn":1})");
  write("xx{");
  write(R"({"t":"other"})");
  drain();
  EXPECT_EQ(requests(), (std::vector<std::string>{pack, R"({"pack":"def","i":1,"pIn":1})"}));
}

// Fragments as the phone sends them: any order, a repeat replaces, a bad
// index is dropped, a new tag starts over, and a message too long for the
// request's 512-byte cut yields nothing.
TEST_F(ComboData, FragmentsAreReassembledByIndexAndTag) {
  auto frag = [](int pins, int pin, const char* tag, const std::string& cp) {
    cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", "CP");
    cJSON_AddNumberToObject(o.get(), "pins", pins);
    cJSON_AddNumberToObject(o.get(), "pin", pin);
    cJSON_AddStringToObject(o.get(), "tag", tag);
    cJSON_AddStringToObject(o.get(), "CP", cp.c_str());
    return tavo_json_print(o.get());
  };
  write(frag(3, 3, "aaaaaa", R"(,"pIn":1})"));
  write(frag(3, 0, "aaaaaa", "junk"));
  write(frag(3, 4, "aaaaaa", "junk"));
  write(frag(3, 1, "aaaaaa", R"({"pack":)"));
  write(frag(3, 2, "aaaaaa", R"("xyz","i":0)"));
  // Interrupted by a new tag: the first message is gone, the second whole.
  write(frag(2, 1, "bbbbbb", R"({"pack":"q",)"));
  write(frag(2, 1, "cccccc", R"({"pack":"r",)"));
  write(frag(2, 2, "cccccc", R"("i":0,"pIn":1})"));
  write(frag(2, 1, "dddddd", R"({"pack":")" + std::string(500, 'a')));
  write(frag(2, 2, "dddddd", R"(","i":0,"pIn":1})"));
  // A repeated fragment cannot complete a message with a gap.
  write(frag(3, 1, "eeeeee", R"({"pack":"s",)"));
  write(frag(3, 1, "eeeeee", R"({"pack":"s",)"));
  write(frag(3, 3, "eeeeee", R"("i":0,"pIn":1})"));
  drain();
  EXPECT_EQ(requests(), (std::vector<std::string>{R"({"pack":"xyz","i":0,"pIn":1})", R"({"pack":"r","i":0,"pIn":1})"}));
}

TEST_F(ComboData, LongRepliesLeaveInOrderedFragments) {
  std::string reply(300, 'x');
  for (int i = 0; i < 300; ++i) reply[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(tavo_bt_data_send(reply.c_str(), static_cast<int>(reply.size())), 0);
  ASSERT_EQ(tavo_bt_data_send("short", 5), 0);
  std::string joined;
  std::set<std::string> tags;
  std::string out;
  for (int pin = 1; pin <= 6; ++pin) {
    ASSERT_EQ(tavo_bt_send_next(&out), 1);
    cjson_ptr f = tavo_json_parse(out.c_str());
    ASSERT_TRUE(f) << out;
    EXPECT_STREQ(cJSON_GetObjectItem(f.get(), "t")->valuestring, "CP");
    EXPECT_EQ(cJSON_GetObjectItem(f.get(), "pins")->valueint, 6);
    EXPECT_EQ(cJSON_GetObjectItem(f.get(), "pin")->valueint, pin);
    tags.insert(cJSON_GetObjectItem(f.get(), "tag")->valuestring);
    joined += cJSON_GetObjectItem(f.get(), "CP")->valuestring;
  }
  EXPECT_EQ(joined, reply);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags.begin()->size(), 6u);
  ASSERT_EQ(tavo_bt_send_next(&out), 1);
  EXPECT_EQ(out, "short");
  EXPECT_EQ(tavo_bt_send_next(&out), 0);

  // With an MTU of 50 or less a long reply is not sent at all.
  tavo_bt_mtu_set(50);
  EXPECT_EQ(tavo_bt_data_send(reply.c_str(), static_cast<int>(reply.size())), -1);
  EXPECT_EQ(tavo_bt_send_next(&out), 0);
}

}  // namespace
