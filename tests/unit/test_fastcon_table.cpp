// The lighting's device, scene, limit and delete tables against real SQLite
// files on a throw-away board root: the schema as stored, the five operations
// of each table, texts bound and cut to the records, and the refreshes from
// the register (the full one all-or-nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_sqlite.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_test_support.h"
#include "utils/host_fastcon/src/fastcon_table.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using info_t = host_fastcon_devcie_info_t;
using scene_t = host_fastcon_scene_devcie_info_t;
using limit_t = host_limit_set_info_t;
using delete_t = host_delete_info_t;

template <std::size_t N>
void put(char (&field)[N], const char* text) {
  tavo_text_copy(field, text);
}

// What the hooks saw.
int g_key_calls = 0;
uint8_t g_key[4] = {};
int g_refreshed = 0;

// One value of the first row of a query on a board database ("?" if none).
std::string query(const char* db_path, const std::string& sql) {
  tavo_sqlite db;
  if (db.open(db_path) != 0) return "?";
  tavo_sqlite_stmt st = db.prepare(sql);
  return st && st.step() == SQLITE_ROW ? st.column_text(0) : "?";
}

void add_to_register(const char* mac, int addr, unsigned room, uint8_t online, dev_type_t type = DEV_TYPE_FASTCON) {
  tavo_subdev_list_t r{};
  put(r.mac, mac);
  put(r.mid, "70701");
  r.dev_type = type;
  r.macId = addr;
  r.roomId = room;
  r.online = online;
  ASSERT_NE(product_add_subdev_to_host(&r), nullptr);
}

info_t light(uint16_t addr, const char* mac, uint8_t gid = 1) {
  info_t r{};
  r.addr = addr;
  put(r.mac, mac);
  r.gid = gid;
  put(r.mid, "70701");
  r.online = 1;
  put(r.status, "0");
  r.rowid = -1;
  return r;
}

// The device table's rows as "addr mac gid mid online status rowid", sorted.
std::vector<std::string> lights() {
  info_t* rows = nullptr;
  const int n = fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    const info_t& r = rows[i];
    out.push_back(std::to_string(r.addr) + " " + r.mac + " " + std::to_string(r.gid) + " " + r.mid + " " +
                  std::to_string(r.online) + " " + r.status + " " + std::to_string(r.rowid));
  }
  free(rows);
  std::sort(out.begin(), out.end());
  return out;
}

class FastconTable : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.mkdirs("/data/domuso/data").empty());
    fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
    fastcon_scene_info_sql_table_create(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE);
    fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE);
    fastcon_delete_sql_table_create(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE);
    product_host_list_reset();
    g_key_calls = g_refreshed = 0;
    fastcon_table_hooks_set({[](const uint8_t key[4]) {
                               g_key_calls++;
                               memcpy(g_key, key, sizeof g_key);
                             },
                             [] { g_refreshed++; }});
    put(tavo_dev_info.Gnetkey, "A1B2c3D4");
  }
  void TearDown() override {
    fastcon_table_hooks_set({});
    product_host_list_reset();
    put(tavo_dev_info.Gnetkey, "");
  }

  tavo_test::TempRoot root;
};

// ---- each table's five operations --------------------------------------------

// One table's operations and two sample records (keys 5 and 7 of the first
// column), with an integer and a text column to change.
template <typename R>
struct table_case;

template <>
struct table_case<info_t> {
  static constexpr auto insert = fastcon_info_sql_table_insert;
  static constexpr auto update = fastcon_info_sql_table_update;
  static constexpr auto select = fastcon_info_sql_table_select;
  static constexpr auto remove = fastcon_info_sql_table_delete;
  static constexpr const char* path = FASTCON_INFO_DB;
  static constexpr const char* table = FASTCON_INFO_TABLE;
  static constexpr const char* key_col = "ADDR";
  static constexpr const char* int_col = "ONLINE";
  static constexpr const char* text_col = "STATUS";
  static info_t record(int key) {
    info_t r = light(static_cast<uint16_t>(key), key == 5 ? "0a0b0c0d0e05" : "0a0b0c0d0e07", 3);
    r.rowid = 30;
    return r;
  }
  static std::string text(const info_t& r) {
    return std::to_string(r.addr) + "|" + r.mac + "|" + std::to_string(r.gid) + "|" + r.mid + "|" +
           std::to_string(r.online) + "|" + r.status + "|" + std::to_string(r.rowid);
  }
};

template <>
struct table_case<scene_t> {
  static constexpr auto insert = fastcon_scene_info_sql_table_insert;
  static constexpr auto update = fastcon_scene_info_sql_table_update;
  static constexpr auto select = fastcon_scene_info_sql_table_select;
  static constexpr auto remove = fastcon_scene_info_sql_table_delete;
  static constexpr const char* path = FASTCON_SCENE_INFO_DB;
  static constexpr const char* table = FASTCON_SCENE_TABLE;
  static constexpr const char* key_col = "ADDRKEYNUM";
  static constexpr const char* int_col = "SCENEID";
  static constexpr const char* text_col = "SCENEMID";
  // Key 5 is panel 12's first key (key id 1, index 0): ADDRKEYNUM 120.
  static scene_t record(int key) {
    scene_t r{};
    r.addrkeynum = key == 5 ? 120 : 121;
    r.addr = 12;
    r.sceneid = static_cast<uint8_t>(40 + key);
    r.keynum = key == 5 ? 0 : 1;
    put(r.mid, "80601");
    return r;
  }
  static int key_of(int key) { return key == 5 ? 120 : 121; }
  static std::string text(const scene_t& r) {
    return std::to_string(r.addrkeynum) + "|" + std::to_string(r.addr) + "|" + std::to_string(r.sceneid) + "|" +
           std::to_string(r.keynum) + "|" + r.mid;
  }
};

template <>
struct table_case<limit_t> {
  static constexpr auto insert = fastcon_limit_set_sql_table_insert;
  static constexpr auto update = fastcon_limit_set_sql_table_update;
  static constexpr auto select = fastcon_limit_set_sql_table_select;
  static constexpr auto remove = fastcon_limit_set_sql_table_delete;
  static constexpr const char* path = FASTCON_LIMIT_SET_DB;
  static constexpr const char* table = FASTCON_LIMIT_SET_TABLE;
  static constexpr const char* key_col = "LIMITADDR";
  static constexpr const char* int_col = "LOWLIMITSET";
  static constexpr const char* text_col = nullptr;
  static limit_t record(int key) { return limit_t{static_cast<uint16_t>(key), 1, 0}; }
  static std::string text(const limit_t& r) {
    return std::to_string(r.addr) + "|" + std::to_string(r.uplimitsetting) + "|" +
           std::to_string(r.lowlimitsetting);
  }
};

template <>
struct table_case<delete_t> {
  static constexpr auto insert = fastcon_delete_sql_table_insert;
  static constexpr auto update = fastcon_delete_sql_table_update;
  static constexpr auto select = fastcon_delete_sql_table_select;
  static constexpr auto remove = fastcon_delete_sql_table_delete;
  static constexpr const char* path = FASTCON_DELETE_DB;
  static constexpr const char* table = FASTCON_DELETE_TABLE;
  static constexpr const char* key_col = "DELETEADDR";
  static constexpr const char* int_col = "DELETEADDR";
  static constexpr const char* text_col = "DELETEMAC";
  static delete_t record(int key) {
    delete_t r{};
    r.addr = static_cast<uint16_t>(key);
    put(r.mac, key == 5 ? "0a0b0c0d0e05" : "0a0b0c0d0e07");
    put(r.mid, "80205");
    return r;
  }
  static std::string text(const delete_t& r) { return std::to_string(r.addr) + "|" + r.mac + "|" + r.mid; }
};

template <typename C>
int key_of(int key) {
  if constexpr (requires { C::key_of(key); }) {
    return C::key_of(key);
  } else {
    return key;
  }
}

template <typename R>
class FastconTableOps : public FastconTable {
 protected:
  using C = table_case<R>;
  // Rows as texts, in key order, for a select (null column: all).
  std::vector<std::string> rows(const char* column = nullptr, const void* value = nullptr, bool* no_array = nullptr) {
    R* out = reinterpret_cast<R*>(1);
    const int n = C::select(C::path, C::table, column, value, &out);
    if (no_array != nullptr) *no_array = out == nullptr;
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back(C::text(out[i]));
    free(out);
    std::sort(texts.begin(), texts.end());
    return texts;
  }
};

using TableTypes = testing::Types<info_t, scene_t, limit_t, delete_t>;
TYPED_TEST_SUITE(FastconTableOps, TableTypes);

TYPED_TEST(FastconTableOps, InsertSelectUpdateDelete) {
  using C = typename TestFixture::C;
  const TypeParam a = C::record(5);
  const TypeParam b = C::record(7);
  ASSERT_EQ(C::insert(C::path, C::table, &a), 1);
  ASSERT_EQ(C::insert(C::path, C::table, &b), 1);
  EXPECT_EQ(this->rows(), (std::vector<std::string>{C::text(a), C::text(b)}));

  // By key; an unknown key gives 0 and no array.
  const int kb = key_of<C>(7);
  EXPECT_EQ(this->rows(C::key_col, &kb), std::vector<std::string>{C::text(b)});
  const int unknown = 99;
  bool no_array = false;
  EXPECT_TRUE(this->rows(C::key_col, &unknown, &no_array).empty());
  EXPECT_TRUE(no_array);

  // Integer and text columns of one row change; the other row stays.
  const int v = 2;
  ASSERT_EQ(C::update(C::path, C::table, kb, C::int_col, &v), 1);
  const int kv = std::string(C::int_col) == C::key_col ? v : kb;
  std::vector<std::string> by_key = this->rows(C::key_col, &kv);
  ASSERT_EQ(by_key.size(), 1u);
  EXPECT_NE(by_key[0], C::text(b));
  if (C::text_col != nullptr) {
    // A quote in the value would end the text if it were printed into the
    // SQL: stored as it is, found as it is.
    const char* quoted = "x'); DELETE FROM t; --";
    ASSERT_EQ(C::update(C::path, C::table, kv, C::text_col, quoted), 1);
    EXPECT_EQ(this->rows(C::text_col, quoted).size(), 1u);
  }
  EXPECT_EQ(C::update(C::path, C::table, kv, "NOSUCH", &v), 0);
  const int ka = key_of<C>(5);
  EXPECT_EQ(this->rows(C::key_col, &ka), std::vector<std::string>{C::text(a)});

  // Delete by key, then everything.
  ASSERT_EQ(C::remove(C::path, C::table, C::key_col, &ka), 1);
  EXPECT_EQ(this->rows().size(), 1u);
  ASSERT_EQ(C::remove(C::path, C::table, nullptr, nullptr), 1);
  EXPECT_TRUE(this->rows().empty());
}

// ---- schema, failures, texts ---------------------------------------------------

// The CREATE texts as the file keeps them (SQLite stores the text from the
// table's name on, without the ';'); creating an existing table fails
// harmlessly.
TEST_F(FastconTable, SchemaIsStoredAsWritten) {
  const struct {
    const char* path;
    const char* table;
    const char* sql;
  } cases[] = {
      {FASTCON_INFO_DB, FASTCON_INFO_TABLE,
       "CREATE TABLE fa_table (        ADDR  INT                  NOT NULL,        MAC  CHAR(20)             NOT NULL,"
       "        GID  INT                  NOT NULL,        MID  CHAR(9)              NOT NULL,"
       "        ONLINE  INT                  NOT NULL,        STATUS  CHAR(1024)           NOT NULL,"
       "        ROWID  INT                  NOT NULL)"},
      {FASTCON_SCENE_INFO_DB, FASTCON_SCENE_TABLE,
       "CREATE TABLE fa_scene_table (        ADDRKEYNUM  INT PRIMARY KEY,        SCENEADDR  INT,        SCENEID  INT,"
       "        KEYNUM  INT,        SCENEMID  CHAR(9))"},
      {FASTCON_LIMIT_SET_DB, FASTCON_LIMIT_SET_TABLE,
       "CREATE TABLE fa_limit_set_table (        LIMITADDR  INT PRIMARY KEY,        UPLIMITSET  INT,"
       "        LOWLIMITSET  INT)"},
      {FASTCON_DELETE_DB, FASTCON_DELETE_TABLE,
       "CREATE TABLE fa_delete_table (        DELETEADDR  INT PRIMARY KEY,        DELETEMAC  CHAR(20),"
       "        DELETEMID  CHAR(9))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.path, std::string("SELECT sql FROM sqlite_master WHERE name='") + c.table + "';"), c.sql);
  }
  CaptureStdout();
  EXPECT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 0);
  EXPECT_NE(GetCapturedStdout().find("[fastcon_info_sql_table_create]create table errortable fa_table already exists"),
            std::string::npos);
}

// A file that does not open fails the operation with its table's line.
TEST_F(FastconTable, FileThatDoesNotOpenFailsWithItsLine) {
  constexpr const char* kNowhere = "/no/such/folder/x.db";
  const info_t device = light(5, "0a0b0c0d0e05");
  const delete_t gone{5, "0a0b0c0d0e05", "70701"};
  const struct {
    int (*op)(const info_t&, const delete_t&);
    const char* line;
  } cases[] = {
      {[](const info_t& d, const delete_t&) { return fastcon_info_sql_table_insert(kNowhere, "t", &d); },
       "[fastcon_info_sql_table_insert]open data base error!\n\r"},
      {[](const info_t&, const delete_t& g) { return fastcon_delete_sql_table_insert(kNowhere, "t", &g); },
       "[fastcon_delete_sql_table_insert]open delete data base error!\n\r"},
      {[](const info_t&, const delete_t&) {
         delete_t* out = nullptr;
         return fastcon_delete_sql_table_select(kNowhere, "t", nullptr, nullptr, &out);
       },
       "[fastcon_delete_sql_table_select]open cube data base error!\n\r"},
      {[](const info_t&, const delete_t&) { return fastcon_delete_sql_table_delete(kNowhere, "t", nullptr, nullptr); },
       "[fastcon_delete_sql_table_delete]open cube data base error!\n\r"},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    EXPECT_EQ(c.op(device, gone), 0) << c.line;
    EXPECT_NE(GetCapturedStdout().find(c.line), std::string::npos) << c.line;
  }
}

// Texts longer than the record's fields are kept in the file and cut when
// read into a record.
TEST_F(FastconTable, LongerStoredTextsAreCutToTheRecord) {
  const info_t device = light(5, "0a0b0c0d0e05");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &device), 1);
  const std::string status(300, 's');
  ASSERT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS", status.c_str()), 1);
  ASSERT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "MAC", "0a0b0c0d0e0501"), 1);
  EXPECT_EQ(lights(), std::vector<std::string>{"5 0a0b0c0d0e05 1 70701 1 " + std::string(99, 's') + " -1"});
  EXPECT_EQ(query(FASTCON_INFO_DB, "SELECT length(STATUS) FROM fa_table;"), "300");
}

// ---- refresh from the register ---------------------------------------------------

// The table follows the register's fastcon devices as they come and go; an
// empty register leaves it alone.
TEST_F(FastconTable, FullRefreshFollowsTheRegister) {
  const info_t old = light(3, "0a0b0c0d0e03");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &old), 1);
  EXPECT_EQ(fastcon_refresh_sublist(), 0);
  EXPECT_EQ(lights(), std::vector<std::string>{"3 0a0b0c0d0e03 1 70701 1 0 -1"});
  EXPECT_EQ(g_refreshed, 1);

  add_to_register("0a0b0c0d0e0501", 5, 2, 1);
  add_to_register("0a0b0c0d0e0700", 7, 0, 0);
  add_to_register("112233445566", 9, 1, 1, DEV_TYPE_UDP);
  EXPECT_EQ(fastcon_refresh_sublist(), 0);
  EXPECT_EQ(lights(), (std::vector<std::string>{"5 0a0b0c0d0e05 2 70701 1 0 -1", "7 0a0b0c0d0e07 0 70701 0 0 -1"}));

  ASSERT_EQ(product_delete_subdev_form_host("0a0b0c0d0e0501"), 0);
  ASSERT_EQ(product_delete_subdev_form_host("0a0b0c0d0e0700"), 0);
  EXPECT_EQ(fastcon_refresh_sublist(), 0);
  EXPECT_TRUE(lights().empty());  // the UDP device alone still counts as a register
  EXPECT_EQ(g_refreshed, 3);
}

// An insert refused half-way through a full refresh leaves the old rows.
TEST_F(FastconTable, FailedFullRefreshKeepsTheOldTable) {
  for (const info_t& d : {light(3, "0a0b0c0d0e03"), light(4, "0a0b0c0d0e04")}) {
    ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &d), 1);
  }
  const std::vector<std::string> before = lights();
  {
    tavo_sqlite db;
    ASSERT_EQ(db.open(FASTCON_INFO_DB), 0);
    ASSERT_EQ(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON fa_table WHEN NEW.ADDR = 7 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
  }
  add_to_register("0a0b0c0d0e0501", 5, 2, 1);  // goes in first
  add_to_register("0a0b0c0d0e0700", 7, 0, 1);
  CaptureStdout();
  EXPECT_EQ(fastcon_refresh_sublist(), -1);
  EXPECT_NE(GetCapturedStdout().find("[fastcon_refresh_sublist]insert table errorrefused"), std::string::npos);
  EXPECT_EQ(lights(), before);
}

// A device already known by its MAC changes only its address; a new one is
// added whole, online.
TEST_F(FastconTable, SingleRefreshMovesAKnownDeviceAndAddsANewOne) {
  info_t known = light(5, "0a0b0c0d0e05", 2);
  known.online = 0;
  put(known.status, "1,2");
  known.rowid = 30;
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &known), 1);
  add_to_register("0a0b0c0d0e0501", 9, 4, 0);
  add_to_register("0a0b0c0d0e0700", 7, 3, 0);
  EXPECT_EQ(fastcon_single_refresh_sublist(), 0);
  EXPECT_EQ(lights(), (std::vector<std::string>{"7 0a0b0c0d0e07 3 70701 1 0 -1", "9 0a0b0c0d0e05 2 70701 0 1,2 30"}));
  EXPECT_EQ(g_refreshed, 1);
}

// The mesh key handed on is the Gnet key's first 8 hex digits; any other key
// is not handed on, and the refresh goes ahead.
TEST_F(FastconTable, MeshKeyIsTheGnetKeysEightHexDigits) {
  const struct {
    const char* gnet;
    int calls;
    uint8_t key[4];
  } cases[] = {
      {"A1B2c3D4", 1, {0xA1, 0xB2, 0xC3, 0xD4}},
      {"GnK12345", 0, {}},
      {"a1b2c3", 0, {}},
      {"", 0, {}},
  };
  add_to_register("0a0b0c0d0e0501", 5, 2, 1);
  for (const auto& c : cases) {
    put(tavo_dev_info.Gnetkey, c.gnet);
    g_key_calls = g_refreshed = 0;
    memset(g_key, 0, sizeof g_key);
    EXPECT_EQ(fastcon_refresh_sublist(), 0) << c.gnet;
    EXPECT_EQ(g_key_calls, c.calls) << c.gnet;
    EXPECT_EQ(memcmp(g_key, c.key, sizeof g_key), 0) << c.gnet;
    EXPECT_EQ(g_refreshed, 1) << c.gnet;
    EXPECT_EQ(lights().size(), 1u) << c.gnet;
  }
}

// The factory wipe removes the four files and any journal a cut left beside
// them, so a table created afterwards starts empty.
TEST_F(FastconTable, ClearRemovesTheFourFilesAndTheirJournals) {
  const info_t device = light(5, "0a0b0c0d0e05");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &device), 1);
  tavo_test::write_all(root.path() + FASTCON_INFO_DB + "-journal", "left by a cut");
  EXPECT_EQ(tavo_rm_tavo_info_db(), 0);
  for (const char* p : {FASTCON_INFO_DB, FASTCON_SCENE_INFO_DB, FASTCON_LIMIT_SET_DB, FASTCON_DELETE_DB}) {
    EXPECT_FALSE(tavo_test::exists(root.path() + p)) << p;
    EXPECT_FALSE(tavo_test::exists(root.path() + p + "-journal")) << p;
  }
  EXPECT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 1);
  EXPECT_TRUE(lights().empty());
}

}  // namespace
