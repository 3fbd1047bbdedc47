/*
 * Wraps an SQLite handle and its statements. The handle caches one prepared statement per SQL text
 * and lends it through prepare, marking it borrowed. A statement object resets and clears a
 * borrowed statement when it is released, which hands it back to the cache, and finalizes one it
 * owns.
 */
#include "common/tavo_sqlite.h"

#include "platform/tavo_board.h"

// ---- statement ---------------------------------------------------------------

tavo_sqlite_stmt::~tavo_sqlite_stmt() { release(); }

// Our own statement is released first. The other object is left empty, so its destructor does
// nothing.
tavo_sqlite_stmt& tavo_sqlite_stmt::operator=(tavo_sqlite_stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
  }
  return *this;
}

// Clearing the flag lets the next prepare of the same SQL reuse this statement, with no old
// bindings left on it.
void tavo_sqlite_stmt::release() {
  if (stmt_ == nullptr) return;
  if (borrowed_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *borrowed_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  borrowed_ = nullptr;
}

int tavo_sqlite_stmt::bind(int index, long long value) {
  if (stmt_ == nullptr) return -1;
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK ? 0 : -1;
}

int tavo_sqlite_stmt::bind(int index, const char* text) {
  if (stmt_ == nullptr) return -1;
  // A null pointer binds SQL NULL. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's
  // buffer may go right after bind.
  int rc = text == nullptr ? sqlite3_bind_null(stmt_, index)
                           : sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? 0 : -1;
}

int tavo_sqlite_stmt::step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

int tavo_sqlite_stmt::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

long long tavo_sqlite_stmt::column_int(int col) const {
  return stmt_ == nullptr ? 0 : sqlite3_column_int64(stmt_, col);
}

const char* tavo_sqlite_stmt::column_text(int col) const {
  // A NULL column, or no statement at all, gives "" rather than nullptr.
  const unsigned char* text = stmt_ == nullptr ? nullptr : sqlite3_column_text(stmt_, col);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

// ---- handle ------------------------------------------------------------------

int tavo_sqlite::open(const std::string& board_path) {
  close();
  open_error_.clear();
  sqlite3* db = nullptr;
  const std::string path = tavo_path(board_path);
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may or may not give a handle. Without one, the message comes from the result
    // code.
    open_error_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return -1;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // A file another program left in WAL mode is put back to a rollback
  // journal: the board's tools and copies (backup archives) expect one file.
  if (exec("PRAGMA journal_mode=DELETE;") != 0 || exec("PRAGMA synchronous=FULL;") != 0) {
    open_error_ = sqlite3_errmsg(db_);
    close();
    return -1;
  }
  return 0;
}

void tavo_sqlite::close() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second.stmt);
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// First call for some SQL text: prepares it, caches it and lends it. Later call once it is
// released: lends the cached one again. Call while it is still lent: see below.
tavo_sqlite_stmt tavo_sqlite::prepare(const std::string& sql) {
  if (db_ == nullptr) return {};
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.borrowed) {
    it->second.borrowed = true;
    return tavo_sqlite_stmt(it->second.stmt, &it->second.borrowed);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return {};
  }
  // This fresh statement stays out of the cache, so its release finalizes it.
  if (it != cache_.end()) return tavo_sqlite_stmt(stmt, nullptr);  // the cached one is out
  cached_t& entry = cache_[sql];
  entry.stmt = stmt;
  entry.borrowed = true;
  return tavo_sqlite_stmt(stmt, &entry.borrowed);
}

int tavo_sqlite::exec(const char* sql) {
  if (db_ == nullptr) return -1;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

int tavo_sqlite::changes() const { return db_ == nullptr ? 0 : sqlite3_changes(db_); }

std::string tavo_sqlite::error() const {
  // Before a successful open, reports the last open failure, or "not open" if there was none.
  if (db_ == nullptr) return open_error_.empty() ? "not open" : open_error_;
  return sqlite3_errcode(db_) == SQLITE_OK ? "" : sqlite3_errmsg(db_);
}
