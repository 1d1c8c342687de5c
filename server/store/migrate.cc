#include "server/store/migrate.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>

#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"

namespace qp::server {
namespace {

// How a column travels: a number, a text, or bytes (BYTEA in PostgreSQL).
enum class Col { Int, Text, Bytes };

struct Table {
  const char* name;
  std::vector<std::pair<const char*, Col>> columns;
  const char* identity;  // the column whose sequence goes on after the copy, or nullptr
};

// Every table, parents before children.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"meta", {{"key", Col::Text}, {"value", Col::Bytes}}, nullptr},
      {"users", {{"id", Col::Int}, {"email", Col::Text}, {"created_at", Col::Int}}, "id"},
      {"tokens",
       {{"id", Col::Int},
        {"user_id", Col::Int},
        {"name", Col::Bytes},
        {"hash", Col::Text},
        {"created_at", Col::Int},
        {"last_used_at", Col::Int}},
       "id"},
      {"codes", {{"email", Col::Text}, {"digest", Col::Text}, {"expires_at", Col::Int}, {"tries", Col::Int}}, nullptr},
      {"sessions", {{"hash", Col::Text}, {"user_id", Col::Int}, {"expires_at", Col::Int}, {"used", Col::Int}}, nullptr},
      {"events",
       {{"seq", Col::Int}, {"user_id", Col::Int}, {"kind", Col::Text}, {"data", Col::Bytes}, {"created_at", Col::Int}},
       "seq"},
      {"questions",
       {{"id", Col::Text},
        {"user_id", Col::Int},
        {"prompt", Col::Bytes},
        {"options", Col::Bytes},
        {"allow_multiple", Col::Int},
        {"timeout_seconds", Col::Int},
        {"tool", Col::Bytes},
        {"topic", Col::Bytes},
        {"created_at", Col::Int},
        {"expires_at", Col::Int},
        {"state", Col::Int},
        {"answer_selected", Col::Bytes},
        {"answer_text", Col::Bytes},
        {"closed_at", Col::Int},
        {"received", Col::Int},
        {"seq", Col::Int}},
       nullptr},
      {"notifications",
       {{"id", Col::Text},
        {"user_id", Col::Int},
        {"body", Col::Bytes},
        {"tool", Col::Bytes},
        {"topic", Col::Bytes},
        {"created_at", Col::Int},
        {"seq", Col::Int}},
       nullptr},
      {"browser_sessions", {{"hash", Col::Text}, {"user_id", Col::Int}, {"expires_at", Col::Int}}, nullptr},
      {"push_subscriptions",
       {{"endpoint", Col::Bytes},
        {"user_id", Col::Int},
        {"p256dh", Col::Bytes},
        {"auth", Col::Bytes},
        {"created_at", Col::Int}},
       nullptr},
  };
  return all;
}

// The PostgreSQL side: one connection, one transaction.
class Target {
 public:
  explicit Target(PGconn* c) : c_(c) {}
  ~Target() { PQfinish(c_); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Runs sql with text parameters (nullptr for NULL) and binary ones as
  // flagged; the first value of the first row, if any.
  Result<std::string> run(const std::string& sql, const std::vector<const std::string*>& args = {},
                          const std::vector<int>& binary = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string* a : args) {
      values.push_back(a != nullptr ? a->data() : nullptr);
      lengths.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
    }
    std::vector<int> formats = binary;
    formats.resize(args.size(), 0);
    PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(), lengths.data(),
                               formats.data(), 0);
    ExecStatusType st = PQresultStatus(r);
    std::string out;
    Error err;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string m = PQresultErrorMessage(r);
      while (!m.empty() && m.back() == '\n') m.pop_back();
      err = newError(m);
    } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    if (err) return err;
    return out;
  }

 private:
  PGconn* c_;
};

// The SQLite side, read-only, in one read transaction (a snapshot even
// while a server still writes).
class Source {
 public:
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
        const void* p = sqlite3_column_blob(s, i);
        int len = sqlite3_column_bytes(s, i);
        values.emplace_back(p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(len)));
      }
      if (Error e = row(values)) return e;
    }
    if (rc != SQLITE_DONE) return newError(sqlite3_errmsg(db_));
    return nullptr;
  }

 private:
  sqlite3* db_;
};

Result<std::vector<TableCount>> copyAll(Source& from, Target& to) {
  // Two copies at once into one database: the second waits, then finds
  // the first one's rows.
  if (auto r = to.run("SELECT pg_advisory_xact_lock(1903521651, 2)"); !r.ok()) return r.err();
  for (const Table& t : tables()) {
    auto any = to.run(std::string("SELECT count(*) FROM (SELECT 1 FROM ") + t.name + " LIMIT 1) AS a");
    if (!any.ok()) return any.err();
    if (any.value() != "0") {
      return newError("the target database already holds data (table " + std::string(t.name) +
                      "); migrate copies only into an empty one");
    }
  }
  std::vector<TableCount> counts;
  for (const Table& t : tables()) {
    std::string cols;
    std::string params;
    std::vector<int> binary;
    for (size_t i = 0; i < t.columns.size(); i++) {
      cols += (i > 0 ? ", " : "") + std::string(t.columns[i].first);
      // Numbers are read as text from SQLite and cast back.
      params += (i > 0 ? ", $" : "$") + std::to_string(i + 1);
      binary.push_back(t.columns[i].second == Col::Bytes ? 1 : 0);
    }
    std::string insert = std::string("INSERT INTO ") + t.name;
    insert += "(" + cols + ") VALUES(";
    insert += params + ")";
    int64_t copied = 0;
    Error err = from.each(std::string("SELECT ") + cols + " FROM " + t.name,
                          [&](const std::vector<std::optional<std::string>>& row) -> Error {
                            std::vector<const std::string*> args;
                            args.reserve(row.size());
                            for (const auto& v : row) args.push_back(v ? &*v : nullptr);
                            auto r = to.run(insert, args, binary);
                            if (!r.ok()) return r.err();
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
    auto target = to.run(std::string("SELECT count(*) FROM ") + t.name);
    if (!target.ok()) return wrapError(std::string("counting ") + t.name + ": ", target.err());
    if (source != copied || std::to_string(source) != target.value()) {
      return newError(std::string("table ") + t.name + ": " + std::to_string(source) + " rows in the file, " +
                      target.value() + " in the target after the copy");
    }
    if (t.identity != nullptr) {
      // New rows go on after the copied ids.
      std::string sql = std::string("SELECT setval(pg_get_serial_sequence('") + t.name + "', '" + t.identity +
                        "'), coalesce(max(" + t.identity + "), 0) + 1, false) FROM " + t.name;
      if (auto r = to.run(sql); !r.ok()) return wrapError(std::string("ids of ") + t.name + ": ", r.err());
    }
    counts.push_back(TableCount{t.name, copied});
  }
  return counts;
}

}  // namespace

Result<std::vector<TableCount>> copySqliteToPostgres(const std::string& path, const std::string& url) {
  struct stat st {};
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
    sqlite3_close(db);
    return newError("cannot open the database " + path + ": " + why);
  }
  Source from(db);
  PGconn* conn = PQconnectdb(url.c_str());
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  Target to(conn);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return newError("cannot open the database " + redactUrl(url) + ": " + why);
  }
  sqlite3_busy_timeout(db, 5000);
  if (Error e = from.exec("BEGIN")) return wrapError("reading " + path + ": ", e);
  if (auto r = to.run("BEGIN"); !r.ok()) return r.err();
  auto counts = copyAll(from, to);
  (void)from.exec("COMMIT");
  if (!counts.ok()) {
    (void)to.run("ROLLBACK");
    return counts.err();
  }
  if (auto r = to.run("COMMIT"); !r.ok()) return wrapError("committing the copy: ", r.err());
  return counts;
}

}  // namespace qp::server
