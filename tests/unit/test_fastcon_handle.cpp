// The lighting handlers and the status polling on their own, on a throw-away
// board root with real tables and no port: what a room control puts on the
// rings (read back with the simulated module's own payload reader and obeyed
// by its mesh), how the query cycle batches and repeats, and what a delete
// leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/tavo_text.h"
#include "tavo_sim_fastcon_codec.h"
#include "tavo_sim_fastcon_module.h"
#include "tavo_test_support.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_internal.h"

namespace {

using info_t = host_fastcon_devcie_info_t;
using bytes = std::vector<uint8_t>;
const uint8_t kKey[4] = {0x0a, 0x0b, 0x0c, 0x0d};

class FastconHandle : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.mkdirs("/data/domuso/data").empty());
    fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
    fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE);
    fastcon_delete_sql_table_create(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE);
    fastcon_main_reset();
    fastcon_polling_reset();
    fastcon_variable_init(kKey, 0);
  }
  void TearDown() override {
    fastcon_main_reset();
    fastcon_polling_reset();
  }
  void add(uint16_t addr, const char* mid, uint8_t room = 1, uint8_t online = 1) {
    info_t r{};
    r.addr = addr;
    snprintf(r.mac, sizeof r.mac, "a0b0c0d1%04x", addr);
    tavo_text_copy(r.mid, mid);
    r.gid = room;
    r.online = online;
    r.rowid = -1;
    ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  }
  // The messages a ring holds, oldest first, and the ring emptied.
  static std::vector<fastcon_msg_t> take(fastcon_msg_queue& q) {
    std::vector<fastcon_msg_t> out;
    for (int i = 0; i < q.save_count; i++) out.push_back(q.msg[(q.send_index + i) % FASTCON_QUEUE_SIZE]);
    memset(static_cast<void*>(&q), 0, sizeof q);
    return out;
  }
  tavo_test::TempRoot root;
};

// Room controls of lights: the group command's bytes, checked against the
// values a room control is defined with, as the module reads them.
TEST_F(FastconHandle, RoomLightControlSendsTheGroupCommand) {
  struct Case {
    int pow, lum, temp;
    bytes cmd;
  } const cases[] = {
      {0, 0, 0, {0x00}},
      {1, 0, 0, {0x80}},
      {2, 50, 0, {0x3f}},  // 50 x 127 / 100, truncated
      {3, 0, 6500, {0x80, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {3, 0, 2000, {0x80, 0x00, 0x00, 0x00, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pow * 10000 + c.lum + c.temp);
    ASSERT_EQ(fastcon_device_all_ctrl(3, c.pow, 8, c.lum, c.temp, 0), 0);
    std::vector<fastcon_msg_t> sent = take(fa_scene_queue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(sent[0].atcmd, "AT+IHG");
    EXPECT_EQ(sent[0].repeat_times, 3);
    tavo_sim::FastconPacket pk;
    ASSERT_EQ(tavo_sim::fastcon_decode(kKey, sent[0].atdata, sent[0].atlen, &pk), tavo_sim::FastconDecode::ok);
    EXPECT_EQ(pk.op, tavo_sim::kFcGroupControl);
    EXPECT_EQ(pk.addr, 0xA82A);
    EXPECT_EQ(pk.room, 3);
    EXPECT_EQ(pk.bytes, c.cmd);
  }
  // Brightness 0 and unknown classes send nothing.
  EXPECT_EQ(fastcon_device_all_ctrl(3, 2, 8, 0, 0, 0), 0);
  EXPECT_EQ(fastcon_device_all_ctrl(3, 1, 5, 0, 0, 0), -1);
  EXPECT_TRUE(take(fa_scene_queue).empty());
}

// The frame of a room control reaches the lamps of that room on the mesh and
// no other.
TEST_F(FastconHandle, RoomControlReachesEveryLampOfTheRoomOnly) {
  std::vector<std::string> replies;
  tavo_sim::FastconModule mesh([&](const std::string& r) { replies.push_back(r); }, [](const std::string&) {});
  mesh.set_key(kKey);
  for (uint16_t a : {2, 3, 4}) ASSERT_TRUE(mesh.add_device(tavo_sim::FcKind::lamp, a, "70314"));
  mesh.device(2)->room = 1;
  mesh.device(3)->room = 1;
  mesh.device(4)->room = 2;
  ASSERT_EQ(fastcon_device_all_ctrl(1, 1, 8, 0, 0, 0), 0);
  std::vector<fastcon_msg_t> sent = take(fa_scene_queue);
  ASSERT_EQ(sent.size(), 1u);
  std::string frame = "AT+IHG";
  frame += static_cast<char>(sent[0].atlen);
  frame.append(reinterpret_cast<const char*>(sent[0].atdata), sent[0].atlen);
  mesh.feed(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), true);
  EXPECT_EQ(mesh.device(2)->state, 0x80);
  EXPECT_EQ(mesh.device(3)->state, 0x80);
  EXPECT_EQ(mesh.device(4)->state, 0x00);
}

// A whole-day query asks every queryable device six times in frames of at
// most eight, keeps an extended address apart from the plain one with the
// same low byte, skips the models that never answer, and changes no
// device's online state though nobody answered.
TEST_F(FastconHandle, WholeQueryAsksInFramesOfEightAndLeavesOnlineStatesAlone) {
  for (uint16_t a = 2; a <= 12; a++) add(a, "70314");
  add(258, "70314");
  add(13, "70718");  // a panel: never asked
  ASSERT_EQ(fastcon_whole_device_query(0), 0);
  std::map<int, int> asked;
  for (int step = 0; step < 100; step++) {
    tm_100ms.Query_Wait_Time = 0;
    ASSERT_EQ(fastcon_status_query_cycle_check(), 0);
    std::vector<fastcon_msg_t> sent = take(fa_queue);
    if (sent.empty()) break;
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_STREQ(sent[0].atcmd, "AT+BYPASS");
    const uint8_t* p = sent[0].atdata;
    // 00 40 m 00 base, then one bit per address from base.
    ASSERT_EQ(p[1], 0x40);
    int in_frame = 0;
    for (int k = 0; k < (sent[0].atlen - 5) * 8; k++) {
      if ((p[5 + k / 8] >> (k % 8)) & 1) {
        asked[p[4] + k]++;
        in_frame++;
      }
    }
    EXPECT_LE(in_frame, 8);
    EXPECT_GE(in_frame, 2);
  }
  std::map<int, int> expected;
  for (int a = 2; a <= 12; a++) expected[a] = 6;
  expected[258] = 6;
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(cycle_query.counts, 0);  // finished
  const int offline = 0;
  info_t* rows = nullptr;
  EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ONLINE", &offline, &rows), 0);
  free(rows);
}

// A deleted cube gets twelve resets (six calls, two copies each) and is
// remembered, so that it is reset again when it reports; a roller shutter
// without limits that is told to clear both gets a row with both flags 0.
TEST_F(FastconHandle, DeleteAndLimitLeaveTheirRows) {
  add(21, "80205");
  ASSERT_EQ(fastcon_device_applet_delete_handle("a0b0c0d10015"), 0);
  EXPECT_EQ(take(fa_queue).size(), 12u);
  host_delete_info_t* del = nullptr;
  ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr, &del), 1);
  EXPECT_EQ(del[0].addr, 21);
  EXPECT_STREQ(del[0].mid, "80205");
  free(del);
  const uint8_t report[] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 0x0d, 0xC0, 0, 0, 0, 21, 0, 0x60, 0, 0, 0, 0, 0};
  EXPECT_EQ(at_mdata_msg_recv(report, sizeof report), -1);
  EXPECT_EQ(take(fa_queue).size(), 6u);  // three resets, two copies each

  add(22, "70710");
  cJSON* req = cJSON_Parse(R"({"t":"cmd","sub":"a0b0c0d10016","opt":["Limit"],"p":[5]})");
  fastcon_ctrl_request(req);
  cJSON_Delete(req);
  host_limit_set_info_t* lim = nullptr;
  ASSERT_EQ(fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE, nullptr, nullptr, &lim),
            1);
  EXPECT_EQ(lim[0].addr, 22);
  EXPECT_EQ(lim[0].uplimitsetting, 0);
  EXPECT_EQ(lim[0].lowlimitsetting, 0);
  free(lim);
}

}  // namespace
