#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/tavo_flash.h"
#include "common/tavo_log.h"
#include "tavo_info.h"
#include "tavo_info_board.h"

using tavo_test::read_all;
using tavo_test::write_all;

class Flash : public tavo_test::InfoBoardTest {
 protected:
  bool is_host_id(const std::string& text) const {
    return text.size() == 16 && text.substr(0, 12) == tavo_test::kSimWlanHex &&
           text.find_first_not_of("0123456789", 12) == std::string::npos;
  }
};

TEST_F(Flash, MacFileIsMadeOnceFromTheWifiMac) {
  ASSERT_EQ(tavo_mac_file_verify(), 0);
  const std::string id = read_all(board->mac_file());
  EXPECT_TRUE(is_host_id(id)) << id;

  // Later starts keep the id, whatever the interface says now.
  board->sim("wlan0_hw", "0A:0B:0C:0D:0E:0F");
  tavo_clock_advance(0, 86400);
  board->clear_commands();
  ASSERT_EQ(tavo_mac_file_verify(), 0);
  EXPECT_EQ(read_all(board->mac_file()), id);
  EXPECT_TRUE(board->commands("ifconfig").empty());
}

// A MAC file that is not a 16-character id (cut by a power loss between its
// creation and its content, or damaged) is made again; a good one is kept.
TEST_F(Flash, DamagedMacFileIsMadeAgain) {
  struct Case {
    const char* content;
    bool kept;
  } cases[] = {
      {"", false},
      {"02a0b1c2d3e4", false},
      {"02a0b1c2d3e41234\n", false},
      // Sixteen characters, but no host id: the broker refuses ':' and line
      // ends in a user name, and the id must read as 12 hex and 4 digits.
      {"02a0b1c2:3e41234", false},
      {"02a0b1c2d3e4123\n", false},
      {"02a0b1c2d3e4abcd", false},
      {"zza0b1c2d3e41234", false},
      {"02a0b1c2d3e4\x01" "234", false},
      {"ffeeddccbbaa0042", true},
      {"FFEEDDCCBBAA0042", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_all(board->mac_file(), c.content);
    ASSERT_EQ(tavo_mac_file_verify(), 0);
    const std::string now = read_all(board->mac_file());
    if (c.kept) EXPECT_EQ(now, c.content);
    else EXPECT_TRUE(is_host_id(now)) << now;
    // The record takes only a valid id; a bad one counts as missing.
    write_all(board->mac_file(), c.content);
    tavo_dev_info = {};
    EXPECT_EQ(product_set_host_mac(), c.kept ? 0 : -1);
    EXPECT_STREQ(product_get_host_mac_str(), c.kept ? c.content : "");
  }

  // A folder in the file's place cannot be read: made again as a file.
  unlink(board->mac_file().c_str());
  ASSERT_EQ(mkdir(board->mac_file().c_str(), 0755), 0);
  EXPECT_EQ(product_set_host_mac(), -1);
  ASSERT_EQ(tavo_mac_file_verify(), 0);
  EXPECT_TRUE(is_host_id(read_all(board->mac_file())));
}

TEST_F(Flash, MacReadGivesUpAfterFiftyTries) {
  board->sim("no_wlan0", "");
  EXPECT_EQ(product_set_mac(), -1);
  EXPECT_EQ(board->commands("ifconfig wlan0").size(), 50u);
  EXPECT_EQ(tavo_test::g_waits, std::vector<unsigned>(49, 1));

  // No id is made from an unread MAC; once the interface answers it is.
  EXPECT_EQ(tavo_mac_file_verify(), -1);
  EXPECT_EQ(read_all(board->mac_file()), "");
  board->sim_off("no_wlan0");
  ASSERT_EQ(tavo_mac_file_verify(), 0);
  EXPECT_TRUE(is_host_id(read_all(board->mac_file())));
}

// While no id can be made the start keeps checking every 3 s and asks for a
// reboot on the fifth failure in a row, after that failure's pause (15 s
// after the first failure).
TEST_F(Flash, MacFileThatStaysInvalidRebootsOnTheFifthFailure) {
  board->sim("wlan0_hw", "not-a-mac");
  std::vector<std::size_t> reboots_seen_at_wait;
  tavo_test::g_on_wait = [&](unsigned) {
    reboots_seen_at_wait.push_back(board->commands("reboot").size());
    if (tavo_test::g_waits.size() == 7) board->sim_off("wlan0_hw");
  };
  ASSERT_EQ(tavo_flash_init(), 0);
  EXPECT_EQ(tavo_test::g_waits, std::vector<unsigned>(7, 3));
  EXPECT_EQ(reboots_seen_at_wait, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 1}));

  std::vector<std::string> seen;
  for (const auto& c : board->commands()) {
    if (c == "ifconfig wlan0" || c == "reboot ") seen.push_back(c == "reboot " ? "reboot" : "check");
  }
  std::vector<std::string> expected(5, "check");
  expected.push_back("reboot");
  expected.insert(expected.end(), 3, "check");
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(is_host_id(read_all(board->mac_file())));
  // The parameter file is checked afterwards: a first start gets an empty one.
  EXPECT_TRUE(tavo_test::exists(board->params()));
}
