// The SQLite handle against a real database file on a throw-away board root:
// what survives a power cut (journal and sync settings), statements kept per
// open, values bound rather than printed into SQL, and all-or-nothing
// transactions.
#include <gtest/gtest.h>

#include <string>

#include "common/tavo_sqlite.h"
#include "tavo_test_support.h"

namespace {

constexpr const char* kDb = "/data/domuso/data/test.db";

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.mkdirs("/data/domuso/data").empty());
    ASSERT_EQ(db.open(kDb), 0) << db.error();
    ASSERT_EQ(db.exec("CREATE TABLE t (ADDR INT NOT NULL, MAC CHAR(20) NOT NULL);"), 0);
  }

  // Rows as another connection sees them: what a restart would find.
  int rows_on_disk() {
    tavo_sqlite other;
    if (other.open(kDb) != 0) return -1;
    tavo_sqlite_stmt st = other.prepare("SELECT COUNT(*) FROM t;");
    return st && st.step() == SQLITE_ROW ? static_cast<int>(st.column_int(0)) : -1;
  }

  std::string pragma(const char* sql) {
    tavo_sqlite_stmt st = db.prepare(sql);
    return st && st.step() == SQLITE_ROW ? st.column_text(0) : "?";
  }

  tavo_test::TempRoot root;
  tavo_sqlite db;
};

}  // namespace

// A file that some other program left in WAL mode comes back to a rollback
// journal with full sync, and the file sits under the board root.
TEST_F(Sqlite, OpensWithRollbackJournalAndFullSync) {
  EXPECT_TRUE(tavo_test::exists(root.path() + kDb));
  ASSERT_EQ(db.exec("PRAGMA journal_mode=WAL;"), 0);
  EXPECT_EQ(pragma("PRAGMA journal_mode;"), "wal");
  db.close();
  ASSERT_EQ(db.open(kDb), 0) << db.error();
  EXPECT_EQ(pragma("PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(pragma("PRAGMA synchronous;"), "2");  // FULL

  tavo_sqlite missing;
  EXPECT_EQ(missing.open("/no/such/folder/x.db"), -1);
  EXPECT_FALSE(missing.is_open());
  EXPECT_NE(missing.error(), "");
}

TEST_F(Sqlite, StatementsAreKeptPerOpenAndValuesAreBound) {
  const std::string insert = "INSERT INTO t (ADDR, MAC) VALUES (?, ?);";
  sqlite3_stmt* first = nullptr;
  {
    tavo_sqlite_stmt st = db.prepare(insert);
    ASSERT_TRUE(st);
    first = st.get();
    // A value that would end the SQL text if it were printed into it.
    ASSERT_EQ(st.bind_all(1, "a'); DELETE FROM t; --"), 0);
    EXPECT_EQ(st.step(), SQLITE_DONE);
  }
  // The same statement again, reset and unbound: a missing value is NULL,
  // which the NOT NULL column refuses.
  {
    tavo_sqlite_stmt st = db.prepare(insert);
    EXPECT_EQ(st.get(), first);
    ASSERT_EQ(st.bind(1, 2LL), 0);
    EXPECT_EQ(st.step(), SQLITE_CONSTRAINT);
  }
  ASSERT_EQ(db.run(insert, 3, std::string("0a0b0c0d0e0f")), 0);
  EXPECT_EQ(db.changes(), 1);

  // A statement run inside the loop over the same statement's rows gets one
  // of its own instead of resetting the loop under it.
  int seen = 0;
  tavo_sqlite_stmt outer = db.prepare("SELECT ADDR, MAC FROM t ORDER BY ADDR;");
  while (outer.step() == SQLITE_ROW) {
    seen++;
    tavo_sqlite_stmt inner = db.prepare("SELECT ADDR, MAC FROM t ORDER BY ADDR;");
    ASSERT_TRUE(inner);
    EXPECT_NE(inner.get(), outer.get());
    EXPECT_EQ(inner.step(), SQLITE_ROW);
  }
  EXPECT_EQ(seen, 2);
  tavo_sqlite_stmt by_mac = db.prepare("SELECT ADDR FROM t WHERE MAC = ?;");
  ASSERT_EQ(by_mac.bind(1, "a'); DELETE FROM t; --"), 0);
  ASSERT_EQ(by_mac.step(), SQLITE_ROW);
  EXPECT_EQ(by_mac.column_int(0), 1);

  EXPECT_FALSE(db.prepare("SELEC nothing;"));
  EXPECT_NE(db.error(), "");
}

TEST_F(Sqlite, TransactionKeepsAllOrNothing) {
  const std::string insert = "INSERT INTO t (ADDR, MAC) VALUES (?, ?);";
  // The work fails half-way: the row it did write goes too.
  EXPECT_EQ(db.transaction([&] {
    if (db.run(insert, 1, "m1") != 0) return -1;
    return db.run(insert, 2, nullptr);  // refused by NOT NULL
  }), -1);
  EXPECT_EQ(rows_on_disk(), 0);

  EXPECT_EQ(db.transaction([&] { return db.run(insert, 1, "m1") | db.run(insert, 2, "m2"); }), 0);
  EXPECT_EQ(rows_on_disk(), 2);

  // No transaction inside another: the inner work is not run.
  bool inner_ran = false;
  EXPECT_EQ(db.transaction([&] {
    return db.transaction([&] {
      inner_ran = true;
      return 0;
    }) == -1 ? 0 : -1;
  }), 0);
  EXPECT_FALSE(inner_ran);
}
