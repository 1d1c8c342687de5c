// What the SQL store (server/store/sql_store) needs of a database, written
// once for both: a connection that runs statements written with `?`
// placeholders, transactions, and the few things where the two SQL
// dialects differ (locks, NOTIFY, the schema's version and type words,
// upkeep). server/store/sqlite_conn and server/store/pg_conn implement it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qp::server {

// One parameter of a statement. The kinds of text say how each dialect
// keeps it: Text for identifiers, hashes and addresses (TEXT in both),
// Free for the texts clients send, kept byte for byte whatever they hold
// (TEXT in SQLite, BYTEA in PostgreSQL), Blob for bytes (BLOB, BYTEA).
struct SqlArg {
  enum class Kind { Int, Real, Text, Free, Blob, Null };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

inline SqlArg num(int64_t v) { return SqlArg{SqlArg::Kind::Int, v, 0, {}}; }
inline SqlArg real(double v) { return SqlArg{SqlArg::Kind::Real, 0, v, {}}; }
inline SqlArg text(std::string_view v) { return SqlArg{SqlArg::Kind::Text, 0, 0, v}; }
inline SqlArg freeText(std::string_view v) { return SqlArg{SqlArg::Kind::Free, 0, 0, v}; }
inline SqlArg blob(std::string_view v) { return SqlArg{SqlArg::Kind::Blob, 0, 0, v}; }
inline SqlArg sqlNull() { return SqlArg{}; }

// The rows of one statement, read in order; columns by position. A failed
// statement gives no row and tells why in err().
class SqlRows {
 public:
  virtual ~SqlRows() = default;
  // Moves to the next row; false at the end or on failure.
  virtual bool next() = 0;
  virtual int64_t i64(int col) const = 0;
  virtual double f64(int col) const = 0;
  virtual std::string str(int col) const = 0;
  virtual bool isNull(int col) const = 0;
  // How many rows the statement changed (once its rows are read).
  virtual int64_t changed() const = 0;
  virtual const Error& err() const = 0;

  // Reads to the end: the statement's error.
  Error run() {
    while (next()) {
    }
    return err();
  }
};

// Where the dialects' words differ inside a statement.
struct SqlWords {
  const char* forUpdate;    // locks the rows read to the transaction's end (" FOR UPDATE", or "")
  const char* binaryOrder;  // orders texts by their bytes (" COLLATE \"C\"", or "")
  const char* skipLocked;   // after forUpdate: leaves out rows another writer holds (" SKIP LOCKED", or "")
};

// One connection of one dialect, used by one thread at a time.
class SqlConn {
 public:
  virtual ~SqlConn() = default;

  // Runs one statement with args; its rows stay readable until release().
  virtual SqlRows& query(std::string_view sql, std::initializer_list<SqlArg> args) = 0;
  virtual SqlRows& query(std::string_view sql, const std::vector<SqlArg>& args) = 0;
  // Runs a statement whose rows nobody reads. The dialect may send it with
  // the transaction's next statement, or its commit, in one round trip:
  // its failure then shows there and fails the transaction just the same,
  // so a caller that acts on a particular failure uses query instead.
  virtual Error send(std::string_view sql, std::initializer_list<SqlArg> args) { return query(sql, args).run(); }
  // Runs an INSERT of one row, written without RETURNING, and gives the
  // new row's key: `key`, the table's integer key column. Read back with
  // RETURNING unless the dialect knows it without (SQLite: the row id).
  virtual Result<int64_t> insertKey(std::string_view insert, const char* key, std::initializer_list<SqlArg> args) {
    SqlRows& r = query(std::string(insert) + " RETURNING " + key, args);
    if (!r.next()) return r.err() ? r.err() : newError("no key for the new row");
    const int64_t id = r.i64(0);
    if (Error e = r.run()) return e;
    return id;
  }
  // Runs statements without parameters or rows (a schema step).
  virtual Error script(const std::string& sql) = 0;
  // Ends the statements of the last method (their rows are gone).
  virtual void release() = 0;

  // Transactions. begin(write) starts one (taking the write lock at once
  // where that is how writers wait: SQLite); a connection found lost is
  // made again first. commit may fail: then nothing was kept.
  virtual Error begin(bool write) = 0;
  virtual Error commit() = 0;
  virtual void rollback() = 0;
  // Whether a transaction is open: false once the database undid one by
  // itself (SQLite does on a full disk or an I/O error).
  virtual bool inTransaction() const = 0;

  // The dialect's own parts.
  virtual const SqlWords& words() const = 0;
  // The name of the schema's type words' dialect ("sqlite", "postgres").
  virtual const char* dialect() const = 0;
  // Whether several instances share the database (and so hold rate limits
  // in it and wake one another).
  virtual bool shared() const = 0;
  // Takes the lock that orders one user's events across writers, held to
  // the end of the transaction: waiting for it with wait, else only when
  // it is free; whether it was taken (always, where the write lock already
  // orders everything).
  virtual Result<bool> lockUser(int64_t id, bool wait) = 0;
  // Takes the locks of several users at once, in ascending order, waiting
  // for each (ids ascending; the transaction holds no user's lock yet).
  virtual Error lockUsers(const std::vector<int64_t>& ids) = 0;
  // Takes the lock of a rate-limit key (by its number) to the end of the
  // transaction, as lockUser does a user's.
  virtual Result<bool> lockKey(int64_t id, bool wait) = 0;
  // Tells other instances, once the transaction commits (nothing where
  // none share the database).
  virtual Error notify(const std::vector<std::string>& payloads) = 0;

  // The schema's version, and the lock under which steps run (so that
  // instances starting at once run each once).
  virtual Error lockSchema() = 0;
  virtual void unlockSchema() = 0;
  virtual Result<int64_t> schemaVersion() = 0;
  // Records that steps from version `from` brought the schema to `to`
  // (inside the step's transaction).
  virtual Error setSchemaVersion(int64_t from, int64_t to) = 0;

  // Another connection to the same database, for another thread (null
  // where the database takes one writer at a time).
  virtual Result<std::unique_ptr<SqlConn>> openAnother() { return std::unique_ptr<SqlConn>(); }

  // Upkeep between transactions (see Store::upkeep).
  virtual bool upkeep(bool quiet) = 0;
};

}  // namespace qp::server
