#pragma once
// One SQLite database file on the board's flash, open for as long as its
// owner keeps the handle (one table operation, or a whole run).
//
// Why a handle of our own rather than the bare calls:
//   - the file survives a power cut: a rollback journal (journal_mode DELETE,
//     whatever mode an earlier program left in the file) with synchronous FULL,
//     so a cut leaves the last committed state, never a half-written table;
//   - statements are prepared once per open and kept, keyed by their SQL
//     text, so a table that runs the same few statements all day does not
//     compile them again each time;
//   - values are bound, never printed into the SQL text: a MAC or a model
//     code that came from a packet cannot change the statement;
//   - a transaction helper that commits only when the work says so and rolls
//     back otherwise, so several rows change together or not at all;
//   - RAII: the statements and the connection are released however the owner
//     leaves, and a borrowed statement is reset and unbound when it goes.
//
// The handle logs nothing: its callers log their own lines with error().
// A handle and its statements are used by one thread at a time (the owner's
// lock); two handles on one file wait for each other up to the busy time-out.
#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <utility>

class tavo_sqlite;

// A statement borrowed from a handle: reset and unbound when it goes, so the
// next user of the same SQL finds it fresh. Must go before its handle closes.
class tavo_sqlite_stmt {
 public:
  tavo_sqlite_stmt() = default;
  ~tavo_sqlite_stmt();
  tavo_sqlite_stmt(tavo_sqlite_stmt&& other) noexcept { *this = std::move(other); }
  tavo_sqlite_stmt& operator=(tavo_sqlite_stmt&& other) noexcept;
  tavo_sqlite_stmt(const tavo_sqlite_stmt&) = delete;
  tavo_sqlite_stmt& operator=(const tavo_sqlite_stmt&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Parameters are numbered from 1. 0, or -1 when SQLite refuses.
  int bind(int index, long long value);
  int bind(int index, const char* text);  // null binds NULL
  int bind(int index, const std::string& text) { return bind(index, text.c_str()); }
  // Binds the values to parameters 1, 2, ... in order.
  template <typename... Args>
  int bind_all(const Args&... args) {
    int index = 0;
    int rc = 0;
    ((rc = rc != 0 ? rc : bind(++index, args)), ...);
    return rc;
  }

  // SQLITE_ROW, SQLITE_DONE or SQLite's error code.
  int step();
  int column_count() const;
  long long column_int(int col) const;
  const char* column_text(int col) const;  // "" for NULL

 private:
  friend class tavo_sqlite;
  tavo_sqlite_stmt(sqlite3_stmt* stmt, bool* borrowed) : stmt_(stmt), borrowed_(borrowed) {}
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* borrowed_ = nullptr;  // the cache entry's flag; null: a private statement, finalized on release
};

class tavo_sqlite {
 public:
  // How long a handle waits for another one that holds the file.
  static constexpr int kBusyTimeoutMs = 5000;

  tavo_sqlite() = default;
  ~tavo_sqlite() { close(); }
  tavo_sqlite(const tavo_sqlite&) = delete;
  tavo_sqlite& operator=(const tavo_sqlite&) = delete;

  // Opens (creating it when missing) the database at a board path, rooted by
  // tavo_path(), with a rollback journal and synchronous FULL. An open handle
  // is closed first. 0, or -1 (error() says why, the handle stays closed).
  int open(const std::string& board_path);
  void close();
  bool is_open() const { return db_ != nullptr; }

  // The statement for this SQL, prepared on its first use in this open and
  // kept. When the cached one is still borrowed (a statement run inside the
  // loop over another's rows) a private one is prepared for the caller.
  // Empty when the SQL does not compile.
  tavo_sqlite_stmt prepare(const std::string& sql);
  // Runs statements that return no rows (CREATE, PRAGMA, BEGIN) without
  // caching them. 0 or -1.
  int exec(const char* sql);
  // Prepares, binds args to parameters 1, 2, ... and steps to the end:
  // INSERT, UPDATE, DELETE. 0 or -1.
  template <typename... Args>
  int run(const std::string& sql, const Args&... args) {
    tavo_sqlite_stmt st = prepare(sql);
    if (!st || st.bind_all(args...) != 0) return -1;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? 0 : -1;
  }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  // The last error in words ("" when none, "not open" when closed).
  std::string error() const;

  // Runs work() inside one transaction: committed when it returns 0, rolled
  // back otherwise. Returns work()'s result, or -1 when the transaction could
  // not begin (work() is not run) or commit (nothing is kept). BEGIN IMMEDIATE
  // takes the write lock at once, so a second writer waits at the start
  // instead of failing half-way.
  template <typename Fn>
  int transaction(Fn&& work) {
    if (exec("BEGIN IMMEDIATE;") != 0) return -1;
    int rc = work();
    if (rc != 0) {
      exec("ROLLBACK;");
      return rc;
    }
    if (exec("COMMIT;") != 0) {
      exec("ROLLBACK;");
      return -1;
    }
    return 0;
  }

  sqlite3* raw() const { return db_; }

 private:
  struct cached_t {
    sqlite3_stmt* stmt = nullptr;
    bool borrowed = false;
  };

  sqlite3* db_ = nullptr;
  std::string open_error_;
  std::unordered_map<std::string, cached_t> cache_;
};
