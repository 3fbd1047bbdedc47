// The lighting's four tables in SQLite: one descriptor per table (CREATE
// text, columns, lock, open-failure texts) and one record codec per table, so
// the five operations are written once for all four; then the refreshes of
// the device table from the register.
#include "utils/host_fastcon/src/fastcon_table.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tavo_log.h"
#include "common/tavo_sqlite.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "utils/host_fastcon/src/fastcon_internal.h"

// Statically initialised: see tavo_fastcon_mutex_init.
fastcon_mutex_t fastcon_mutex = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

// The locks in fastcon_mutex are ready at load from PTHREAD_MUTEX_INITIALIZER, so this does no
// work and always returns 0.
int tavo_fastcon_mutex_init() { return 0; }

namespace {

// Value-initialised, so both hooks are null, and their calls are skipped until
// fastcon_table_hooks_set copies a set in.
fastcon_table_hooks_t g_hooks{};

// One column: its name in SQL, and whether its value binds as text (true) or as an integer.
struct column_t {
  const char* name;
  bool text;
};

// All that the generic operations need about one table; a record type selects it through
// codec<R>::table().
struct table_t {
  const char* create;  // the CREATE text, "%s" for the table and each column in order
  const column_t* cols;
  int ncols;  // the first column is the key of update and delete
  // The info table has its own lock, while the scene, limit and delete tables share
  // scene_info_lock, so operations on those three never run at the same time.
  pthread_mutex_t* lock;
  const char* open_error;       // create, insert, update
  const char* read_open_error;  // select, delete
};

// Column order here must match the order of the CREATE text, of each codec's bind_all and read,
// and of the columns SELECT * returns.
constexpr column_t kInfoCols[] = {{"ADDR", false}, {"MAC", true},     {"GID", false},  {"MID", true},
                                  {"ONLINE", false}, {"STATUS", true}, {"ROWID", false}};
constexpr column_t kSceneCols[] = {
    {"ADDRKEYNUM", false}, {"SCENEADDR", false}, {"SCENEID", false}, {"KEYNUM", false}, {"SCENEMID", true}};
constexpr column_t kLimitCols[] = {{"LIMITADDR", false}, {"UPLIMITSET", false}, {"LOWLIMITSET", false}};
constexpr column_t kDeleteCols[] = {{"DELETEADDR", false}, {"DELETEMAC", true}, {"DELETEMID", true}};

// The CREATE text must hold exactly ncols + 1 "%s": the table name first, then one for each
// column, all filled by table_create.
const table_t kInfo = {
    "CREATE TABLE  %s (        %s  INT                  NOT NULL,        %s  CHAR(20)             NOT NULL,"
    "        %s  INT                  NOT NULL,        %s  CHAR(9)              NOT NULL,"
    "        %s  INT                  NOT NULL,        %s  CHAR(1024)           NOT NULL,"
    "        %s  INT                  NOT NULL);",
    kInfoCols, 7, &fastcon_mutex.info_lock, "open data base error!", "open data base error!"};
const table_t kScene = {
    "CREATE TABLE  %s (        %s  INT PRIMARY KEY,        %s  INT,        %s  INT,        %s  INT,"
    "        %s  CHAR(9));",
    kSceneCols, 5, &fastcon_mutex.scene_info_lock, "open data base error!", "open data base error!"};
const table_t kLimit = {"CREATE TABLE  %s (        %s  INT PRIMARY KEY,        %s  INT,        %s  INT);", kLimitCols,
                        3, &fastcon_mutex.scene_info_lock, "open data base error!", "open data base error!"};
// This is the only table whose open-failure text differs between writing and reading.
const table_t kDelete = {
    "CREATE TABLE  %s (        %s  INT PRIMARY KEY,        %s  CHAR(20),        %s  CHAR(9));", kDeleteCols, 3,
    &fastcon_mutex.scene_info_lock, "open delete data base error!", "open cube data base error!"};

// A record's text field as bound: up to its NUL or its end, whichever first.
template <std::size_t N>
std::string field(const char (&f)[N]) {
  // strnlen stops at N, so a field filled to its end without a NUL binds N characters and never
  // reads past the array.
  return std::string(f, strnlen(f, N));
}

// One codec per record: the table it lives in, its values in column order,
// and a row read back (texts cut to the fields).
template <typename R>
struct codec;

template <>
struct codec<host_fastcon_devcie_info_t> {
  static const table_t& table() { return kInfo; }
  // Values bind in kInfoCols order; each text goes through field, so a full array stays bounded.
  static int bind(tavo_sqlite_stmt& st, const host_fastcon_devcie_info_t& r) {
    return st.bind_all(r.addr, field(r.mac), r.gid, field(r.mid), r.online, field(r.status), r.rowid);
  }
  // Columns are read by index, which is right only when the file's columns are in kInfoCols order.
  static void read(const tavo_sqlite_stmt& st, host_fastcon_devcie_info_t& r) {
    r.addr = static_cast<uint16_t>(st.column_int(0));
    tavo_text_copy(r.mac, st.column_text(1));
    r.gid = static_cast<uint8_t>(st.column_int(2));
    tavo_text_copy(r.mid, st.column_text(3));
    r.online = static_cast<uint8_t>(st.column_int(4));
    tavo_text_copy(r.status, st.column_text(5));
    r.rowid = static_cast<int>(st.column_int(6));
  }
};

template <>
struct codec<host_fastcon_scene_devcie_info_t> {
  static const table_t& table() { return kScene; }
  static int bind(tavo_sqlite_stmt& st, const host_fastcon_scene_devcie_info_t& r) {
    return st.bind_all(r.addrkeynum, r.addr, r.sceneid, r.keynum, field(r.mid));
  }
  static void read(const tavo_sqlite_stmt& st, host_fastcon_scene_devcie_info_t& r) {
    r.addrkeynum = static_cast<uint16_t>(st.column_int(0));
    r.addr = static_cast<uint16_t>(st.column_int(1));
    r.sceneid = static_cast<uint32_t>(st.column_int(2));
    r.keynum = static_cast<uint8_t>(st.column_int(3));
    tavo_text_copy(r.mid, st.column_text(4));
  }
};

template <>
struct codec<host_limit_set_info_t> {
  static const table_t& table() { return kLimit; }
  static int bind(tavo_sqlite_stmt& st, const host_limit_set_info_t& r) {
    return st.bind_all(r.addr, r.uplimitsetting, r.lowlimitsetting);
  }
  static void read(const tavo_sqlite_stmt& st, host_limit_set_info_t& r) {
    r.addr = static_cast<uint16_t>(st.column_int(0));
    r.uplimitsetting = static_cast<uint8_t>(st.column_int(1));
    r.lowlimitsetting = static_cast<uint8_t>(st.column_int(2));
  }
};

template <>
struct codec<host_delete_info_t> {
  static const table_t& table() { return kDelete; }
  static int bind(tavo_sqlite_stmt& st, const host_delete_info_t& r) {
    return st.bind_all(r.addr, field(r.mac), field(r.mid));
  }
  static void read(const tavo_sqlite_stmt& st, host_delete_info_t& r) {
    r.addr = static_cast<uint16_t>(st.column_int(0));
    tavo_text_copy(r.mac, st.column_text(1));
    tavo_text_copy(r.mid, st.column_text(2));
  }
};

// Table names go into the SQL text (SQLite binds values only): letters,
// digits and '_' alone, so no caller's text can change a statement.
bool plain_name(const char* name) {
  // A null or empty name is refused, as is any character other than a letter, a digit or '_'.
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; p++) {
    if (isalnum(static_cast<unsigned char>(*p)) == 0 && *p != '_') return false;
  }
  return true;
}

// An exact, case-sensitive match against this table's own columns; a null or unknown name gives
// nullptr, which update, select and delete turn into a refusal.
const column_t* column_of(const table_t& t, const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < t.ncols; i++) {
    if (strcmp(t.cols[i].name, name) == 0) return &t.cols[i];
  }
  return nullptr;
}

// `value` points at an int or a text as the column is.
int bind_value(tavo_sqlite_stmt& st, int index, const column_t& c, const void* value) {
  // For an int column, value must point at an int, not at a record's narrower field; it is widened
  // to long long for binding.
  if (c.text) return st.bind(index, static_cast<const char*>(value));
  return st.bind(index, static_cast<long long>(*static_cast<const int*>(value)));
}

void log_sql_error(const char* fn, const char* what, const tavo_sqlite& db) {
  tavo_log_write(true, "[%s]%s table error%s\n\r", fn, what, db.error().c_str());
}

class table_lock {
 public:
  // Locks in the constructor and unlocks in the destructor, so every return path of with_table and
  // tavo_rm_tavo_info_db releases the lock.
  explicit table_lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~table_lock() { pthread_mutex_unlock(m_); }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// One operation: under the table's lock, open the file, run work(db), close.
// 0 when the arguments are refused or the file does not open.
template <typename Fn>
int with_table(const table_t& t, const char* fn, const char* path, const char* table, bool read, Fn&& work) {
  // The arguments are checked before the lock is taken, so a refused call never waits on it.
  if (path == nullptr || !plain_name(table)) {
    TAVO_LOG_AT(TAVO_LOG_ERROR, "E", "<TAVO_ERR_INVALID_ARG> !(%s)\n", "path != nullptr && plain_name(table)");
    return 0;
  }
  // The lock is held through the open, all of work and the close, so two operations on tables that
  // share a lock never overlap.
  table_lock lock(t.lock);
  tavo_sqlite db;
  if (db.open(path) != 0) {
    tavo_log_write(true, "[%s]%s\n\r", fn, read ? t.read_open_error : t.open_error);
    return 0;
  }
  // The result is whatever work returns: 1 or 0 for the operations in this file.
  return work(db);
}

template <typename R>
std::string insert_sql(const char* table) {
  const table_t& t = codec<R>::table();
  std::string names;
  std::string marks;
  for (int i = 0; i < t.ncols; i++) {
    names += (i == 0 ? "" : ",") + std::string(t.cols[i].name);
    marks += i == 0 ? "?" : ",?";
  }
  return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ");";
}

// Inserts one record on an open handle: 0, or -1 (logged).
template <typename R>
int insert_row(tavo_sqlite& db, const char* fn, const char* table, const R& r) {
  tavo_sqlite_stmt st = db.prepare(insert_sql<R>(table));
  // A failed prepare, a failed bind or a step other than SQLITE_DONE all log the handle's error
  // text; an insert gives no row, so it ends in DONE.
  if (!st || codec<R>::bind(st, r) != 0 || st.step() != SQLITE_DONE) {
    log_sql_error(fn, "insert", db);
    return -1;
  }
  return 0;
}

template <typename R>
int table_create(const char* fn, const char* path, const char* table) {
  const table_t& t = codec<R>::table();
  return with_table(t, fn, path, table, false, [&](tavo_sqlite& db) {
    // The CREATE text with its words filled in turn.
    std::string sql = t.create;
    std::size_t at = 0;
    // i = -1 fills the first "%s" with the table name and then each column in turn, so for the
    // limit table and "t" the text receives t, LIMITADDR, UPLIMITSET and LOWLIMITSET. Moving at
    // past each inserted word starts the next search after it.
    for (int i = -1; i < t.ncols; i++) {
      at = sql.find("%s", at);
      const char* word = i < 0 ? table : t.cols[i].name;
      sql.replace(at, 2, word);
      at += strlen(word);
    }
    if (db.exec(sql.c_str()) != 0) {
      log_sql_error(fn, "create", db);
      return 0;
    }
    return 1;
  });
}

template <typename R>
int table_insert(const char* fn, const char* path, const char* table, const R* record) {
  // A null record returns 0 without opening the file.
  if (record == nullptr) return 0;
  return with_table(codec<R>::table(), fn, path, table, false,
                    [&](tavo_sqlite& db) { return insert_row(db, fn, table, *record) == 0 ? 1 : 0; });
}

template <typename R>
int table_update(const char* fn, const char* path, const char* table, int key, const char* column,
                 const void* value) {
  // The row is matched on the first column. Example: the info table with key 5, column "ONLINE"
  // and a pointer to int 1 runs "UPDATE t SET ONLINE = ? WHERE ADDR = ?;" with 1 and 5 bound.
  const table_t& t = codec<R>::table();
  const column_t* c = column_of(t, column);
  // An unknown column or a null value is refused before the lock is taken or the file opened.
  if (c == nullptr || value == nullptr) {
    tavo_log_write(true, "[%s]update table param error\n\r", fn);
    return 0;
  }
  return with_table(t, fn, path, table, false, [&](tavo_sqlite& db) {
    tavo_sqlite_stmt st =
        db.prepare(std::string("UPDATE ") + table + " SET " + c->name + " = ? WHERE " + t.cols[0].name + " = ?;");
    // SQLITE_DONE comes even when no row has the key, so an update that matched nothing still
    // returns 1.
    if (!st || bind_value(st, 1, *c, value) != 0 || st.bind(2, static_cast<long long>(key)) != 0 ||
        st.step() != SQLITE_DONE) {
      log_sql_error(fn, "update", db);
      return 0;
    }
    return 1;
  });
}

// "" for every row, else " WHERE <column>=?"; false for an unknown column.
bool where_of(const table_t& t, const char* column, const void* value, std::string* where,
              const column_t** c) {
  *c = nullptr;
  where->clear();
  // A null column means every row, and value is then ignored.
  if (column == nullptr) return true;
  *c = column_of(t, column);
  // A named column with a null value is refused, the same as an unknown column.
  if (*c == nullptr || value == nullptr) return false;
  *where = std::string(" WHERE ") + (*c)->name + "=?";
  return true;
}

template <typename R>
int table_select(const char* fn, const char* path, const char* table, const char* column, const void* value,
                 R** out) {
  // *out stays null whenever 0 is returned.
  if (out == nullptr) return 0;
  *out = nullptr;
  const table_t& t = codec<R>::table();
  std::string where;
  const column_t* c = nullptr;
  if (!where_of(t, column, value, &where, &c)) {
    tavo_log_write(true, "[%s]select table error%s\n\r", fn, "no such column");
    return 0;
  }
  std::vector<R> rows;
  int rc = with_table(t, fn, path, table, true, [&](tavo_sqlite& db) {
    // Only a column name from the table's own list goes into the text; the value goes in as a
    // bound parameter.
    tavo_sqlite_stmt st = db.prepare(std::string("SELECT * FROM ") + table + where + " ;");
    if (!st || (c != nullptr && bind_value(st, 1, *c, value) != 0)) {
      log_sql_error(fn, "select", db);
      return 0;
    }
    int step;
    // Rows are gathered in a vector and copied out only once the statement is done, so a failure
    // partway hands the caller nothing.
    while ((step = st.step()) == SQLITE_ROW) {
      // A file whose table has other columns than ours gives nothing.
      if (st.column_count() != t.ncols) continue;
      R r{};
      codec<R>::read(st, r);
      rows.push_back(r);
    }
    if (step != SQLITE_DONE) {
      log_sql_error(fn, "select", db);
      return 0;
    }
    return 1;
  });
  // 0 means either no matching row or a failure, and the result cannot tell which. Example: three
  // matching rows give one malloc'd block of three records and the result 3; the caller owns the
  // block and releases it with free.
  if (rc == 0 || rows.empty()) return 0;
  const std::size_t size = rows.size() * sizeof(R);
  *out = static_cast<R*>(malloc(size));
  TAVO_CHECK_MALLOC(*out, size);
  memcpy(static_cast<void*>(*out), rows.data(), size);
  return static_cast<int>(rows.size());
}

template <typename R>
int table_delete(const char* fn, const char* path, const char* table, const char* column, const void* value) {
  const table_t& t = codec<R>::table();
  std::string where;
  const column_t* c = nullptr;
  if (!where_of(t, column, value, &where, &c)) {
    tavo_log_write(true, "[%s]delete table error%s\n\r", fn, "no such column");
    return 0;
  }
  return with_table(t, fn, path, table, true, [&](tavo_sqlite& db) {
    // A null column deletes every row of the table; a delete that matched nothing still returns 1.
    tavo_sqlite_stmt st = db.prepare(std::string("DELETE FROM ") + table + where + ";");
    if (!st || (c != nullptr && bind_value(st, 1, *c, value) != 0) || st.step() != SQLITE_DONE) {
      log_sql_error(fn, "delete", db);
      return 0;
    }
    return 1;
  });
}

}  // namespace

// ---- the four tables -----------------------------------------------------------

using info_t = host_fastcon_devcie_info_t;
using scene_t = host_fastcon_scene_devcie_info_t;

// Each wrapper passes its own name as fn, so its logs name it; the record type selects the codec,
// and the codec selects the descriptor, the columns and the lock.
int fastcon_info_sql_table_create(const char* path, const char* table) {
  return table_create<info_t>(__func__, path, table);
}
int fastcon_info_sql_table_insert(const char* path, const char* table, const info_t* record) {
  return table_insert(__func__, path, table, record);
}
int fastcon_info_sql_table_update(const char* path, const char* table, int key, const char* column,
                                  const void* value) {
  return table_update<info_t>(__func__, path, table, key, column, value);
}
int fastcon_info_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                  info_t** out) {
  return table_select(__func__, path, table, column, value, out);
}
int fastcon_info_sql_table_delete(const char* path, const char* table, const char* column, const void* value) {
  return table_delete<info_t>(__func__, path, table, column, value);
}

int fastcon_scene_info_sql_table_create(const char* path, const char* table) {
  return table_create<scene_t>(__func__, path, table);
}
int fastcon_scene_info_sql_table_insert(const char* path, const char* table, const scene_t* record) {
  return table_insert(__func__, path, table, record);
}
int fastcon_scene_info_sql_table_update(const char* path, const char* table, int key, const char* column,
                                        const void* value) {
  return table_update<scene_t>(__func__, path, table, key, column, value);
}
int fastcon_scene_info_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                        scene_t** out) {
  return table_select(__func__, path, table, column, value, out);
}
int fastcon_scene_info_sql_table_delete(const char* path, const char* table, const char* column,
                                        const void* value) {
  return table_delete<scene_t>(__func__, path, table, column, value);
}

int fastcon_limit_set_sql_table_create(const char* path, const char* table) {
  return table_create<host_limit_set_info_t>(__func__, path, table);
}
int fastcon_limit_set_sql_table_insert(const char* path, const char* table, const host_limit_set_info_t* record) {
  return table_insert(__func__, path, table, record);
}
int fastcon_limit_set_sql_table_update(const char* path, const char* table, int key, const char* column,
                                       const void* value) {
  return table_update<host_limit_set_info_t>(__func__, path, table, key, column, value);
}
int fastcon_limit_set_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                       host_limit_set_info_t** out) {
  return table_select(__func__, path, table, column, value, out);
}
int fastcon_limit_set_sql_table_delete(const char* path, const char* table, const char* column, const void* value) {
  return table_delete<host_limit_set_info_t>(__func__, path, table, column, value);
}

int fastcon_delete_sql_table_create(const char* path, const char* table) {
  return table_create<host_delete_info_t>(__func__, path, table);
}
int fastcon_delete_sql_table_insert(const char* path, const char* table, const host_delete_info_t* record) {
  return table_insert(__func__, path, table, record);
}
int fastcon_delete_sql_table_update(const char* path, const char* table, int key, const char* column,
                                    const void* value) {
  return table_update<host_delete_info_t>(__func__, path, table, key, column, value);
}
int fastcon_delete_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                    host_delete_info_t** out) {
  return table_select(__func__, path, table, column, value, out);
}
int fastcon_delete_sql_table_delete(const char* path, const char* table, const char* column, const void* value) {
  return table_delete<host_delete_info_t>(__func__, path, table, column, value);
}

// Updates or inserts one record, matched on MAC, in the info table: 1 when the transaction reports
// 0, else 0.
int fastcon_info_sql_table_single_update(const char* path, const char* table, const info_t* record) {
  if (record == nullptr) return 0;
  const char* fn = __func__;
  return with_table(kInfo, fn, path, table, false, [&](tavo_sqlite& db) {
    const std::string mac = field(record->mac);
    // The count and the write share one transaction under the info lock, so no other operation in
    // this file can add the same MAC between them.
    const int rc = db.transaction([&] {
      tavo_sqlite_stmt known = db.prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE MAC=?;");
      if (!known || known.bind(1, mac) != 0 || known.step() != SQLITE_ROW) {
        log_sql_error(fn, "select", db);
        return -1;
      }
      // An unknown MAC inserts the whole record; a known one changes only ADDR, on every row with
      // that MAC, and leaves the other columns as they were.
      if (known.column_int(0) == 0) return insert_row(db, fn, table, *record);
      if (db.run(std::string("UPDATE ") + table + " SET ADDR = ? WHERE MAC = ?;", record->addr, mac) != 0) {
        log_sql_error(fn, "update", db);
        return -1;
      }
      return 0;
    });
    return rc == 0 ? 1 : 0;
  });
}

int tavo_rm_tavo_info_db() {
  tavo_log_write(true, "[FASTCON]clear all database\n\r");
  const struct {
    const char* path;
    pthread_mutex_t* lock;
  } files[] = {{FASTCON_INFO_DB, &fastcon_mutex.info_lock},
               {FASTCON_SCENE_INFO_DB, &fastcon_mutex.scene_info_lock},
               {FASTCON_LIMIT_SET_DB, &fastcon_mutex.scene_info_lock},
               {FASTCON_DELETE_DB, &fastcon_mutex.scene_info_lock}};
  int rc = 0;
  // Each file is removed under the lock its table operations take, so none of them is partway
  // through that file at the time; the shared scene lock is taken and released once per file.
  for (const auto& f : files) {
    table_lock lock(f.lock);
    // A journal left by a cut would otherwise be played back into the new,
    // empty file of the same name.
    for (const std::string& p : {tavo_path(f.path), tavo_path(f.path) + "-journal"}) {
      // A file that is already gone counts as removed; any other failure sets -1, but the
      // remaining files are still tried.
      if (unlink(p.c_str()) != 0 && errno != ENOENT) rc = -1;
    }
  }
  return rc;
}

// ---- refresh from the register -------------------------------------------------

void fastcon_table_hooks_set(const fastcon_table_hooks_t& hooks) { g_hooks = hooks; }

namespace {

// The Gnet key's first 8 hex digits as 4 bytes, most significant first.
bool mesh_key(const char* gnet, uint8_t key[4]) {
  // Only the first 8 characters are read: a shorter key, or a non-hex character among them, is
  // refused. Example: "1a2b3c4d..." gives v 0x1a2b3c4d and key {0x1a, 0x2b, 0x3c, 0x4d}, where
  // byte i comes from v shifted right by 24 - 8i.
  if (gnet == nullptr || strnlen(gnet, 8) < 8) return false;
  for (int i = 0; i < 8; i++) {
    if (isxdigit(static_cast<unsigned char>(gnet[i])) == 0) return false;
  }
  const std::string digits(gnet, 8);
  const unsigned long v = strtoul(digits.c_str(), nullptr, 16);
  for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return true;
}

// Step 1 of both refreshes: the packet library's key.
void key_init() {
  const std::string gnet = product_get_Gnetkey();
  uint8_t key[4];
  if (!mesh_key(gnet.c_str(), key)) {
    TAVO_LOGW("[FASTCON]Gnet key is not 8 hex digits, mesh key left as it was\n\r");
    return;
  }
  // A null hook skips the call, just as a refused key does above.
  if (g_hooks.key_init != nullptr) g_hooks.key_init(key);
}

// The register's fastcon devices as table rows, copied out under the
// register's lock (released before any table lock is taken). *any: the
// register holds any sub-device at all.
std::vector<info_t> register_lights(bool* any) {
  std::vector<info_t> rows;
  tavo_register_guard lk;
  tavo_host_info_t* host = product_get_host_list();
  *any = host->devCnt > 0;
  // Bounded by both devCnt and the list's size; null entries and devices other than fastcon are
  // skipped.
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; i++) {
    tavo_subdev_list_t* e = host->subList[i];
    if (e == nullptr || e->dev_type != DEV_TYPE_FASTCON) continue;
    info_t r{};
    // macId is cut to 16 bits to form the row's key.
    r.addr = static_cast<uint16_t>(e->macId);
    tavo_text_copy(r.mac, e->mac);  // the first 12 characters
    r.gid = static_cast<uint8_t>(e->roomId);
    tavo_text_copy(r.mid, e->mid);
    r.online = e->online;
    // r{} zeroed the rest of status, so it reads "0", and every row from the register gets rowid
    // -1.
    r.status[0] = '0';
    r.rowid = -1;
    rows.push_back(r);
  }
  return rows;
}

void refreshed() {
  if (g_hooks.refreshed != nullptr) g_hooks.refreshed();
}

}  // namespace

int fastcon_refresh_sublist() {
  key_init();
  bool any = false;
  const std::vector<info_t> rows = register_lights(&any);
  int rc = 0;
  // An empty register leaves the table untouched and returns 0, while a register with devices but
  // no lights empties the table.
  if (any) {
    const char* fn = __func__;
    // Delete and inserts in one transaction: a cut or a failed insert leaves
    // the old table, never a half-written one.
    const int ok = with_table(kInfo, fn, FASTCON_INFO_DB, FASTCON_INFO_TABLE, false, [&](tavo_sqlite& db) {
      const int tx = db.transaction([&] {
        if (db.run(std::string("DELETE FROM ") + FASTCON_INFO_TABLE + ";") != 0) {
          log_sql_error(fn, "delete", db);
          return -1;
        }
        for (const info_t& r : rows) {
          if (insert_row(db, fn, FASTCON_INFO_TABLE, r) != 0) return -1;
        }
        return 0;
      });
      return tx == 0 ? 1 : 0;
    });
    // Any failure, including a refusal or a file that did not open, gives -1.
    rc = ok == 1 ? 0 : -1;
  }
  // The refreshed hook runs whether or not the table was rewritten.
  refreshed();
  return rc;
}

int fastcon_single_refresh_sublist() {
  key_init();
  bool any = false;
  int rc = 0;
  // Each light is written on its own, with online forced to 1; one failure does not stop the
  // others but makes the result -1. Rows for lights no longer in the register are kept, and every
  // write opens the file and takes the lock again.
  for (info_t r : register_lights(&any)) {
    r.online = 1;
    if (fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r) != 1) rc = -1;
  }
  refreshed();
  return rc;
}
