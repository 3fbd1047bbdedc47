/*
 * Tests the event messaging helpers: the JSON builders and who frees their arguments, the receive
 * path that gathers socket reads into whole messages and hands each event's text to a callback,
 * the publisher giving up when no broker answers, and the client's refusal of over-long socket
 * paths. receive replays reads the way the subscription loop does, and record collects delivered
 * texts in g_events, which each case clears first. The publisher test swaps in hooks so that
 * sleeps return at once and the exit is counted instead of taken, and removes them when done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_test_support.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace {

std::vector<std::string> g_events;
void record(const char* text, int length) {
  // The length given must match strlen, so the text ends at its first zero byte; the zero-byte
  // case relies on this.
  EXPECT_EQ(static_cast<int>(strlen(text)), length);
  g_events.emplace_back(text);
}

// Feeds reads through the gatherer as the subscription loop does: a read that
// leaves the message open is followed at once; otherwise (or when the reads
// stop, the quiet pass) the message is handled.
int receive(const std::vector<std::string>& reads) {
  uds_chunk_gather gather;
  int rc = 0;
  for (const auto& r : reads) {
    if (gather.add(r.data(), r.size())) continue;
    if (event_recv_dispatch("t", gather.take(), record) < 0) rc = -1;
  }
  // Whatever is still open when the reads stop is dispatched anyway, as the loop does on a quiet
  // pass.
  if (gather.pending() && event_recv_dispatch("t", gather.take(), record) < 0) rc = -1;
  return rc;
}

// Builds an event of exactly size bytes by padding a string; size must be at least the head and
// tail lengths together, or the subtraction wraps.
std::string event_of_size(std::size_t size) {
  std::string head = "{\"cmd\":\"data\",\"topic\":\"t\",\"data\":{\"pad\":\"";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(EventMessage, BuildersKeepTheirKeyOrder) {
  cjson_ptr cols(cJSON_CreateArray());
  cJSON_AddItemToArray(cols.get(), cJSON_CreateString("power"));
  cjson_ptr dat(cJSON_CreateArray());
  cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(1));
  // release hands each array to the builder, which then owns it; the payload and the message
  // likewise take over the plaintext and the payload.
  cJSON* plaintext = event_msg_plaintext_aseemble(cols.release(), dat.release());
  cJSON* payload = event_msg_payload_aseemble("A1B2C3D4E5F6", "", "10001", plaintext);
  cjson_ptr msg(event_msg_send_aseemble(0, "mqtt/status", payload, "host", "data", false));
  ASSERT_NE(msg, nullptr);
  // The expected text shows the keys in the order the builders add them, not sorted.
  EXPECT_EQ(tavo_json_print(msg.get()),
            "{\"type\":0,\"topic\":\"mqtt/status\",\"payload\":{\"mac\":\"A1B2C3D4E5F6\",\"sub\":\"\",\"mid\":\"10001\","
            "\"plaintext\":{\"cols\":[\"power\"],\"dat\":[1]}},\"source\":\"host\",\"cmd\":\"data\",\"retain\":false}");
}

TEST(EventMessage, BuildersFailWithNullAndFreeWhatTheyWereGiven) {
  // The sanitizer build checks that the objects handed over are not leaked.
  EXPECT_EQ(event_msg_plaintext_aseemble(cJSON_CreateArray(), nullptr), nullptr);
  EXPECT_EQ(event_msg_plaintext_aseemble(cJSON_CreateObject(), cJSON_CreateArray()), nullptr);
  EXPECT_EQ(event_msg_payload_aseemble("mac", nullptr, "mid", cJSON_CreateObject()), nullptr);
  EXPECT_EQ(event_msg_payload_aseemble("mac", "", "mid", nullptr), nullptr);
  EXPECT_EQ(event_msg_send_aseemble(2, nullptr, cJSON_CreateObject(), "host", "data", true), nullptr);
}

TEST(EventReceive, ChunksMakeOneMessageEach) {
  const std::string big = event_of_size(12000);
  // big is larger than UDS_RECV_BUF_SIZE, and exact fills it to the byte, so both sides of the
  // buffer limit are covered.
  const std::string exact = event_of_size(UDS_RECV_BUF_SIZE);
  const std::string a = "{\"topic\":\"a\",\"data\":1}";
  // b holds braces and an escaped quote inside a string, so splitting two events apart must skip
  // over string contents.
  const std::string b = "{\"topic\":\"b\",\"data\":{\"s\":\"}{\\\"\"}}";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> delivered;
  } cases[] = {
      {"large event in three reads", {big.substr(0, 5120), big.substr(5120, 5120), big.substr(10240)}, {big}},
      {"event of exactly one buffer", {exact}, {exact}},
      {"two small events", {a, b}, {a, b}},
      {"two events in one read", {a + b}, {a, b}},
      {"event joined to the end of a large one", {big.substr(0, 5120), big.substr(5120, 5120), big.substr(10240) + a},
       {big, a}},
      {"reply without data", {"{\"r\":0,\"cmd\":\"sub\"}"}, {}},
      {"not JSON", {"hello"}, {}},
      {"event then a broken rest", {a + "{\"x\":"}, {a}},
      {"zero byte inside", {std::string("{\"data\":1}\0{\"data\":2}", 21)}, {"{\"data\":1}"}},
  };
  for (const auto& c : cases) {
    g_events.clear();
    EXPECT_EQ(receive(c.reads), 0) << c.name;
    // Compared whole: the texts are too long to print.
    EXPECT_TRUE(g_events == c.delivered) << c.name << ": " << g_events.size() << " delivered";
  }
}

TEST(EventReceive, RefusalEndsTheSubscription) {
  g_events.clear();
  // A reply with r 2 is a refusal and makes receive fail even when it follows a normal sub reply
  // in the same read; r 1 does not, and none of these replies delivers anything.
  EXPECT_EQ(receive({"{\"r\":2}"}), -1);
  EXPECT_EQ(receive({"{\"r\":0,\"cmd\":\"sub\"}{\"r\":2}"}), -1);
  EXPECT_EQ(receive({"{\"r\":1}"}), 0);
  EXPECT_TRUE(g_events.empty());
}

namespace {
std::atomic<int> g_exit_calls{0};
void count_exit(const char*) { g_exit_calls++; }
void no_wait(unsigned) {}
}  // namespace

TEST(EventPublisher, GivesUpAfterTwentyOneFailedConnectionsAndKeepsTheQueue) {
  tavo_test::TempRoot root;
  root.mkdirs("/data/domuso");
  tavo_sleep_set_hook(no_wait);
  event_publish_set_exit_hook(count_exit);
  // Queued before the publisher exists, and nothing takes it away while no broker answers.
  ASSERT_EQ(event_publish("{\"topic\":\"scene/create/scene\"}", 64), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(event_brocker_init(), 0);
  // Waits up to 500 × 10 ms for the publisher thread to reach the exit hook; the sleep hook makes
  // its retries return at once.
  for (int i = 0; i < 500 && g_exit_calls.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_exit_calls.load(), 1);
  EXPECT_NE(out.find("uds_client_build create failed more than 20 times, exit"), std::string::npos);
  // The event queued before init is still the one node in the list, since nothing was sent.
  EXPECT_EQ(getTheQueMsgNodeNumInList(&publish_msg), 1);
  // Stops the publisher before the hooks are cleared, so its thread never calls a removed hook.
  event_brocker_reset();
  event_publish_set_exit_hook(nullptr);
  tavo_sleep_set_hook(nullptr);
}

TEST(EventClient, RefusesAnAddressThatDoesNotFit) {
  // A shortened path would name some other socket.
  std::string path = "/tmp/" + std::string(120, 'p');
  EXPECT_EQ(uds_client_build(path.c_str()), -1);
}
