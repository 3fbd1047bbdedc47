// The app's file channel of the daemon (TCP 13140), driven by the phone-app
// client's file mode, with the test playing the board's scene service on the
// event broker.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "board_fixture.h"
#include "common/tavo_json.h"
#include "platform/tavo_board.h"
#include "tavo_app_file.h"
#include "tavo_test_support.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using namespace std::chrono_literals;
using tavo_test::exists;
using tavo_test::read_all;

namespace {

// Gives the "finish" value of a reply as text, or "none" when there is no reply or its "t" is not
// "finish"; v starts at -1, so "-1" comes back if the member call leaves it unset.
std::string finish_of(const std::optional<std::string>& reply) {
  cjson_ptr obj = tavo_json_parse(reply ? reply->c_str() : "");
  long long v = -1;
  if (std::string(tavo_json_str(obj.get(), "t") ? tavo_json_str(obj.get(), "t") : "") != "finish") return "none";
  tavo_json_member_whole(obj.get(), "finish", 0, 1, &v);
  return std::to_string(v);
}

// Each test gets its own daemon on the fast board and an app connection to the file port on the
// loopback address, opened before the test body runs.
class FileChannelDaemon : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    start_daemon(kFastBoard);
    ASSERT_TRUE(app.connect("127.0.0.1", tavo_app::kHostFilePort, 30000));
  }
  // The stored archive under the test board's root; the tests compare its bytes with what was
  // sent.
  std::string so_file() const { return board("/data/domuso/data/so_file/70503.tar.gz"); }
  // Moves the daemon's board clock past the channel's 10 s of silence until
  // `done` says the daemon acted on it (a move made before the daemon read
  // the last bytes only starts its wait again).
  void silence_until(const std::function<bool()>& done) {
    // Each round moves the clock 11 s, both as seconds and as clock ticks (at 100 ticks per
    // second, 1100 ticks). There are at most 30 rounds, stopping as soon as `done` holds; if it
    // never does, the caller's own checks fail.
    for (int round = 0; round < 30 && !done(); ++round) advance_board_clock(11, 11 * sysconf(_SC_CLK_TCK));
  }
  tavo_app::FileChannel app;
};

TEST_F(FileChannelDaemon, ArchiveIsStoredWholeWithTheSurplusCut) {
  // 5000 bytes are announced and "surplus" is sent after them, so the seven extra bytes must not
  // reach the file.
  const std::string archive(5000, 'a');
  auto ret = app.archive_start("70503.tar.gz", static_cast<long>(archive.size()));
  ASSERT_TRUE(ret);
  EXPECT_EQ(*ret, R"({"t":"SoUpdateRet","ret":200})");
  ASSERT_TRUE(app.archive_send(archive + "surplus", 700));
  EXPECT_EQ(finish_of(app.reply(10000)), "1");
  EXPECT_EQ(read_all(so_file()), archive);
  // The archive's first bytes in the announcement's own segment count too.
  const std::string stuck = "stuck to the announcement";
  // filesize is 25, the length of `stuck`, and all 25 bytes follow the closing brace in the same
  // send as the announcement.
  ASSERT_TRUE(app.send(R"({"t":"SoUpdate","filename":"70503.tar.gz","filesize":)" + std::to_string(stuck.size()) + "}" + stuck));
  EXPECT_EQ(app.reply(10000), std::optional<std::string>(R"({"t":"SoUpdateRet","ret":200})"));
  EXPECT_EQ(finish_of(app.reply(10000)), "1");
  EXPECT_EQ(read_all(so_file()), stuck);

  // Two uploads at once on two connections: the stored file is one of them
  // whole, never both written in turns.
  tavo_app::FileChannel other;
  ASSERT_TRUE(other.connect());
  // Each connection announces and sends 300000 bytes at the same time, so their segments can
  // interleave at the daemon.
  const std::string first(300000, '1'), second(300000, '2');
  ASSERT_TRUE(app.archive_start("70503.tar.gz", static_cast<long>(first.size())));
  ASSERT_TRUE(other.archive_start("70503.tar.gz", static_cast<long>(second.size())));
  auto a = std::async(std::launch::async, [&] { return app.archive_send(first, 1000); });
  auto b = std::async(std::launch::async, [&] { return other.archive_send(second, 1000); });
  ASSERT_TRUE(a.get() && b.get());
  EXPECT_EQ(finish_of(app.reply(10000)), "1");
  EXPECT_EQ(finish_of(other.reply(10000)), "1");
  const std::string stored = read_all(so_file());
  EXPECT_TRUE(stored == first || stored == second);

  // Over the bound, or under another name: refused, nothing stored.
  EXPECT_EQ(app.archive_start("70503.tar.gz", 17L << 20), std::optional<std::string>(R"({"t":"SoUpdateRet","ret":500})"));
  // The "../" name points one level up from so_file, so the check below looks in the data folder
  // itself.
  EXPECT_EQ(app.archive_start("../x.tar.gz", 10), std::optional<std::string>(R"({"t":"SoUpdateRet","ret":500})"));
  EXPECT_FALSE(exists(board("/data/domuso/data/x.tar.gz")));
  // A scene push announced at 2 MiB (2097152) is refused, and the answer still carries its
  // requestId.
  ASSERT_TRUE(app.send(R"({"t":"sceneSinglepushLen","size":2097152,"requestId":"big"})"));
  EXPECT_EQ(app.reply(5000), std::optional<std::string>(R"({"t":"sceneSinglepushLenRet","ret":500,"requestId":"big"})"));
}

TEST_F(FileChannelDaemon, SilenceAbandonsTheArchiveWithFinishZero) {
  const std::string good(100, 'g');
  // A complete upload goes first, so there is a stored archive that the abandoned one must leave
  // alone.
  ASSERT_EQ(finish_of(app.upload_archive(good)), "1");
  ASSERT_TRUE(app.archive_start("70503.tar.gz", 2000));
  ASSERT_TRUE(app.archive_send(std::string(1000, 'p')));
  std::optional<std::string> reply;
  // Each round waits up to 1 s for a reply and keeps it in `reply`, so the finish check below sees
  // the reply that stopped the loop.
  silence_until([&] { return (reply = app.reply(1000)).has_value(); });
  EXPECT_EQ(finish_of(reply), "0");
  // The partial upload is gone and the archive stored earlier stays.
  EXPECT_EQ(read_all(so_file()), good);
  // grep exits with 1 when it selects no line, so 1 means the folder holds nothing but the
  // archive: no partial file is left behind.
  EXPECT_EQ(tavo_system("ls -A " + tavo_shell_quote(board("/data/domuso/data/so_file")) + " | grep -v '^70503.tar.gz$'"), 1);
}

TEST_F(FileChannelDaemon, ConfigurationTextsPerOrder) {
  auto ack = app.config_write("order-1", "first text", 3);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"t":"configStatusAck"})");
  EXPECT_EQ(read_all(board("/data/domuso/data/configStatus_order-1")), "first text");
  ASSERT_TRUE(app.config_write("order-2", "second {\"x\":1}"));
  // Writing the text of order-2 removes the file of order-1, so only the latest order's text is
  // kept.
  EXPECT_FALSE(exists(board("/data/domuso/data/configStatus_order-1")));
  auto back = app.config_read("order-2");
  ASSERT_TRUE(back);
  cjson_ptr obj = tavo_json_parse(back->c_str());
  EXPECT_STREQ(tavo_json_str(obj.get(), "data"), "second {\"x\":1}");
  EXPECT_STREQ(tavo_json_str(obj.get(), "t"), "configStatusAck");
  // An order id that would leave the data folder is refused: no answer, no file.
  EXPECT_FALSE(app.config_write("../../../x", "evil", 1, 1500));
  EXPECT_FALSE(exists(board("/x")));
  EXPECT_TRUE(exists(board("/data/domuso/data/configStatus_order-2")));
}

// Shared between the broker's subscriber thread, which fills the queue, and the test thread, which
// waits on it.
std::mutex g_mutex;
std::condition_variable g_cv;
std::deque<std::string> g_orders;

// Appends each delivered message under the lock and wakes the test thread; the int argument is not
// used.
void on_order(const char* text, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_orders.emplace_back(text);
  g_cv.notify_all();
}

TEST_F(FileChannelDaemon, ScenePackageIsAnsweredWithTheSceneServiceResult) {
  // This process's board functions then work on the daemon's board root, so the test can subscribe
  // and publish on the same broker as the daemon.
  setenv("TAVO_ROOT", root().c_str(), 1);
  tavo_board_init();
  event_exit_flag_t stop{0};
  // event_subscribe blocks until `stop` becomes 1, so it runs on its own thread.
  auto sub = std::async(std::launch::async, [&] { return event_subscribe("test", "scene/create/#", on_order, &stop); });
  const std::string package = R"({"oper":0,"type":1,"requestId":"pkg-1","scene":{"name":"evening"}})";
  // push_scene blocks until the daemon answers, so it runs apart while the test plays the scene
  // service.
  auto finish = std::async(std::launch::async, [&] { return app.push_scene(package, "pkg-1", 30000); });
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_cv.wait_for(lock, 20s, [] { return !g_orders.empty(); }));
    EXPECT_NE(g_orders.front().find(R"("topic":"scene/create/scene")"), std::string::npos);
    EXPECT_NE(g_orders.front().find(R"("name":"evening")"), std::string::npos);
  }
  cJSON* plain = cJSON_CreateObject();
  cJSON_AddStringToObject(plain, "reqId", "pkg-1");
  cJSON_AddNumberToObject(plain, "r", 200);
  // The answer's reqId matches the package's requestId, which is what the test expects the daemon
  // to return under "res".
  cjson_ptr answer(event_msg_send_aseemble(0, "scene/create/resp", event_msg_payload_aseemble("", "", "", plain),
                                           "scene", "data", false));
  const std::string text = tavo_json_print(answer.get());
  ASSERT_EQ(event_publish(text.c_str(), static_cast<int>(text.size())), 0);
  ASSERT_EQ(event_brocker_init(), 0);
  auto reply = finish.get();
  ASSERT_TRUE(reply);
  cjson_ptr obj = tavo_json_parse(reply->c_str());
  long long ret = 0;
  EXPECT_TRUE(tavo_json_member_whole(obj.get(), "ret", 0, 1000, &ret));
  EXPECT_EQ(ret, 200);
  EXPECT_STREQ(tavo_json_str(cJSON_GetObjectItem(obj.get(), "res"), "reqId"), "pkg-1");

  // No answer from the scene service: "ret" 500 once the wait is over.
  auto late = std::async(std::launch::async, [&] { return app.push_scene(package, "pkg-2", 30000); });
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The test waits for the second order, so the daemon's wait for an answer has already begun
    // before the clock is moved.
    ASSERT_TRUE(g_cv.wait_for(lock, 20s, [] { return g_orders.size() >= 2; }));
  }
  silence_until([&] { return late.wait_for(1s) == std::future_status::ready; });
  reply = late.get();
  ASSERT_TRUE(reply);
  obj = tavo_json_parse(reply->c_str());
  EXPECT_TRUE(tavo_json_member_whole(obj.get(), "ret", 0, 1000, &ret));
  EXPECT_EQ(ret, 500);
  // The subscriber is stopped, and the environment and board state are restored, so later tests in
  // this process do not use this root.
  stop = 1;
  sub.get();
  event_brocker_reset();
  unsetenv("TAVO_ROOT");
  tavo_board_init();
}

}  // namespace
