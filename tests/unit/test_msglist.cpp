/*
 * Tests queue_msg_list, a list of copied text messages with head and last pointers. It covers
 * inserting at the head or tail, as whole strings or a given length; taking from the head or tail;
 * bounded copies; reading by index; taking or deleting by match; refusals; and several producers
 * against one consumer. The fixture initialises the list in SetUp and clears it in TearDown. Many
 * checks make sure last never points at a freed node, because appends go behind last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/ovela_rudal/src/tavo_msglist.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class MsgList : public testing::Test {
 protected:
  // TearDown clears only when sem is set, that is, once init has completed.
  void SetUp() override { ASSERT_EQ(queueMsgListInit(&list), 0); }
  void TearDown() override {
    if (list.sem != nullptr) clearQueueMsgList(&list);
  }
  std::string take_head() {
    char buf[256] = {0};
    return getTheQueMsgInList(&list, buf) == 0 ? std::string(buf) : "<none>";
  }
  queue_msg_list list{};
};

TEST_F(MsgList, HeadTailInsertAndTakeOrder) {
  insertQueMsgNodeToList(&list, "b");
  insertQueMsgNodeToList(&list, "c");
  insertQueMsgNodeToListHead(&list, "a");
  // A length of 1 stores only "d", so after the inserts the order is 0, a, b, c, d.
  insertQueMsgLengToList(&list, "dXX", 1);
  insertQueMsgLengToListHead(&list, "0", 1);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 5);
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 2u);  // text plus its zero
  char buf[16] = {0};
  // Taking the tail removes "d" and leaves four nodes.
  ASSERT_EQ(getTheQueMsgInListTail(&list, buf), 0);
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(take_head(), "0");
  EXPECT_EQ(take_head(), "a");
  EXPECT_EQ(take_head(), "b");
  EXPECT_EQ(take_head(), "c");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.last, nullptr);
  CaptureStdout();
  // Taking from an empty list fails and prints "list is empty".
  EXPECT_EQ(take_head(), "<none>");
  EXPECT_NE(GetCapturedStdout().find("list is empty"), std::string::npos);
  // After the list ran dry, appending must still work (last was reset).
  insertQueMsgNodeToList(&list, "x");
  insertQueMsgNodeToList(&list, "y");
  EXPECT_EQ(take_head(), "x");
  EXPECT_EQ(take_head(), "y");
}

TEST_F(MsgList, BoundedCopiesNeverOverrun) {
  insertQueMsgNodeToList(&list, "0123456789");
  insertQueMsgNodeToList(&list, "abcdefghij");
  char buf[8];
  memset(buf, '#', sizeof buf);
  // At most n bytes are copied and no terminator is added. With n=4 only "0123" is written and the
  // other bytes stay '#'. The tail with n=3 gives "abc".
  ASSERT_EQ(getTheQueMsgLengInList(&list, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 8), "0123####");
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(getTheQueMsgLengInListTail(&list, buf, 3), 0);
  EXPECT_EQ(std::string(buf, 8), "abc#####");
  CaptureStdout();
  // A length of 0 is refused with -1.
  EXPECT_EQ(getTheQueMsgLengInList(&list, buf, 0), -1);
  EXPECT_NE(GetCapturedStdout().find("target buffer is error!"), std::string::npos);
}

TEST_F(MsgList, ReadByIndexKeepsNodes) {
  for (const char* t : {"zero", "one", "two"}) insertQueMsgNodeToList(&list, t);
  char buf[16] = {0};
  // Reads the node at zero-based index 1 without removing it.
  ASSERT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "one");
  CaptureStdout();
  // Index 3 in a three-node list is out of range. The message names both the index and the count,
  // and all nodes remain.
  EXPECT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 3), -1);
  EXPECT_NE(GetCapturedStdout().find("the index [3] is out of the range [3]!"), std::string::npos);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 3);
}

TEST_F(MsgList, MatchTakesFirstDeleteTakesAll) {
  for (const char* t : {"keep-1", "mac=AA", "keep-2", "mac=AA-2", "mac=AA-3"}) insertQueMsgNodeToList(&list, t);
  char buf[32] = {0};
  // A match removes only the first matching node, so the count goes from 5 to 4.
  ASSERT_EQ(getMatchMsgInList(&list, "mac=AA", buf), 0);
  EXPECT_STREQ(buf, "mac=AA");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 4);
  EXPECT_EQ(getMatchMsgInList(&list, "nothing", buf), -1);
  // Delete removes every remaining match, "mac=AA-2" and "mac=AA-3", so the count goes from 4 to
  // 2.
  ASSERT_EQ(deleteMatchMsgInList(&list, "mac=AA"), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 2);
  insertQueMsgNodeToList(&list, "tail");  // last must point at a live node
  EXPECT_EQ(take_head(), "keep-1");
  EXPECT_EQ(take_head(), "keep-2");
  EXPECT_EQ(take_head(), "tail");
  EXPECT_EQ(deleteMatchMsgInList(&list, "x"), 0);  // empty list is fine
}

TEST_F(MsgList, RefusalsNameTheProblem) {
  struct Case {
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {[] { return insertQueMsgNodeToList(nullptr, "x"); }, "list is NULL"},
      {[this] { return insertQueMsgNodeToList(&list, nullptr); }, "data is NULL"},
      {[this] { return insertQueMsgLengToList(&list, "x", 0); }, "list or data or dlen is NULL"},
      {[this] { return deleteMatchMsgInList(&list, nullptr); }, "filter is NULL!"},
  };
  // Each bad argument returns -1 and logs its own message. A zero length is refused like a null
  // pointer.
  for (auto& c : cases) {
    CaptureStdout();
    EXPECT_EQ(c.call(), -1);
    EXPECT_NE(GetCapturedStdout().find(c.message), std::string::npos) << c.message;
  }
  // Counting a null list returns -1.
  EXPECT_EQ(getTheQueMsgNodeNumInList(nullptr), -1);
}

TEST_F(MsgList, ManyProducersOneConsumer) {
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kPerThread; ++i) insertQueMsgNodeToList(&list, ("m" + std::to_string(p)).c_str());
    });
  }
  int taken = 0;
  char buf[16];
  // Spins until 4*2000 = 8000 messages are taken, because a take fails while the list is empty. An
  // empty list afterwards shows each message was taken exactly once.
  while (taken < 4 * kPerThread) {
    if (getTheQueMsgLengInList(&list, buf, sizeof buf) == 0) ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
}

// Whatever removed the last node, the next append must land behind the nodes
// that are left, not behind the freed one.
TEST_F(MsgList, TailStaysRightAfterEveryKindOfRemoval) {
  // Each case removes "last" by a different path before appending. The bounded tail take into 2
  // bytes copies only "la".
  struct Case {
    const char* what;
    std::function<int(queue_msg_list*)> remove_last;
  } cases[] = {
      {"take tail", [](queue_msg_list* l) { char b[16]; return getTheQueMsgInListTail(l, b); }},
      {"take tail bounded", [](queue_msg_list* l) { char b[2]; return getTheQueMsgLengInListTail(l, b, sizeof b); }},
      {"match", [](queue_msg_list* l) { char b[16]; return getMatchMsgInList(l, "last", b); }},
      {"delete match", [](queue_msg_list* l) { return deleteMatchMsgInList(l, "last"); }},
  };
  for (auto& c : cases) {
    // The list starts empty in each case, because the previous case took every node.
    for (const char* t : {"one", "two", "last"}) insertQueMsgNodeToList(&list, t);
    ASSERT_EQ(c.remove_last(&list), 0) << c.what;
    insertQueMsgNodeToList(&list, "new");
    EXPECT_EQ(take_head(), "one") << c.what;
    EXPECT_EQ(take_head(), "two") << c.what;
    EXPECT_EQ(take_head(), "new") << c.what;
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0) << c.what;
  }
}
