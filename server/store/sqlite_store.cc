#include "server/store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/io.h"
#include "server/store/sql_store.h"
#include "server/store/wal_vfs.h"

namespace qp::server {
namespace {

// The log's size at which upkeep checkpoints even while calls wait
// (about 16 MiB of 4 KiB pages).
constexpr int kBusyCheckpointPages = 4000;

// Binds parameter i of s to a; texts and bytes as `keep` says
// (SQLITE_TRANSIENT: copied; SQLITE_STATIC: read where they are, which
// must then outlast every step).
void bindArg(sqlite3_stmt* s, int i, const SqlArg& a, sqlite3_destructor_type keep) {
  switch (a.kind) {
    case SqlArg::Kind::Int:
      sqlite3_bind_int64(s, i, a.i);
      break;
    case SqlArg::Kind::Real:
      sqlite3_bind_double(s, i, a.d);
      break;
    case SqlArg::Kind::Text:
    case SqlArg::Kind::Free:
      sqlite3_bind_text(s, i, a.s.data(), static_cast<int>(a.s.size()), keep);
      break;
    case SqlArg::Kind::Blob:
      sqlite3_bind_blob(s, i, a.s.data(), static_cast<int>(a.s.size()), keep);
      break;
    case SqlArg::Kind::Null:
      sqlite3_bind_null(s, i);
      break;
  }
}

// The rows of one cached statement, stepped as they are read; the
// statement is reset when the rows go.
class SqliteRows final : public SqlRows {
 public:
  SqliteRows(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // A statement that could not be prepared: no rows, and err.
  SqliteRows(sqlite3* db, Error err) : db_(db), s_(nullptr), err_(std::move(err)) {}
  ~SqliteRows() override {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;

  // Bound as copies: the rows may be read after the args are gone.
  void bind(int i, const SqlArg& a) {
    if (s_ != nullptr) bindArg(s_, i, a, SQLITE_TRANSIENT);
  }

  bool next() override {
    if (s_ == nullptr || done_) return false;
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) {
      changed_ = sqlite3_changes64(db_);
    } else {
      err_ = newError(sqlite3_errmsg(db_));
    }
    return false;
  }
  int64_t i64(int c) const override { return sqlite3_column_int64(s_, c); }
  double f64(int c) const override { return sqlite3_column_double(s_, c); }
  std::string str(int c) const override {
    const void* p = sqlite3_column_blob(s_, c);
    const int n = sqlite3_column_bytes(s_, c);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  bool isNull(int c) const override { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  int64_t changed() const override { return changed_; }
  const Error& err() const override { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  Error err_;
  bool done_ = false;
  int64_t changed_ = 0;
};

// SQLite: one writer at a time, ordered by the write lock that a writing
// transaction takes at its start (BEGIN IMMEDIATE), so user locks, NOTIFY
// and shared rate limits are nothing here.
class SqliteConn final : public SqlConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    live_.clear();
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  SqlRows& query(std::string_view sql, std::initializer_list<SqlArg> args) override {
    return bound(sql, args.begin(), args.end());
  }
  SqlRows& query(std::string_view sql, const std::vector<SqlArg>& args) override {
    return bound(sql, args.data(), args.data() + args.size());
  }

  // Run at once, to its end: its texts are bound where they are, not
  // copied, and unbound before it returns.
  Error send(std::string_view sql, std::initializer_list<SqlArg> args) override {
    auto changed = stepOnce(sql, args);
    return changed.ok() ? nullptr : changed.err();
  }

  // The key of a table whose key is an INTEGER PRIMARY KEY is its row
  // id: read from the connection, without the temporary table in which
  // SQLite gathers a RETURNING clause's rows (a b-tree and its page cache
  // opened and closed per statement).
  Result<int64_t> insertKey(std::string_view insert, const char* /*key*/,
                            std::initializer_list<SqlArg> args) override {
    auto changed = stepOnce(insert, args);
    if (!changed.ok()) return changed.err();
    if (changed.value() != 1) return newError("no key for the new row");
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  Error script(const std::string& sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg != nullptr ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return newError(m);
    }
    return nullptr;
  }

  void release() override { live_.clear(); }

  Error begin(bool write) override { return control(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Error commit() override { return control("COMMIT"); }
  void rollback() override { (void)control("ROLLBACK"); }
  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  const SqlWords& words() const override {
    static const SqlWords w{"", "", ""};
    return w;
  }
  const char* dialect() const override { return "sqlite"; }
  bool shared() const override { return false; }
  Result<bool> lockUser(int64_t /*id*/, bool /*wait*/) override { return true; }
  Error lockUsers(const std::vector<int64_t>& /*ids*/) override { return nullptr; }
  Result<bool> lockKey(int64_t /*id*/, bool /*wait*/) override { return true; }
  Error notify(const std::vector<std::string>& /*payloads*/) override { return nullptr; }

  // One process at a time changes the schema: the write lock of the
  // step's own transaction orders them.
  Error lockSchema() override { return nullptr; }
  void unlockSchema() override {}
  Result<int64_t> schemaVersion() override {
    SqlRows& r = query("PRAGMA user_version", {});
    int64_t v = r.next() ? r.i64(0) : 0;
    Error err = r.err();
    live_.clear();
    if (err) return err;
    return v;
  }
  Error setSchemaVersion(int64_t /*from*/, int64_t to) override {
    return script("PRAGMA user_version = " + std::to_string(to));
  }

  // The write-ahead log is moved into the database (a checkpoint, with
  // its fsyncs) once things are quiet, or while busy once it has grown
  // past kBusyCheckpointPages; never inside a commit.
  bool upkeep(bool quiet) override {
    if (walPages_ == 0) return false;
    if (quiet || walPages_ >= kBusyCheckpointPages) {
      // A reader in another process may hold part of the log back; the
      // count starts over all the same, and the next commit sets it again.
      (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      walPages_ = 0;
    }
    return walPages_ > 0;
  }

  // Called by SQLite after each commit with the pages now in the log;
  // installing it also turns SQLite's own checkpoint-in-commit off.
  static int walHook(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
    static_cast<SqliteConn*>(self)->walPages_ = pages;
    return SQLITE_OK;
  }

 private:
  // The cached statement for sql with args bound, its rows live until
  // release(); one that cannot be prepared carries the error.
  SqlRows& bound(std::string_view sql, const SqlArg* first, const SqlArg* last) {
    sqlite3_stmt* s = cached(sql);
    if (s == nullptr) return live_.emplace_back(db_, newError(sqlite3_errmsg(db_)));
    // A statement used again within one transaction starts afresh.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    SqliteRows& rows = live_.emplace_back(db_, s);
    int i = 1;
    for (const SqlArg* a = first; a != last; ++a) rows.bind(i++, *a);
    return rows;
  }

  // Runs the cached statement for sql with args to its end within the
  // call, its rows unread: the args are bound where they are (they outlast
  // the call) and unbound again. How many rows it changed.
  Result<int64_t> stepOnce(std::string_view sql, std::initializer_list<SqlArg> args) {
    sqlite3_stmt* s = cached(sql);
    if (s == nullptr) return newError(sqlite3_errmsg(db_));
    // A statement used again within one transaction starts afresh.
    sqlite3_reset(s);
    int i = 1;
    for (const SqlArg& a : args) bindArg(s, i++, a, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    Result<int64_t> out = rc == SQLITE_DONE ? Result<int64_t>(sqlite3_changes64(db_)) : newError(sqlite3_errmsg(db_));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return out;
  }

  // The prepared statement for sql, prepared at its first use and kept;
  // nullptr when it cannot be prepared (sqlite3_errmsg tells why).
  sqlite3_stmt* cached(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return nullptr;
    }
    stmts_.emplace(std::string(sql), s);
    return s;
  }

  // Runs a statement without parameters or rows (BEGIN, COMMIT, ...) from
  // the cache, so that none is parsed again per transaction.
  Error control(const char* sql) {
    sqlite3_stmt* s = cached(sql);
    if (s == nullptr) return newError(sqlite3_errmsg(db_));
    const int rc = sqlite3_step(s);
    Error err = rc == SQLITE_DONE || rc == SQLITE_ROW ? nullptr : newError(sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return err;
  }

  sqlite3* db_;
  // Looked up by the SQL's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> stmts_;
  std::deque<SqliteRows> live_;  // the statements in use by the current method
  int walPages_ = 0;             // pages in the write-ahead log since the last checkpoint
};

// SQLite's count of its own memory use takes a global lock around every
// allocation, and nothing here reads it: off. SQLite takes this only
// before it starts (the first open in the process); later it changes
// nothing.
void configureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  configureSqlite();
  auto fail = [&](const std::string& why) { return newError("cannot open the database " + path + ": " + why); };
  if (path != ":memory:") {
    if (Error e = makeDirs(dirOf(path), 0700)) return fail(e.message());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errnoError("open", errno).message());
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           walGatheringVfs());
  if (rc != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(why);
  }
  auto conn = std::make_unique<SqliteConn>(db);
  SqliteConn* raw = conn.get();
  sqlite3_busy_timeout(db, 5000);
  // WAL with synchronous=NORMAL: a commit is in the log file before the
  // method returns, so it survives the process being killed; only a
  // power loss can take the last commits.
  if (Error e = conn->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")) {
    return fail(e.message());
  }
  auto store = openSqlStore(std::move(conn));
  if (!store.ok()) return fail(store.err().message());
  // Checkpoints only in upkeep(), off the commit path (a short-lived
  // command's log is moved in when it closes the database).
  sqlite3_wal_hook(db, &SqliteConn::walHook, raw);
  return store;
}

}  // namespace qp::server
