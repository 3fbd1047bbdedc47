// The Redis lookups in-process against the board's real Redis (password set,
// the simulated board's query script): the room table, the scene trigger's
// pending predicted statuses, failures that must leave the table alone, and
// the append-only file repair.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tavo_bus_client.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_redis.h"
#include "tavo_request.h"

using namespace std::chrono_literals;

namespace {

// Password the board's Redis is given in SetUp through CONFIG SET; it is also copied into
// tavo_dev_info.redisPsw for the lookups and passed to redis-cli as REDISCLI_AUTH by cli().
const char* const kPsw = "RedisBoardPsw-0042";

// Copies into a fixed char array through snprintf, so the text is cut to N-1 characters and always
// ends in a NUL: "abcdef" into char[4] becomes "abc".
template <std::size_t N>
void put(char (&dst)[N], const char* text) {
  snprintf(dst, N, "%s", text);
}

// Guards g_room_events, which record_event fills from the event loop's side while room_events
// reads it from the test thread.
std::mutex g_events_mutex;
std::vector<std::string> g_room_events;

// Event loop callback: keeps the context text of room info events only, but frees the context of
// every event, so whatever is posted hands its heap buffer over here.
int record_event(uint32_t event, void* ctx) {
  if (event == TAVO_EVENT_ROOM_INFO) {
    std::lock_guard<std::mutex> lk(g_events_mutex);
    g_room_events.emplace_back(static_cast<char*>(ctx));
  }
  free(ctx);
  return 0;
}

class Redis : public BoardFixture {
 protected:
  // TAVO_ROOT is set before tavo_board_init so board paths resolve into this test's root; the
  // first cli call runs without REDISCLI_AUTH because it is the one that sets the password.
  void SetUp() override {
    BoardFixture::SetUp();
    setenv("TAVO_ROOT", root().c_str(), 1);
    tavo_board_init();
    ASSERT_EQ(cli("CONFIG SET requirepass " + std::string(kPsw), false), 0);
    put(tavo_dev_info.redisPsw, kPsw);
    // When init returns nonzero, the callback is installed with tavo_event_loop_set instead, so
    // each test records through record_event.
    if (tavo_event_loop_init(record_event) != 0) tavo_event_loop_set(record_event);
    std::lock_guard<std::mutex> lk(g_events_mutex);
    g_room_events.clear();
  }
  void TearDown() override {
    // Queued predictions and the shared room table are cleared here, the table under the register
    // guard, so the next test's filled() and getFalseStatusListHead() start empty.
    false_status_list_reset();
    tavo_register_guard reg;
    for (dev_roomlist_t& r : product_get_host_list()->roomlist) r = dev_roomlist_t{};
    BoardFixture::TearDown();
    // The next board's tools are refused while this root is the board.
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }

  // Runs redis-cli commands (one per line of `commands`) on the board's Redis.
  int cli(const std::string& commands, bool auth = true) const {
    // Commands go through a file piped into a single redis-cli run, so a multi-line batch such as
    // rooms(250) takes one call; the result is tavo_system's, 0 on success.
    const std::string file = root() + "/sim/cli.txt";
    std::ofstream(file) << commands << "\n";
    return tavo_system(std::string(auth ? "REDISCLI_AUTH=" + std::string(kPsw) + " " : "") +
                       "redis-cli -h 127.0.0.1 -p 6379 < " + tavo_shell_quote(file) + " >/dev/null");
  }
  // Overwrites the query script the lookups run; tests put a Lua guard in front of the real
  // script's text to make chosen calls fail.
  void script(const std::string& lua) const { std::ofstream(board(TAVO_REDIS_SCRIPT)) << lua; }
  // One SET per room, quotes escaped for redis-cli: for i = 3 the key room:3 holds name "R3",
  // fake_id 3 and room_id 1003.
  static std::string rooms(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
      out += "SET room:" + std::to_string(i) + " \"{\\\"room_name\\\":\\\"R" + std::to_string(i) +
             "\\\",\\\"fake_id\\\":" + std::to_string(i) + ",\\\"room_id\\\":" + std::to_string(1000 + i) + "}\"\n";
    }
    return out;
  }
  // Counts leading entries with a name, stopping at the first empty one or at TAVO_ROOMLIST_SIZE,
  // read under the register guard.
  static int filled() {
    tavo_register_guard reg;
    int n = 0;
    while (n < TAVO_ROOMLIST_SIZE && product_get_host_list()->roomlist[n].name[0] != '\0') ++n;
    return n;
  }
  // Polls every 20 ms and returns a copy as soon as any event is recorded or the wait is over, so
  // events arriving after the first are not waited for.
  static std::vector<std::string> room_events(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(g_events_mutex);
        if (!g_room_events.empty() || std::chrono::steady_clock::now() > until) return g_room_events;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(Redis, RoomTableFromTheScanKeepsTheFirst200) {
  ASSERT_EQ(cli(rooms(250)), 0);
  ASSERT_EQ(get_roomlist_from_reids(), 0);
  EXPECT_EQ(filled(), TAVO_ROOMLIST_SIZE);
  const auto events = room_events(10s);
  ASSERT_EQ(events.size(), 1u);
  // The published list is cut to the table's size too, not just the table.
  cjson_ptr list = tavo_json_parse(events[0].c_str());
  ASSERT_EQ(cJSON_GetArraySize(list.get()), TAVO_ROOMLIST_SIZE);
  const cJSON* first = cJSON_GetArrayItem(list.get(), 0);
  // Scan order is not fixed, so the first entry is checked against its own id: id 1007 must carry
  // sId 7 and name "R7".
  const long long id = static_cast<long long>(cJSON_GetObjectItem(first, "id")->valuedouble);
  EXPECT_EQ(static_cast<long long>(cJSON_GetObjectItem(first, "sId")->valuedouble), id - 1000);
  EXPECT_EQ(std::string(cJSON_GetObjectItem(first, "name")->valuestring), "R" + std::to_string(id - 1000));
}

TEST_F(Redis, AnErrorStepIsRetriedOnceAndAScanCutShortKeepsTheTable) {
  ASSERT_EQ(cli(rooms(250)), 0);
  const std::string real = [this] {
    std::ifstream in(board(TAVO_REDIS_SCRIPT));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Fails the first call of the whole scan only: the retry carries on.
  script("if redis.call('INCR', 'calls') == 1 then return redis.error_reply('BUSY once') end\n" + real);
  ASSERT_EQ(get_roomlist_from_reids(), 0);
  EXPECT_EQ(filled(), TAVO_ROOMLIST_SIZE);
  ASSERT_EQ(room_events(10s).size(), 1u);

  // Fails every step after the first, retry included: nothing replaced,
  // nothing published.
  {
    std::lock_guard<std::mutex> lk(g_events_mutex);
    g_room_events.clear();
  }
  {
    // The table is emptied except for one marker entry, so a lookup that leaves the table alone
    // shows as filled() == 1.
    tavo_register_guard reg;
    for (dev_roomlist_t& r : product_get_host_list()->roomlist) r = dev_roomlist_t{};
    put(product_get_host_list()->roomlist[0].name, "Kept");
  }
  script("if ARGV[2] ~= '0' then return redis.error_reply('gone') end\n" + real);
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  EXPECT_EQ(filled(), 1);
  EXPECT_TRUE(room_events(300ms).empty());
}

TEST_F(Redis, UnavailableOrRefusedLookupsGiveUp) {
  // A refused login makes the lookup fail; the right password is put back for the later steps.
  put(tavo_dev_info.redisPsw, "wrong-password");
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  put(tavo_dev_info.redisPsw, kPsw);

  // A Redis that stops answering is given up after the time-out.
  std::ifstream pidfile(root() + "/sim/run/redis.pid");
  pid_t pid = 0;
  pidfile >> pid;
  ASSERT_GT(pid, 0);
  // SIGSTOP keeps Redis's socket open but silent; the lookup must return -1 within 30 s, and
  // SIGCONT resumes Redis so the board can stop it afterwards.
  kill(pid, SIGSTOP);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  kill(pid, SIGCONT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // Redis gone: the default scenes need no lookup at all; others give up.
  ASSERT_EQ(board_tool("systemctl stop redis"), 0);
  cjson_ptr room_off = tavo_json_parse(R"({"subSceneID":2})");
  cjson_ptr other = tavo_json_parse(R"({"linksceneid":65539})");
  EXPECT_EQ(scene_touch_status_push_handle(room_off.get()), 0);
  EXPECT_EQ(scene_touch_status_push_handle(other.get()), -1);
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  // Even with the query script gone the lookup for a non-default scene still returns -1.
  unlink(board(TAVO_REDIS_SCRIPT).c_str());
  EXPECT_EQ(scene_touch_status_push_handle(other.get()), -1);
}

TEST_F(Redis, SceneTriggerQueuesOnePredictionPerLamp) {
  // Seeds the board's Redis through the simulator's seed tool with /dev/null as its second
  // argument, before the scene below is written.
  ASSERT_EQ(tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/redis-seed") + " " +
                        tavo_shell_quote(root()) + " /dev/null"),
            0);
  // Scene 9's sub scene 65539 holds three power commands (a lamp's sub, the plug and an
  // unregistered device) and one item with no command at all.
  ASSERT_EQ(cli(R"(SET scene:9 "{\"sub_scenes\":[{\"FakeId\":65539,\"SceneItems\":[)"
                R"({\"CmdPlaintext\":{\"sub\":\"D0C1B2A3F4E5\",\"opt\":[\"Pow\"],\"p\":[1]}},)"
                R"({\"CmdPlaintext\":{\"sub\":\"A0A1A2A3A4A5\",\"opt\":[\"Pow\"],\"p\":[1]}},)"
                R"({\"CmdPlaintext\":{\"sub\":\"EEEEEEEEEEEE\",\"opt\":[\"Pow\"],\"p\":[1]}},)"
                R"({\"NoCmd\":1}]}]}")"),
            0);
  tavo_subdev_list_t lamp{}, plug{};
  // The lamp's record carries two more characters than the scene's sub, yet it is the entry the
  // test expects to be queued.
  put(lamp.mac, "D0C1B2A3F4E501");
  put(lamp.mid, "70701");
  lamp.dev_type = DEV_TYPE_FASTCON;
  put(plug.mac, "A0A1A2A3A4A5");
  put(plug.mid, "70205");
  plug.dev_type = DEV_TYPE_UDP;
  for (tavo_subdev_list_t* rec : {&lamp, &plug}) {
    // Registered with no MAC index and no open socket.
    rec->macId = -1;
    rec->dev_socket.fd = -1;
    ASSERT_NE(product_add_subdev_to_host(rec), nullptr);
  }
  cjson_ptr trigger = tavo_json_parse(R"({"subSceneID":65539})");
  const int64_t t0 = gettimeMilliseconds();
  ASSERT_EQ(scene_touch_status_push_handle(trigger.get()), 0);
  // Triggered twice; the list below must hold a single entry for the lamp.
  ASSERT_EQ(scene_touch_status_push_handle(trigger.get()), 0);
  // The lamp alone (the plug is no lighting device, the third is unknown),
  // once, due 3 s after the later trigger.
  fastcon_false_status* e = getFalseStatusListHead();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->mac, "D0C1B2A3F4E501");
  EXPECT_GE(e->timeamp, t0 + TAVO_FALSE_STATUS_DELAY_MS);
  EXPECT_EQ(tavo_json_print(e->jp), "[1]");
  // The head is taken by the test, which frees its JSON and the entry itself; afterwards the list
  // must be empty.
  cJSON_Delete(e->jopt);
  cJSON_Delete(e->jp);
  free(e);
  EXPECT_EQ(getFalseStatusListHead(), nullptr);

  cjson_ptr unknown = tavo_json_parse(R"({"subSceneID":4242})");
  EXPECT_EQ(scene_touch_status_push_handle(unknown.get()), -1);
  // Subdevices live in the shared host list, which TearDown does not clear, so they are removed
  // here.
  product_delete_subdev_form_host("D0C1B2A3F4E501");
  product_delete_subdev_form_host("A0A1A2A3A4A5");
}

TEST_F(Redis, DamagedAppendOnlyFileIsRepairedAtStart) {
  ASSERT_EQ(cli("SET a 1\nSET b 2"), 0);
  ASSERT_EQ(board_tool("systemctl stop redis"), 0);
  const std::string dir = board("/data/domuso/data/appendonlydir");
  std::string incr;
  // Whichever incremental file exists is the one cut short.
  for (const char* name : {"host.aof.1.incr.aof", "host.aof.2.incr.aof"}) {
    if (access((dir + "/" + name).c_str(), F_OK) == 0) incr = dir + "/" + name;
  }
  ASSERT_FALSE(incr.empty());
  // Appends a SET whose last bulk string is declared five bytes long but has two, as a crash
  // mid-write would leave.
  std::ofstream(incr, std::ios::app) << "*3\r\n$3\r\nSET\r\n$1\r\nc\r\n$5\r\nab";  // cut short
  EXPECT_EQ(redis_checking(), 0);
  std::string out;
  tavo_popen_read("redis-check-aof " + tavo_shell_quote(dir + "/host.aof.manifest"), out, 1 << 16);
  // "not valid" also contains "valid", so both checks are needed.
  EXPECT_NE(out.find("valid"), std::string::npos);
  EXPECT_EQ(out.find("not valid"), std::string::npos) << out;

  // With the manifest deleted redis_checking still returns 0.
  unlink((dir + "/host.aof.manifest").c_str());
  EXPECT_EQ(redis_checking(), 0);
}

}  // namespace

// The daemon with the simulated board's Redis seeded: a room change notice
// rebuilds and publishes the room list; a scene broadcast gives each of the
// scene's lamps a predicted status on the bus three seconds later.
class RedisDaemon : public BoardFixture {
 protected:
  void TearDown() override {
    // Same restore as Redis::TearDown: the next board's tools are refused while this root is the
    // board.
    BoardFixture::TearDown();
    unsetenv("TAVO_ROOT");
    tavo_board_init();
  }
};

TEST_F(RedisDaemon, RoomsAndScenePredictionsComeFromTheBoardsRedis) {
  const std::string home = "0a0b0c0d0e0f3131";
  const std::string lamp = "D0C1B2A3F4E501";
  std::ofstream(board("/data/domuso/data/mid_config.json")) << R"({"70701":{"type_value":4}})";
  std::ofstream(board("/data/domuso/data/tavo_params.json"))
      << R"({"homeMac":")" << home << R"(","homeKey":"RedisHomeKey0123"})";
  start_daemon(kFastBoard);
  // This log line marks the daemon's subscriptions as done, so the seeding and publishing below
  // are not lost.
  ASSERT_TRUE(wait_for_log("sub 38 successfully", 60s)) << daemon_log();
  // The daemon has given Redis its password by now; the home's rooms and
  // scenes go in with it.
  ASSERT_EQ(tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/redis-seed") + " " +
                        tavo_shell_quote(root())),
            0);
  setenv("TAVO_ROOT", root().c_str(), 1);
  tavo_board_init();
  tavo_bus::Login login;
  ASSERT_TRUE(tavo_bus::login_load(&login));
  // The client opens and builds envelopes with the home key the params file gives the daemon.
  login.home_key = "RedisHomeKey0123";
  tavo_bus::Client bus(login, "redis_bus");
  ASSERT_TRUE(bus.connect());
  ASSERT_TRUE(bus.subscribe({"roomInfoHttp/" + home, "/fakeStatus/" + home + "/#"}));
  auto event = [&](const std::string& topic, const std::string& fields) {
    const std::string payload = R"({"mac":")" + home + R"(","sub":"","mid":"",)" + fields + "}";
    return bus.publish(topic, tavo_bus::build_envelope(payload, 1, "cloudservice", "", login));
  };
  const std::string body = R"({"t":"devinfo","infolist":[")" + lamp +
                           R"(","70701",-1,4,0,"","V1.0","sim","LampBusKey000001","lamp","","",0]})";
  // Registers the lamp with the daemon as a device of mid 70701, which mid_config marks as type 4.
  ASSERT_TRUE(bus.publish("devInfoHttp/" + home + "/" + lamp,
                          tavo_bus::build_envelope(R"({"mac":")" + home + R"(","sub":")" + lamp +
                                                       R"(","mid":"70701","plaintext":)" + body + "}",
                                                   1, "cloudservice", lamp, login)));

  ASSERT_TRUE(event("/notice/" + home, R"("type":1,"action":0,"detail":{})"));
  std::string rooms;
  std::vector<std::string> fake;
  // Reads until `done` holds or the wait ends; a room message replaces `rooms`, any other message
  // is kept as "topic key payload".
  auto take = [&](std::chrono::seconds wait, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + wait; !done() && std::chrono::steady_clock::now() < end;) {
      tavo_bus::Message m;
      if (!bus.next(&m, 200)) continue;
      tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login);
      if (m.topic.rfind("roomInfoHttp/", 0) == 0) rooms = o.payload;
      else fake.push_back(m.topic + " " + o.key + " " + o.payload);
    }
  };
  take(15s, [&] { return rooms.find("Kitchen") != std::string::npos; });
  EXPECT_NE(rooms.find(R"({"id":103,"sId":3,"name":"Kitchen"})"), std::string::npos) << rooms << daemon_log();

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(event("scene/broadcast", R"("subSceneID":65539)"));
  take(15s, [&] { return !fake.empty(); });
  ASSERT_EQ(fake.size(), 1u) << daemon_log();
  // The prediction is due three seconds after the broadcast; 2.5 s leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(fake[0].rfind("/fakeStatus/" + home + "/" + lamp + " home ", 0), 0u) << fake[0];
  EXPECT_NE(fake[0].find(R"("dat":[1,60])"), std::string::npos) << fake[0];
  EXPECT_NE(fake[0].find(R"("fakeStatus":1)"), std::string::npos) << fake[0];
}
