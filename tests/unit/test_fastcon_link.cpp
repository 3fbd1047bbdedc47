// The lighting module link (the port itself is tested in
// test_fastcon_uart.cpp): frames byte for byte, the
// rings' order, copies, repeats and pacing on explicit ticks, the cutting of
// reads into replies, and the tick's timer words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/tavo_board.h"
#include "tavo_test_support.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds a command's bytes as sent: the text without its terminating zero, then the tail, so
// B("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD}) is 11 bytes.
bytes B(const char* text, bytes tail = {}) {
  bytes b(text, text + strlen(text));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::vector<std::string> g_seen;  // "name/len" of each dispatched reply
// Only the handler's name and the reply's length are kept, so a case checks where a read was cut
// and which handler got each piece, not the bytes themselves.
int record(const char* name, const uint8_t*, int len) {
  g_seen.push_back(std::string(name) + "/" + std::to_string(len));
  return 0;
}
int rec_mdata(const uint8_t* d, int n) { return record("MDATA", d, n); }
int rec_scene(const uint8_t* d, int n) { return record("SCENE", d, n); }
int rec_ackctrl(const uint8_t* d, int n) { return record("ACKCTRL", d, n); }
int rec_ackmon(const uint8_t* d, int n) { return record("ACKMON", d, n); }

int g_unconfirmed = 0;
// Called by the link through the scene_unconfirmed hook installed in SetUp;
// MainQueueHasStrictPriorityAndSceneBindRepeats expects exactly one call.
void unconfirmed(const fastcon_msg_t*, bool) { g_unconfirmed++; }

class FastconLink : public testing::Test {
 protected:
  void SetUp() override {
    // A pipe stands in for the port: what a sender wrote is readable as
    // soon as write returns, so a pass's frames are known without waiting.
    int fds[2];
    // O_NONBLOCK makes read on an empty pipe fail at once, which is how Written's loop ends
    // instead of blocking.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    master_ = fds[0];
    slave_ = fds[1];
    // The link writes into the pipe's write end; the test reads back from master_.
    fastcon_uart_fd = slave_;
    fastcon_main_reset();
    // The table is saved before any test replaces handlers with the rec_ functions, and TearDown
    // copies it back so the next test dispatches as before.
    memcpy(saved_, recv_handle_list, sizeof saved_);
    fastcon_link_hooks_t hooks{};
    hooks.scene_unconfirmed = unconfirmed;
    fastcon_link_hooks_set(hooks);
    g_seen.clear();
    g_unconfirmed = 0;
    const uint8_t key[4] = {0x1a, 0x2b, 0x3c, 0x4d};
    fastcon_variable_init(key, 0);
  }
  void TearDown() override {
    memcpy(recv_handle_list, saved_, sizeof saved_);
    fastcon_link_hooks_set(fastcon_link_hooks_t{});
    fastcon_main_reset();
    // The descriptor is dropped before the pipe is closed, so the link's global holds no closed
    // descriptor afterwards.
    fastcon_uart_fd = -1;
    close(master_);
    close(slave_);
  }
  // Everything written to the port so far.
  bytes Written() {
    bytes out;
    uint8_t buf[512];
    // Reads until the pipe is drained: read returns -1 on an empty non-blocking pipe and the loop
    // stops.
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
  }
  // The writes of one queue pass.
  bytes Pass() {
    fastcon_msg_queue_check();
    return Written();
  }
  void Ticks(int n) {
    // Each call is one 100 ms tick: the 100 ms timer words step once per call, the 1 s words once
    // every ten calls.
    for (int i = 0; i < n; i++) fastcon_timer_cb(nullptr);
  }
  int master_ = -1;
  int slave_ = -1;
  fastcon_recv_entry_t saved_[13];
};

TEST_F(FastconLink, EachCommandsFrameByteForByte) {
  const uint16_t list3[] = {5, 7, 12};
  const uint16_t list2[] = {5, 30};
  struct Case {
    const char* what;
    int (*queue)();
    bytes frame;
  };
  // Captureless lambdas cannot name the automatic arrays list3 and list2, but they can name these
  // static pointers.
  static const uint16_t* l3 = list3;
  static const uint16_t* l2 = list2;
  // A bypass frame is 00 40, a mask, 00, the base address, then one bit per address from the base:
  // for 5, 7, 12 bits 0, 2 and 7 give 0x85; for 5 and 30, 30 − 5 = 25 is bit 1 of the fourth
  // bitmap byte, 0x02.
  const Case cases[] = {
      {"type", [] { return at_type_msg_add_queue(); }, B("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD})},
      {"setinfo", [] { return at_setinfo_msg_add_queue("0a1B2c3Dffee0011"); },
       B("AT+SETINFO", {0x06, 0x0a, 0x1b, 0x2c, 0x3d, 0x01, 0x00})},
      {"pairstart", [] { return at_pairstart_msg_add_queue(); }, B("AT+PAIRSTART", {0x20, 0x37})},
      {"pairsave", [] { return at_pairsave_msg_add_queue(); }, B("AT+PAIRSAVE")},
      {"pairstop", [] { return at_pairstop_msg_add_queue(); }, B("AT+PAIRSTOP")},
      {"monitor", [] { return at_monitor_msg_add_queue(); }, B("AT+MONITOR 3")},
      {"curtain open", [] { return at_three_parties_curtain_group_ctrl_msg_add_queue(0x0105, 50, 1); },
       B("AT+CTRL", {0x08, 0x02, 0x05, 0x00, 0x32, 0x00, 0xFF, 0x00, 0x00})},
      {"curtain", [] { return at_three_parties_curtain_group_ctrl_msg_add_queue(9, 0, 0); },
       B("AT+CTRL", {0x08, 0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"room set", [] { return at_roomset_msg_add_queue(3, 2, 0x21); },
       B("AT+CTRL", {0x05, 0x02, 0x21, 0x80, 0x02, 0x03})},
      {"reset", [] { return at_ctrl_reset_msg_add_queue(0x0133); }, B("AT+CTRL", {0x04, 0x02, 0x33, 0x90})},
      {"scene test", [] { return at_scene_test_ctrl_msg_add_queue(0x123456); },
       B("AT+CTRL", {0x04, 0x0B, 0x12, 0x34, 0x56})},
      {"bypass 5,7,12", [] { return at_bypass_list_msg_add_queue(l3, 3); },
       B("AT+BYPASS", {0x00, 0x40, 0x07, 0x00, 0x05, 0x85})},
      {"bypass 5,30", [] { return at_bypass_list_msg_add_queue(l2, 2); },
       B("AT+BYPASS", {0x00, 0x40, 0x03, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02})},
      {"big scene", [] { return at_bigscene_msg_add_queue(250); }, B("AT+IHG", {0x01, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the rings between cases, so each Pass writes only this case's frame.
    fastcon_main_reset();
    ASSERT_EQ(c.queue(), 0);
    EXPECT_EQ(Pass(), c.frame);
  }
}

TEST_F(FastconLink, BypassListArmsTheQueryWait) {
  const uint16_t three[] = {12, 5, 7};
  ASSERT_EQ(at_bypass_list_msg_add_queue(three, 3), 0);
  // The test expects 0x4000 + 5 + mask × 3 / 20; three addresses give mask 7, and 5 + 21 / 20 = 6.
  EXPECT_EQ(tm_100ms.Query_Wait_Time.load(), 0x4006);
  const uint16_t two[] = {30, 5};
  ASSERT_EQ(at_bypass_list_msg_add_queue(two, 2), 0);
  EXPECT_EQ(tm_100ms.Query_Wait_Time.load(), 0x4005);
  // Eight or more: the mask saturates, and every address still gets its bit.
  const uint16_t many[] = {2, 3, 4, 5, 6, 7, 8, 9, 40};
  // Drops the two frames queued above, so the Pass below sees only the nine-address frame.
  fastcon_main_reset();
  ASSERT_EQ(at_bypass_list_msg_add_queue(many, 9), 0);
  EXPECT_EQ(tm_100ms.Query_Wait_Time.load(), 0x4000 + 5 + 255 * 3 / 20);
  // Addresses 2 to 9 fill bits 0 to 7 (0xFF); 40 − 2 = 38 is bit 6 of the fifth bitmap byte, 0x40.
  EXPECT_EQ(Pass(), B("AT+BYPASS", {0x00, 0x40, 0xFF, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x40}));
}

TEST_F(FastconLink, ControlCopiesGoOneMainPacingApart) {
  const uint8_t cmd[] = {0x01, 0x02};
  // One call queues two copies of the same frame.
  ASSERT_EQ(at_ctrl_msg_add_queue(7, cmd, 2), 0);
  ASSERT_EQ(fa_queue.save_count, 2);
  const bytes first = Pass();
  ASSERT_GE(first.size(), 7u);
  EXPECT_EQ(bytes(first.begin(), first.begin() + 6), B("AT+IHG"));
  // The byte after "AT+IHG" counts the bytes that follow it.
  EXPECT_EQ(first[6], first.size() - 7);  // the payload's own length byte
  EXPECT_TRUE(Pass().empty());            // 200 ms not yet gone
  Ticks(1);
  EXPECT_TRUE(Pass().empty());
  Ticks(1);
  EXPECT_EQ(Pass(), first);  // the identical second copy
  // After the second write, two more ticks release the message without another write.
  Ticks(2);
  EXPECT_TRUE(Pass().empty());  // both written once: released, nothing more
  Ticks(2);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(fa_queue.save_count, 0);
}

TEST_F(FastconLink, MainQueueHasStrictPriorityAndSceneBindRepeats) {
  // Queued first, yet it is written only after the main ring has emptied.
  ASSERT_EQ(at_scene_msg_bind_queue(77, 1, 9, "req-1"), 0);
  ASSERT_EQ(at_pairstop_msg_add_queue(), 0);
  EXPECT_EQ(Pass(), B("AT+PAIRSTOP"));
  // The scene-bind frame waits for the main ring to empty.
  Ticks(2);
  EXPECT_TRUE(Pass().empty());  // the finished PAIRSTOP released
  // Three writes of the bind, one second apart.
  int writes = 0;
  int ticks_between = 0;
  std::vector<int> gaps;
  // The loop allows up to 60 ticks and a fourth write, so an extra repeat would be caught; gaps[0]
  // is the wait before the first write and is not checked.
  for (int t = 0; t < 60 && writes < 4; t++) {
    const bytes w = Pass();
    if (!w.empty()) {
      EXPECT_EQ(bytes(w.begin(), w.begin() + 6), B("AT+IHG"));
      gaps.push_back(ticks_between);
      ticks_between = 0;
      writes++;
    }
    Ticks(1);
    ticks_between++;
  }
  EXPECT_EQ(writes, 3);
  ASSERT_EQ(gaps.size(), 3u);
  // Ten ticks between writes is one second.
  EXPECT_EQ(gaps[1], 10);
  EXPECT_EQ(gaps[2], 10);
  EXPECT_EQ(fa_scene_bind_queue.save_count, 0);
  EXPECT_EQ(g_unconfirmed, 1);  // never confirmed: reported once on release
}

TEST_F(FastconLink, AcknowledgementsFinishTheirHead) {
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  ASSERT_EQ(Pass(), B("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD}));
  // A 9-byte or an 11-byte AT+ACKTYPE is not one.
  fastcon_uart_data_check(B("AT+ACKTYP").data(), 9);
  fastcon_uart_data_check(B("AT+ACKTYPE", {0x00}).data(), 11);
  EXPECT_NE(tm_100ms.Msg_Send_Time.load(), 0);
  EXPECT_EQ(fa_queue.save_count, 1);
  const bytes ack = B("AT+ACKTYPE");
  fastcon_uart_data_check(ack.data(), 10);
  // The matching acknowledgement clears the send timer, so the next frame can go on the next pass.
  EXPECT_EQ(tm_100ms.Msg_Send_Time.load(), 0);
  EXPECT_EQ(fa_queue.save_count, 2);  // "AT+MONITOR " queued
  // The acknowledgement lets the next frame go at once, not after 200 ms.
  EXPECT_EQ(Pass(), B("AT+MONITOR 3"));
  // Another AT+ACKTYPE while the head is not AT+TYPE: the head stays, and
  // "AT+MONITOR " is queued all the same.
  fastcon_uart_data_check(ack.data(), 10);
  EXPECT_EQ(fa_queue.save_count, 2);
  EXPECT_NE(tm_100ms.Msg_Send_Time.load(), 0);
  // Even though the head stays, its one write has used its repeat count.
  EXPECT_EQ(fa_queue.msg[fa_queue.send_index].repeat_times, 0);  // written once: done
}

TEST_F(FastconLink, ReadsAreCutAtTheMarkers) {
  ASSERT_EQ(fastcon_recv_handler_set("AT+MDATA", rec_mdata), 0);
  ASSERT_EQ(fastcon_recv_handler_set("AT+SCENE", rec_scene), 0);
  ASSERT_EQ(fastcon_recv_handler_set("AT+ACKCTRL", rec_ackctrl), 0);
  ASSERT_EQ(fastcon_recv_handler_set("AT+ACKMON", rec_ackmon), 0);
  // A marker with no entry in the handler table is refused with -1.
  EXPECT_EQ(fastcon_recv_handler_set("AT+NOPE", rec_mdata), -1);
  // 8 marker bytes plus 10 data bytes: the 18 the first case expects.
  const bytes mdata = B("AT+MDATA", {0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  const bytes tail26 = B("AT+SCENE", bytes(18, 0x11));
  const bytes tail25 = B("AT+SCENE", bytes(17, 0x11));
  struct Case {
    const char* what;
    bytes read;
    std::vector<std::string> seen;
  };
  auto cat = [](std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Per these cases a reply runs up to the next marker; a trailing reply after another is kept at
  // 25 bytes but dropped at 26, a read that is one reply is kept at 38 bytes but not at 128, and a
  // trailing "AT" stays with the reply before it (ACKMON/11).
  const Case cases[] = {
      {"three in one read", cat({B("AT+ACKCTRL"), mdata, B("AT+ACKMON")}),
       {"ACKCTRL/10", "MDATA/18", "ACKMON/9"}},
      {"noise first", cat({bytes{0x00, 'A', 'T', 0xff}, B("AT+ACKCTRL"), B("AT+ACKMON")}),
       {"ACKCTRL/10", "ACKMON/9"}},
      {"cut tail of 26", cat({B("AT+ACKCTRL"), tail26}), {"ACKCTRL/10"}},
      {"short tail of 25", cat({B("AT+ACKCTRL"), tail25}), {"ACKCTRL/10", "SCENE/25"}},
      {"a lone long reply is whole", cat({B("AT+MDATA", bytes(30, 0x01))}), {"MDATA/38"}},
      {"no marker", bytes{'A', 'T', 0x2b - 1, 0x01}, {}},
      {"longer than one reply can be", cat({B("AT+MDATA", bytes(120, 0x01))}), {}},
      {"marker split across the end", cat({B("AT+ACKMON"), B("AT")}), {"ACKMON/11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so each compares only its own dispatches.
    g_seen.clear();
    fastcon_uart_data_check(c.read.data(), static_cast<int>(c.read.size()));
    EXPECT_EQ(g_seen, c.seen);
  }
}

TEST_F(FastconLink, ModuleMacFromItsReport) {
  EXPECT_STREQ(fastcon_module_mac(), "");
  // Three bytes are skipped after "AT+RSPC", then six MAC bytes are needed; with five the MAC
  // stays empty.
  const bytes shorter = B("AT+RSPC", {0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5});
  fastcon_uart_data_check(shorter.data(), static_cast<int>(shorter.size()));
  EXPECT_STREQ(fastcon_module_mac(), "");
  // The six bytes become lowercase hex, two digits each.
  const bytes whole = B("AT+RSPC", {0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6});
  fastcon_uart_data_check(whole.data(), static_cast<int>(whole.size()));
  EXPECT_STREQ(fastcon_module_mac(), "a1b2c3d4e5f6");
}

TEST_F(FastconLink, TickCountsDownArmsAndAgesTheEchoFilter) {
  // A 100 ms word armed with 1 expires on the next tick and then holds UTIMER_EXPIRED.
  tm_100ms.Msg_Send_Time = UTIMER_ARM(1);
  Ticks(1);
  EXPECT_EQ(tm_100ms.Msg_Send_Time.load(), UTIMER_EXPIRED);
  Ticks(1);
  EXPECT_EQ(tm_100ms.Msg_Send_Time.load(), UTIMER_EXPIRED);  // stays until its owner acts
  // A 1 s word armed with 2 goes to 1 after ten ticks and expires after ten more.
  tm_1s.Ctrl_Query_Time = UTIMER_ARM(2);
  Ticks(10);
  EXPECT_EQ(tm_1s.Ctrl_Query_Time.load(), UTIMER_ARM(1));
  Ticks(10);
  EXPECT_EQ(tm_1s.Ctrl_Query_Time.load(), UTIMER_EXPIRED);

  // The id is remembered for exactly ten ticks: still found after nine, gone after the tenth.
  send_scene_id_add(4242);
  EXPECT_TRUE(send_scene_id_compare(4242));
  Ticks(9);
  EXPECT_TRUE(send_scene_id_compare(4242));
  Ticks(1);
  EXPECT_FALSE(send_scene_id_compare(4242));

  // 09:00:00 local time arms the timing query for one tick.
  fastcon_main_reset();
  const time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  lt.tm_hour = 8;
  lt.tm_min = 59;
  lt.tm_sec = 57;
  // -1 lets mktime choose daylight saving itself, so the offset below lands on 08:59:57 local
  // time.
  lt.tm_isdst = -1;
  // Shifts the board clock by the difference between 08:59:57 today and now.
  tavo_clock_advance(0, static_cast<long>(mktime(&lt) - now));
  Ticks(10);
  EXPECT_EQ(tm_1s.Timing_Query_Time.load(), 0);
  tavo_clock_advance(0, 4);
  Ticks(10);
  EXPECT_EQ(tm_1s.Timing_Query_Time.load(), UTIMER_ARM(1));
  // Returns the board clock to real time for the later steps and tests.
  tavo_clock_reset();
  // The 60 s arm, on the sixtieth second.
  fastcon_main_reset();
  // 590 ticks are 59 s, one short of the 60 s arm.
  Ticks(590);
  EXPECT_EQ(tm_1s.LongTime_Send_Time.load(), 0);
  Ticks(10);
  EXPECT_EQ(tm_1s.LongTime_Send_Time.load(), UTIMER_ARM(1));
}

}  // namespace

namespace {

TEST_F(FastconLink, AFailedWriteStillCountsItsRepeat) {
  ASSERT_EQ(at_pairsave_msg_add_queue(), 0);
  // With no port, the write of the queued frame fails.
  fastcon_uart_fd = -1;
  fastcon_msg_queue_check();
  EXPECT_EQ(fa_queue.msg[fa_queue.send_index].repeat_times, 0);
  // The failed write still arms the 200 ms pacing, as a successful one would.
  EXPECT_EQ(tm_100ms.Msg_Send_Time.load(), UTIMER_ARM(2));
}

TEST(FastconLogMask, TheFileSetsTheMaskAndIsEmptied) {
  tavo_test::TempRoot root;
  const std::string dir = root.mkdirs("/home/root/moduletest");
  // The mask is process-wide, so it is saved here and restored at the end.
  const debug_t before = fastcon_debug();
  fastcon_log_check();  // created when missing, mask untouched
  EXPECT_TRUE(tavo_test::exists(dir + "/fastconlog.config"));
  EXPECT_EQ(fastcon_debug().value, before.value);
  // "6" sets the mask to 6, which includes the hex bit; after reading, the file is left empty.
  tavo_test::write_all(dir + "/fastconlog.config", "6\n");
  fastcon_log_check();
  EXPECT_EQ(fastcon_debug().value, 6);
  EXPECT_TRUE(fastcon_debug().bits.hex);
  EXPECT_EQ(tavo_test::read_all(dir + "/fastconlog.config"), "");
  fastcon_debug_set(before.value);
}

}  // namespace
