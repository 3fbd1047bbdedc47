/*
 * Unit tests for the timer app: working out a timer's next local run time, adding, refreshing,
 * modifying, deleting and emptying timers in the shared timer_app_list, reading a switch name from
 * a command's opt array, and writing the list as Timedat JSON. Helpers turn local UTC+8 wall-clock
 * times into system times and move the process clock, so add and refresh see a chosen "now". The
 * TimerList fixture resets the shared list after each test, so no test sees another's timers.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/tavo_board.h"
#include "tavo_timer_app.h"
#include "tavo_timer_app_internal.h"

namespace {

// System time of a local (UTC+8) wall-clock time.
time_t local_at(int year, int mon, int day, int hour, int min) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  // timegm reads the fields as UTC; subtracting the offset gives the system time at which the
  // local clock shows them, so with UTC+8, local 09:15 is 01:15 UTC.
  return timegm(&t) - TAVO_TIMER_APP_UTC_OFFSET_S;
}

// Moves this process's clock so that tavo_clock_now() is `when`.
void clock_at(time_t when) {
  tavo_clock_reset();
  // Resetting first gives a known base; advancing by the gap between `when` and the current
  // reading leaves tavo_clock_now() equal to `when`.
  tavo_clock_advance(0, static_cast<long>(when - tavo_clock_now()));
}

// Default command: a single "Pow" opt with no switch name, so it is counted per device, not per
// switch.
const char* kCmd = R"({"opt":["Pow"],"p":[1]})";

class TimerList : public testing::Test {
 protected:
  void TearDown() override { timer_app_list_reset(); }

  // Creates an enabled node and hands it to timer_node_Add; the tests expect 0 for added, -2 for a
  // duplicate id, -3 at the limit and -1 for a refusal. `multi` selects per-switch counting and
  // `max` is the limit.
  static int add(const char* mac, int tid, int pday, int hour, int min, const char* cmd = kCmd, int multi = 0,
                 int max = TAVO_TIMERS_MAX_DEFAULT) {
    timer_node_s* node = timer_node_create(tid, static_cast<timer_valid_pday_t>(pday), hour, min, 1, cmd);
    return timer_node_Add(&timer_app_list, node, mac, multi, max);
  }
  static timer_node_s* first(const char* mac) {
    // The lock is held for the scope of the device lookup.
    timer_list_lock lock(&timer_app_list);
    dev_timer_s* d = timer_dev_find(&timer_app_list, mac);
    return d != nullptr ? d->node : nullptr;
  }
};

TEST(TimerNextRun, LocalTimeTable) {
  struct Case {
    const char* what;
    time_t now;
    int pday, hour, min;
    int year, mon, day;  // expected local date of the next run
  } cases[] = {
      {"Friday 18:00, workdays 07:30 -> Monday", local_at(2026, 12, 11, 18, 0), 62, 7, 30, 2026, 12, 14},
      {"today's only day, this minute -> today", local_at(2026, 12, 13, 9, 15), SUNDAY, 9, 15, 2026, 12, 13},
      {"today's only day, a minute ago -> next week", local_at(2026, 12, 13, 9, 16), SUNDAY, 9, 15, 2026, 12, 20},
      {"single, passed -> tomorrow", local_at(2026, 12, 13, 9, 16), SINGLE, 9, 15, 2026, 12, 14},
      {"single, later today -> today", local_at(2026, 12, 13, 9, 16), SINGLE, 23, 0, 2026, 12, 13},
      {"month end", local_at(2027, 1, 31, 10, 0), SINGLE, 9, 0, 2027, 2, 1},
      {"year end, Friday after Thursday", local_at(2026, 12, 31, 23, 59), FRIDAY, 0, 0, 2027, 1, 1},
      // 23:30 local is already the next day in UTC: the machine's own
      // breakdown would name the wrong weekday.
      {"late evening local", local_at(2026, 12, 13, 23, 30), MONDAY, 6, 0, 2026, 12, 14},
  };
  // Each case sets only date_config and a fixed `now`; the run time keeps the configured hour and
  // minute, so only the date varies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    timer_node_s node = {};
    node.date_config = {c.pday, c.hour, c.min};
    ASSERT_EQ(timer_execute_time_set(&node, c.now), 0);
    EXPECT_EQ(node.date_active_next.tm_year + 1900, c.year);
    EXPECT_EQ(node.date_active_next.tm_mon + 1, c.mon);
    EXPECT_EQ(node.date_active_next.tm_mday, c.day);
    EXPECT_EQ(node.date_active_next.tm_hour, c.hour);
    EXPECT_EQ(node.date_active_next.tm_min, c.min);
  }
  // PDAY_MAX is out of range, so the run time cannot be set, and create refuses it just as it
  // refuses a null command.
  timer_node_s bad = {};
  bad.date_config = {PDAY_MAX, 1, 1};
  EXPECT_EQ(timer_execute_time_set(&bad, local_at(2026, 12, 13, 9, 0)), -1);
  EXPECT_EQ(timer_node_create(1, PDAY_MAX, 1, 1, 1, kCmd), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 1, 1, 1, nullptr), nullptr);
}

TEST_F(TimerList, RunsOnceAlthoughThePassSeesItsMinuteThreeTimes) {
  const time_t at = local_at(2026, 12, 13, 9, 15);  // a Sunday
  clock_at(at);
  ASSERT_EQ(add("A0B1C2D3E4F5", 1, SUNDAY, 9, 15), 0);
  ASSERT_EQ(add("A0B1C2D3E4F6", 2, SINGLE, 9, 15), 0);
  // The first pass in the minute runs both timers; later passes in the same minute run none, so
  // each timer fires once even though refresh sees its minute three times.
  EXPECT_EQ(timer_node_refresh(at), 2);
  EXPECT_EQ(timer_node_refresh(at + 20), 0);
  EXPECT_EQ(timer_node_refresh(at + 40), 0);
  // The single timer is switched off and kept; the weekly one runs next week.
  timer_node_s* single = first("A0B1C2D3E4F6");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->enable, 0);
  // A week later only the weekly timer runs, because the single one was disabled after it ran.
  EXPECT_EQ(timer_node_refresh(at + 7 * 86400), 1);
}

TEST_F(TimerList, AddRefusesDuplicatesAndTheLimitPerDeviceOrSwitch) {
  clock_at(local_at(2026, 12, 13, 9, 0));
  // Five timers fill the device; the sixth is refused with -3, so the default limit is reached at
  // five.
  for (int tid = 1; tid <= 5; ++tid) ASSERT_EQ(add("A0B1C2D3E4F5", tid, EVERYDAY, 8, 0), 0);
  EXPECT_EQ(add("A0B1C2D3E4F5", 3, EVERYDAY, 8, 0), -2);
  EXPECT_EQ(add("A0B1C2D3E4F5", 6, EVERYDAY, 8, 0), -3);
  EXPECT_EQ(add("A0B1C2D3E4F5", 7, EVERYDAY, 8, 0, kCmd, 1), -1);  // kind differs
  EXPECT_EQ(add(nullptr, 8, EVERYDAY, 8, 0), -1);
  EXPECT_EQ(add("A0B1C2D3E4F9", 8, EVERYDAY, 8, 0, kCmd, 0, -1), -1);  // model unknown

  // A central controller counts per switch.
  const char* sw1 = R"({"opt":["Sw1"],"p":[1]})";
  const char* sw2 = R"({"opt":["Sw2","Bri"],"p":[1,3]})";
  const char* none = R"({"opt":["Pow"],"p":[1]})";
  // With multi 1 and max 2, each switch named in opt holds at most two timers, so a third Sw1
  // timer gets -3.
  ASSERT_EQ(add("C0C1C2C3C4C5", 1, EVERYDAY, 8, 0, sw1, 1, 2), 0);
  ASSERT_EQ(add("C0C1C2C3C4C5", 2, EVERYDAY, 8, 0, sw1, 1, 2), 0);
  EXPECT_EQ(add("C0C1C2C3C4C5", 3, EVERYDAY, 8, 0, sw1, 1, 2), -3);
  // Id 1 is accepted again under Sw2, because ids only clash within the same switch.
  EXPECT_EQ(add("C0C1C2C3C4C5", 1, EVERYDAY, 8, 0, sw2, 1, 2), 0);  // same id, other switch
  EXPECT_EQ(add("C0C1C2C3C4C5", 1, EVERYDAY, 8, 0, sw2, 1, 2), -2);
  // In per-switch mode, a command that names no switch cannot be counted, so it is refused.
  EXPECT_EQ(add("C0C1C2C3C4C5", 4, EVERYDAY, 8, 0, none, 1, 2), -1);
  // The two entries are the F5 device and the controller; the null MAC and the unknown model left
  // no entry.
  EXPECT_EQ(timer_app_list_size(), 2);  // the refused unknown model made no entry

  // Delete finds the id in whichever switch holds it; unknown ids are fine.
  EXPECT_EQ(timer_app_delete(&timer_app_list, "C0C1C2C3C4C5", 2, 1), 0);
  EXPECT_EQ(add("C0C1C2C3C4C5", 3, EVERYDAY, 8, 0, sw1, 1, 2), 0);
  EXPECT_EQ(timer_app_delete(&timer_app_list, "C0C1C2C3C4C5", 99, 1), 0);
  EXPECT_EQ(timer_app_delete(&timer_app_list, "FFFFFFFFFFFF", 1, 0), 0);
}

TEST(TimerSwitchName, FromTheCommandsOpt) {
  struct Case {
    const char* cmd;
    const char* name;  // null: none
  } cases[] = {
      {R"({"opt":["Sw1","Pow"]})", "Sw1\""},
      {R"({"opt":["Bri","Sw2"]})", "Sw2\""},
      {R"({"opt":["Pow"]})", nullptr},
      {R"({"opt":"Sw1"})", nullptr},
      {R"({"p":[1]})", nullptr},
      {"not json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    char name[64] = "";
    // The result is true exactly when a name is expected; an opt that is not an array, a missing
    // opt or text that is not JSON gives false.
    EXPECT_EQ(timer_switch_name(c.cmd, name, sizeof name), c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST_F(TimerList, ModifyAndTheListText) {
  clock_at(local_at(2026, 12, 13, 9, 0));
  // An empty list yields null rather than JSON text.
  EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list), nullptr);
  ASSERT_EQ(add("A0B1C2D3E4F5", 7, EVERYDAY, 8, 0), 0);
  EXPECT_EQ(timer_node_Modify(&timer_app_list, "A0B1C2D3E4F5", 7, MONDAY, 6, 45, 1, R"({"opt":["Pow"],"p":[0]})", 0), 0);
  // An unknown id or an invalid day fails with -1 and changes nothing; the text below still shows
  // the first modification.
  EXPECT_EQ(timer_node_Modify(&timer_app_list, "A0B1C2D3E4F5", 8, MONDAY, 6, 45, 1, kCmd, 0), -1);
  EXPECT_EQ(timer_node_Modify(&timer_app_list, "A0B1C2D3E4F5", 7, PDAY_MAX, 6, 45, 1, kCmd, 0), -1);

  char* text = timer_app_list_get_Timedat(&timer_app_list);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"({"t":"Timedat","list":[{"mac":"A0B1C2D3E4F5","timeid":7,"action":{"opt":["Pow"],"p":[0]},)"
                     R"("mday":2,"hour":6,"min":45,"enable":1}]})");
  // The caller owns the returned text and frees it.
  free(text);

  // Emptying a device keeps its entry, so the list published afterwards is
  // empty rather than missing (a missing one would leave the old retained
  // list to come back at the next start).
  EXPECT_EQ(tavo_timer_app_empty("A0B1C2D3E4F5"), 0);
  EXPECT_EQ(timer_app_list_size(), 1);
  text = timer_app_list_get_Timedat(&timer_app_list);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"({"t":"Timedat","list":[]})");
  free(text);
  // Emptying a device that has no entry fails.
  EXPECT_EQ(tavo_timer_app_empty("FFFFFFFFFFFF"), -1);
}

}  // namespace
