/*
 * Copies the tables of a SQLite file into an empty PostgreSQL database, as one transaction on the
 * target. copySqliteToPostgres opens and closes a store on each side so that both schemas exist,
 * then makes its own connections and begins a transaction on each. Between those, copyAll streams
 * rows out of Source::each as optional strings, argOf types them by column kind, and the row
 * counts are compared. The target commits last, so an error returned earlier leaves it unchanged.
 */
#include "server/store/migrate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>

#include "server/store/pg_store.h"
#include "server/store/schema.h"
#include "server/store/sql.h"
#include "server/store/sqlite_store.h"

namespace qp::server {
namespace {

// The SQLite side, read-only, in one read transaction (a snapshot even
// while a server still writes).
class Source {
 public:
  // Takes ownership of db: the destructor closes it, which is why copying is deleted.
  explicit Source(sqlite3* db) : db_(db) {}
  ~Source() { sqlite3_close(db_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Error exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return newError(sqlite3_errmsg(db_));
    return nullptr;
  }

  // Calls row for each row of sql: its values, nullopt for NULL.
  Error each(const std::string& sql, const std::function<Error(const std::vector<std::optional<std::string>>&)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return newError(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(s, &sqlite3_finalize);
    int n = sqlite3_column_count(s);
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> values;
      for (int i = 0; i < n; i++) {
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          values.emplace_back();
          continue;
        }
        // Asked for as a blob, an integer 42 arrives as the text "42", which argOf parses back;
        // text and blobs keep their bytes, embedded zeros included. The length is read after this
        // call because the conversion decides it.
        const void* p = sqlite3_column_blob(s, i);
        int len = sqlite3_column_bytes(s, i);
        // SQLite returns a null pointer for a zero-length blob; that stays an empty string,
        // distinct from NULL.
        values.emplace_back(p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(len)));
      }
      if (Error e = row(values)) return e;
    }
    // The loop also ends when a step fails, so anything but SQLITE_DONE means the rows were cut
    // short.
    if (rc != SQLITE_DONE) return newError(sqlite3_errmsg(db_));
    return nullptr;
  }

 private:
  sqlite3* db_;
};

// The argument of one copied value, as its column travels.
SqlArg argOf(ColKind kind, const std::optional<std::string>& v) {
  if (!v) return sqlNull();
  switch (kind) {
    case ColKind::Int:
      return num(std::stoll(*v));
    case ColKind::Real:
      return real(std::stod(*v));
    case ColKind::Text:
      return text(*v);
    case ColKind::Free:
      return freeText(*v);
    case ColKind::Blob:
      return blob(*v);
  }
  return sqlNull();
}

// The first value of the first row of sql on the target, as a number.
Result<int64_t> count(SqlConn& to, const std::string& sql) {
  SqlRows& r = to.query(sql, {});
  // No row gives -1, which cannot pass for an empty table. next() is also false after a failure,
  // hence the err() check; n is read out before release() drops the rows.
  const int64_t n = r.next() ? r.i64(0) : -1;
  if (r.err()) return r.err();
  to.release();
  return n;
}

Result<std::vector<TableCount>> copyAll(Source& from, SqlConn& to) {
  // Two copies at once into one database: the second waits, then finds
  // the first one's rows.
  if (Error e = to.query("SELECT pg_advisory_xact_lock(1903521651, 2)", {}).run()) return e;
  for (const Table& t : tables()) {
    // The inner LIMIT 1 makes this 0 or 1 without counting a whole table.
    auto any = count(to, std::string("SELECT count(*) FROM (SELECT 1 FROM ") + t.name + " LIMIT 1) AS a");
    if (!any.ok()) return any.err();
    if (any.value() != 0) {
      return newError("the target database already holds data (table " + std::string(t.name) +
                      "); migrate copies only into an empty one");
    }
  }
  std::vector<TableCount> counts;
  for (const Table& t : tables()) {
    const std::string cols = columnList(t);
    std::string insert = std::string("INSERT INTO ") + t.name + "(" + cols + ") VALUES(";
    // Three columns give "VALUES(?, ?, ?)". The text is the same for each row, so PgConn prepares
    // it once per table.
    for (size_t i = 0; i < t.columns.size(); i++) insert += i > 0 ? ", ?" : "?";
    insert += ")";
    int64_t copied = 0;
    Error err = from.each("SELECT " + cols + " FROM " + t.name,
                          [&](const std::vector<std::optional<std::string>>& row) -> Error {
                            std::vector<SqlArg> args;
                            args.reserve(row.size());
                            for (size_t i = 0; i < row.size(); i++) args.push_back(argOf(t.columns[i].kind, row[i]));
                            Error e = to.query(insert, args).run();
                            // PgConn keeps each result until released; without this they would
                            // pile up for the length of the table.
                            to.release();
                            if (e) return e;
                            copied++;
                            return nullptr;
                          });
    if (err) return wrapError(std::string("copying ") + t.name + ": ", err);
    // The counts on both sides, in the same snapshots as the copy.
    int64_t source = -1;
    err = from.each(std::string("SELECT count(*) FROM ") + t.name,
                    [&](const std::vector<std::optional<std::string>>& row) -> Error {
                      source = std::stoll(row.at(0).value_or("0"));
                      return nullptr;
                    });
    if (err) return wrapError(std::string("counting ") + t.name + ": ", err);
    auto target = count(to, std::string("SELECT count(*) FROM ") + t.name);
    if (!target.ok()) return wrapError(std::string("counting ") + t.name + ": ", target.err());
    // All three numbers must agree: 5 rows in the file and 5 inserted, but 4 found in the target,
    // fails the copy.
    if (source != copied || source != target.value()) {
      return newError(std::string("table ") + t.name + ": " + std::to_string(source) + " rows in the file, " +
                      std::to_string(target.value()) + " in the target after the copy");
    }
    // Inserting explicit ids does not advance the sequence. With false, setval's value is the next
    // one handed out: a highest id of 41 gives 42, an empty table gives 1.
    if (t.identity != nullptr) {
      // New rows go on after the copied ids.
      std::string sql = std::string("SELECT setval(pg_get_serial_sequence('") + t.name + "', '" + t.identity +
                        "'), coalesce(max(" + t.identity + "), 0) + 1, false) FROM " + t.name;
      if (auto r = count(to, sql); !r.ok()) return wrapError(std::string("ids of ") + t.name + ": ", r.err());
    }
    counts.push_back(TableCount{t.name, copied});
  }
  return counts;
}

}  // namespace

Result<std::vector<TableCount>> copySqliteToPostgres(const std::string& path, const std::string& url) {
  struct stat st {};
  // openSqliteStore creates a missing file, so a mistyped path would otherwise be copied as an
  // empty database.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return newError("no database file at " + path);
  {
    // Brings the file's schema up to date, as the server would.
    auto store = openSqliteStore(path);
    if (!store.ok()) return store.err();
  }
  {
    // Makes the target's schema (or finds it there).
    auto store = openPgStore(url);
    if (!store.ok()) return store.err();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    // A failed open can still leave a handle to close, after its message is read; closing null
    // does nothing.
    sqlite3_close(db);
    return newError("cannot open the database " + path + ": " + why);
  }
  Source from(db);
  auto conn = connectPg(url);
  if (!conn.ok()) return conn.err();
  SqlConn& to = *conn.value();
  sqlite3_busy_timeout(db, 5000);
  // A plain BEGIN is deferred: the snapshot starts at copyAll's first read, once the target was
  // found empty.
  if (Error e = from.exec("BEGIN")) return wrapError("reading " + path + ": ", e);
  if (Error e = to.begin(true)) return e;
  auto counts = copyAll(from, to);
  // Drops results that an early return in copyAll left held.
  to.release();
  (void)from.exec("COMMIT");
  if (!counts.ok()) {
    to.rollback();
    return counts.err();
  }
  if (Error e = to.commit()) return wrapError("committing the copy: ", e);
  return counts;
}

}  // namespace qp::server
