#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <pthread.h>
#include <regex>
#include <string>
#include <vector>

#include "common/tavo_flash.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "tavo_info.h"
#include "tavo_info_board.h"

using tavo_test::exists;
using tavo_test::read_all;
using tavo_test::write_all;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// What the reset handlers saw when they ran. They are plain function
// pointers, so they report through globals.
tavo_test::InfoBoard* g_board = nullptr;
std::vector<std::string> g_handler_views;

bool params_has(const char* key) {
  return read_all(g_board->params()).find(std::string("\"") + key + "\"") != std::string::npos;
}

// A handler's view: which handler, whether the stored home id was still
// there, whether the services had been stopped, whether a reboot was asked.
std::string handler_view(const char* who) {
  return std::string(who) + (params_has("homeId") ? " stored" : " wiped") +
         (g_board->commands("systemctl stop").empty() ? "" : " stopped") +
         (g_board->commands("reboot").empty() ? "" : " rebooted");
}

void pre_reset() { g_handler_views.push_back(handler_view("pre")); }
void post_reset() { g_handler_views.push_back(handler_view("post")); }

}  // namespace

class HostReset : public tavo_test::InfoBoardTest {
 protected:
  void SetUp() override {
    InfoBoardTest::SetUp();
    g_board = board.get();
    g_handler_views.clear();
  }
  void TearDown() override {
    g_board = nullptr;
    InfoBoardTest::TearDown();
  }
  // The identity as a start leaves it, plus a stored home id the wipe must remove.
  void start_bound() {
    tavo_dev_info = {};
    product_host_list_reset();
    tavo_flash_init();
    tavo_dev_info_t record = tavo_test::default_identity();
    ASSERT_EQ(product_set_info(&record), 0);
    ASSERT_EQ(product_set_homeId(77), 0);
  }
};

// The pre-reset handler sees the stored state, the post-reset handler sees it
// wiped and fresh secrets made; the record is appended to the operation log;
// only the low byte of the flag asks for the reboot, which comes last.
TEST_F(HostReset, HandlersWrapTheWipeAndOnlyTheLowByteReboots) {
  struct Case {
    const char* name;
    bool pre;
    bool post;
    const char* record;
    int flag;
    bool reboots;
  } cases[] = {
      {"everything, reboot", true, true, "reset by key", 1, true},
      {"only high bits set", true, true, "reset by app", 0x100, false},
      {"low byte among high bits", false, true, "reset by cloud", 0x1ff, true},
      {"negative flag", true, false, nullptr, -256, false},
      {"bare wipe", false, false, nullptr, 0, false},
  };
  const std::string oper_log = board->at("/data/domuso/data/system_oper.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_bound();
    if (!exists(oper_log)) write_all(oper_log, "earlier record\n");
    const std::string log_before = read_all(oper_log);
    const std::string key = product_get_random_key();
    g_handler_views.clear();
    tavo_test::g_waits.clear();
    board->clear_commands();

    tavo_log_level_set(TAVO_LOG_INFO);
    CaptureStdout();
    tavo_host_reset(c.pre ? pre_reset : nullptr, c.post ? post_reset : nullptr, c.flag, c.record);
    const std::string out = GetCapturedStdout();
    tavo_log_level_set(TAVO_LOG_WARN);

    std::vector<std::string> views;
    if (c.pre) views.push_back("pre stored");
    if (c.post) views.push_back("post wiped stopped");
    EXPECT_EQ(g_handler_views, views);
    EXPECT_NE(out.find("the Home Host is ready to reset!!!!!!!!!!!!!!\n"), std::string::npos);
    EXPECT_EQ(out.find("Handle pre-events\n") != std::string::npos, c.pre);
    EXPECT_EQ(out.find("Handle post-events\n") != std::string::npos, c.post);

    // The wipe: stored parameters gone, new secrets made.
    EXPECT_FALSE(params_has("homeId"));
    EXPECT_NE(key, product_get_random_key());
    EXPECT_EQ(board->commands("systemctl stop"),
              (std::vector<std::string>{"systemctl stop mosquitto", "systemctl stop redis"}));

    const std::string log_after = read_all(oper_log);
    ASSERT_EQ(log_after.compare(0, log_before.size(), log_before), 0) << "earlier records kept";
    const std::string added = log_after.substr(log_before.size());
    if (c.record != nullptr) {
      EXPECT_NE(added.find(c.record), std::string::npos) << added;
      EXPECT_EQ(added.back(), '\n');
    } else {
      EXPECT_EQ(added, "");
    }

    EXPECT_EQ(board->commands("reboot").size(), c.reboots ? 1u : 0u);
    EXPECT_EQ(out.find("ready to reboot\n") != std::string::npos, c.reboots);
    // The reboot waits 8 s after "sync" (skipped here by the sleep hook).
    EXPECT_EQ(tavo_test::g_waits, c.reboots ? std::vector<unsigned>{8} : std::vector<unsigned>{});
    if (c.reboots) {
      EXPECT_EQ(board->commands().back(), "reboot ");
    }
  }
}

namespace {

struct DetachProbe {
  std::promise<void> go;
  std::promise<int> state;
};

void* detach_probe(void* arg) {
  auto* probe = static_cast<DetachProbe*>(arg);
  probe->go.get_future().wait();
  pthread_attr_t attr;
  int detach = -1;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &detach);
    pthread_attr_destroy(&attr);
  }
  probe->state.set_value(detach);
  return nullptr;
}

void* never_runs(void*) { return nullptr; }

}  // namespace

// The tests change the log level; each puts back what it found.
class Sys : public testing::Test {
 protected:
  void SetUp() override { level_ = tavo_log_level_get(); }
  void TearDown() override { tavo_log_level_set(level_); }
  int level_ = 0;
};

TEST_F(Sys, ThreadStartIsLoggedAndTheThreadIsDetached) {
  tavo_log_level_set(TAVO_LOG_INFO);
  DetachProbe probe;
  std::future<int> state = probe.state.get_future();
  pthread_t tid{};
  CaptureStdout();
  int rc = tavo_pthread_create_detach(&tid, nullptr, detach_probe, &probe, "probe");
  std::string out = GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[I\]\[tavo_pthread_create_detach\]\[\d+\]: create probe thread success,pid is \[)" +
                                                std::to_string(static_cast<long>(tid)) + "\\]\n")))
      << out;
  probe.go.set_value();
  EXPECT_EQ(state.get(), PTHREAD_CREATE_DETACHED);
}

TEST_F(Sys, ThreadThatCannotStartIsLoggedAsFailure) {
  // An emulator reserves the guest's stack for real and does not fail fast.
  if (getenv("TAVO_UNDER_EMULATOR") != nullptr) GTEST_SKIP() << "needs the host's own thread creation";
  tavo_log_level_set(TAVO_LOG_INFO);
  pthread_t tid{};
  // A thread the system cannot give a stack to: the failure is reported with
  // pthread_create's code and logged as a warning, nothing else.
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 46), 0);
  CaptureStdout();
  int rc = tavo_pthread_create_detach(&tid, &huge, never_runs, nullptr, "huge");
  std::string out = GetCapturedStdout();
  pthread_attr_destroy(&huge);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[W\]\[tavo_pthread_create_detach\]\[\d+\]: create huge thread failed!!!\n\n)")))
      << out;
  EXPECT_EQ(out.find("success"), std::string::npos);
}

TEST(SysDeathTest, ProgressExitLogsTheLastWordsAndExitsWithOne) {
  tavo_log_level_set(TAVO_LOG_WARN);
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the log goes to standard output; the check reads standard error
        tavo_progress_exit("malloc failed!!!");
      },
      testing::ExitedWithCode(1), R"(\[W\]\[tavo_progress_exit\]\[[0-9]+\]: >>>>>>>>>malloc failed!!!<<<<<<<<<<<<)");
}

class SysBoard : public tavo_test::InfoBoardTest {};

// The snapshot copies land on the board's /home/root, whatever the root holds
// and however long its path is.
TEST_F(SysBoard, EnvironmentSnapshotLandsOnTheBoard) {
  for (const std::string& sub : {std::string(), std::string(240, 'r') + " $(x) 'q'"}) {
    SCOPED_TRACE(sub.size());
    if (!sub.empty()) {
      board.reset();
      board = std::make_unique<tavo_test::InfoBoard>(sub);
    }
    ASSERT_EQ(system(("mkdir -p " + tavo_shell_quote(board->at("/home/root"))).c_str()), 0);
    tavo_system_env_save();
    EXPECT_NE(read_all(board->at("/home/root/pid_status")).find("Pid:\t" + std::to_string(getpid()) + "\n"),
              std::string::npos);
    EXPECT_EQ(read_all(board->at("/home/root/cpu_stat")).rfind("cpu ", 0), 0u);
    EXPECT_NE(read_all(board->at("/home/root/mem_stat")).find("MemTotal:"), std::string::npos);
  }
}

// The zone name is one argument of timedatectl, whatever it holds.
TEST_F(SysBoard, TimeZoneReachesTimedatectlWhole) {
  const char* zones[] = {"Asia/Shanghai", "x\"; touch pwned; \"", "$(touch pwned)"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    board->clear_commands();
    EXPECT_EQ(tavo_set_systime_zone(zone), 0);
    EXPECT_EQ(board->commands(), std::vector<std::string>{std::string("timedatectl set-timezone ") + zone});
  }
  EXPECT_EQ(tavo_set_systime_zone(nullptr), -1);
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists(board->at("/pwned")));
}
