#include "server/store/pg_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/store/sql_store.h"
#include "server/store/wake.h"

namespace qp::server {
namespace {

// The advisory lock that schema steps run under, in the two-key space (the
// per-user locks use the one-key space, which never overlaps it).
constexpr int kLockSpace = 1903521651;
// The lock of a rate-limit key, by its hash, in the two-key space.
constexpr int kRateLockSpace = 1903521652;

// A user's lock, waited for.
constexpr const char* kWaitLock = "SELECT pg_advisory_xact_lock(?)";

// PostgreSQL's type ids of the parameters and columns used here.
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat8 = 701;

// A value in PostgreSQL's binary form: big-endian.
uint64_t readBigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
void writeBigEndian(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// A text[] literal of the values, each quoted: {"a","b\"c"}.
std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// What a failed statement tells: the server's message, or libpq's.
std::string pgMessage(PGconn* conn, const PGresult* res) {
  std::string m = res != nullptr ? PQresultErrorMessage(res) : "";
  if (m.empty()) m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? "unknown PostgreSQL error" : m;
}

// A statement's result, every value in binary form: numbers by their
// width, texts and bytes as they are.
class PgRows final : public SqlRows {
 public:
  explicit PgRows(Error err) : err_(std::move(err)) {}
  explicit PgRows(PGresult* r) : r_(r) {}
  PgRows(PgRows&& o) noexcept : r_(std::exchange(o.r_, nullptr)), row_(o.row_), err_(std::move(o.err_)) {}
  ~PgRows() override { PQclear(r_); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;
  PgRows& operator=(PgRows&&) = delete;

  bool next() override {
    if (r_ == nullptr || row_ + 1 >= PQntuples(r_)) return false;
    ++row_;
    return true;
  }
  int64_t i64(int c) const override {
    const int n = PQgetlength(r_, row_, c);
    const char* p = PQgetvalue(r_, row_, c);
    if (PQftype(r_, c) == kBool) return n > 0 && p[0] != 0 ? 1 : 0;
    // Sign-extended from the column's width (2, 4 or 8 bytes).
    const uint64_t v = readBigEndian(p, n);
    const int shift = 64 - 8 * n;
    return n == 0 ? 0 : static_cast<int64_t>(v << shift) >> shift;
  }
  double f64(int c) const override {
    const uint64_t v = readBigEndian(PQgetvalue(r_, row_, c), PQgetlength(r_, row_, c));
    double d = 0;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  std::string str(int c) const override {
    return {PQgetvalue(r_, row_, c), static_cast<size_t>(PQgetlength(r_, row_, c))};
  }
  bool isNull(int c) const override { return PQgetisnull(r_, row_, c) != 0; }
  int64_t changed() const override { return r_ != nullptr ? std::strtoll(PQcmdTuples(r_), nullptr, 10) : 0; }
  const Error& err() const override { return err_; }

 private:
  PGresult* r_ = nullptr;
  int row_ = -1;
  Error err_;
};

// PostgreSQL: several instances share the database. Statements are
// prepared once per connection (their `?` placeholders numbered), with
// binary parameters and results; user and key locks are advisory locks
// held to the transaction's end; wake-ups are NOTIFY on kWakeChannel.
class PgConn final : public SqlConn {
 public:
  PgConn(PGconn* conn, std::string url, std::string where)
      : conn_(conn), url_(std::move(url)), where_(std::move(where)) {}
  ~PgConn() override {
    live_.clear();
    PQfinish(conn_);
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  SqlRows& query(std::string_view sql, std::initializer_list<SqlArg> args) override {
    return live_.emplace_back(execute(sql, args.begin(), args.end()));
  }
  SqlRows& query(std::string_view sql, const std::vector<SqlArg>& args) override {
    return live_.emplace_back(execute(sql, args.data(), args.data() + args.size()));
  }

  Error script(const std::string& sql) override { return plain(sql.c_str()); }

  // Goes with the transaction's next statement (or its commit).
  Error send(std::string_view sql, std::initializer_list<SqlArg> args) override {
    defer(sql, args.begin(), args.end());
    return nullptr;
  }

  void release() override { live_.clear(); }

  // A connection found lost at the start is made again (once) and the
  // transaction begun on the new one; one lost within a transaction fails
  // that transaction (what the server did is rolled back) and the next
  // begin reconnects. BEGIN goes with the transaction's first statement
  // (see pipeline); whether the server has ended the connection while it
  // was idle is read from the socket, without a round trip.
  Error begin(bool /*write*/) override {
    if (lost() || endedWhileIdle()) {
      if (Error e = reconnect()) return e;
    }
    deferred_.clear();
    deferred_.push_back(Deferred{"BEGIN", true, {}});
    beginPending_ = true;
    return nullptr;
  }
  Error commit() override {
    if (beginPending_ && deferred_.size() == 1) {
      // Nothing was sent: nothing to commit.
      deferred_.clear();
      beginPending_ = false;
      return nullptr;
    }
    return plain("COMMIT", true);
  }
  void rollback() override {
    const bool begun = !beginPending_;
    deferred_.clear();
    beginPending_ = false;
    if (begun && !lost()) (void)plain("ROLLBACK");
  }
  bool inTransaction() const override {
    if (beginPending_) return true;
    const PGTransactionStatusType st = PQtransactionStatus(conn_);
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
  }

  const SqlWords& words() const override {
    static const SqlWords w{" FOR UPDATE", " COLLATE \"C\"", " SKIP LOCKED"};
    return w;
  }
  const char* dialect() const override { return "postgres"; }
  bool shared() const override { return true; }

  // A lock waited for goes with the transaction's next statement, in one
  // round trip (pipeline); one only tried is sent at once, as its answer
  // decides what comes next.
  Result<bool> lockUser(int64_t id, bool wait) override {
    if (wait) {
      const SqlArg arg = num(id);
      defer(kWaitLock, &arg, &arg + 1);
      return true;
    }
    SqlRows& r = query("SELECT pg_try_advisory_xact_lock(?)", {num(id)});
    if (!r.next()) return r.err() ? r.err() : newError("no answer to a lock");
    return r.i64(0) != 0;
  }

  Error lockUsers(const std::vector<int64_t>& ids) override {
    if (ids.empty()) return nullptr;
    std::string values;
    std::vector<SqlArg> args;
    for (size_t i = 0; i < ids.size(); i++) {
      values += i > 0 ? ", (?::int8)" : "(?::int8)";
      args.push_back(num(ids[i]));
    }
    return query("SELECT pg_advisory_xact_lock(u) FROM (SELECT u FROM (VALUES " + values +
                     ") AS v(u) ORDER BY u) AS x",
                 args)
        .run();
  }

  Result<std::unique_ptr<SqlConn>> openAnother() override { return connectPg(url_); }

  Result<bool> lockKey(int64_t id, bool wait) override {
    if (wait) {
      if (Error e = query("SELECT pg_advisory_xact_lock(?::int4, ?::int4)", {num(kRateLockSpace), num(id)}).run()) {
        return e;
      }
      return true;
    }
    SqlRows& r = query("SELECT pg_try_advisory_xact_lock(?::int4, ?::int4)", {num(kRateLockSpace), num(id)});
    if (!r.next()) return r.err() ? r.err() : newError("no answer to a lock");
    return r.i64(0) != 0;
  }

  // Every wake-up of the transaction in one statement, in their order
  // (the payloads as one array parameter), sent with the commit.
  Error notify(const std::vector<std::string>& payloads) override {
    if (payloads.empty()) return nullptr;
    const std::string list = textArray(payloads);
    return send("SELECT pg_notify(?, p) FROM unnest(?::text[]) WITH ORDINALITY AS w(p, n) ORDER BY n",
                {text(kWakeChannel), text(list)});
  }

  // Under a session advisory lock, so that instances starting at once
  // apply each step exactly once.
  Error lockSchema() override { return plain(lockSql("pg_advisory_lock").c_str()); }
  void unlockSchema() override { (void)plain(lockSql("pg_advisory_unlock").c_str()); }
  Result<int64_t> schemaVersion() override {
    if (Error e = plain("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)")) return e;
    SqlRows& r = query("SELECT max(version) FROM schema_version", {});
    const int64_t v = r.next() && !r.isNull(0) ? r.i64(0) : 0;
    Error err = r.err();
    live_.clear();
    if (err) return err;
    return v;
  }
  // Each version a step brings is a row of its own.
  Error setSchemaVersion(int64_t from, int64_t to) override {
    for (int64_t v = from + 1; v <= to; ++v) {
      if (Error e = query("INSERT INTO schema_version(version) VALUES(?)", {num(v)}).run()) return e;
    }
    live_.clear();
    return nullptr;
  }

  bool upkeep(bool /*quiet*/) override { return false; }

 private:
  static std::string lockSql(const char* fn) {
    return std::string("SELECT ") + fn + "(" + std::to_string(kLockSpace) + ", 1)";
  }

  // Whether the connection has gone (the server restarted or the network
  // broke), as opposed to a statement failing on a live one.
  bool lost() const { return PQstatus(conn_) == CONNECTION_BAD; }

  // Whether the server sent something, or closed, while the connection was
  // idle between transactions: it does so only to end the connection (a
  // restart, a terminated backend), as this connection listens for nothing.
  bool endedWhileIdle() const {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Connects again once; the error tells why it could not.
  Error reconnect() {
    prepared_.clear();
    deferred_.clear();
    beginPending_ = false;
    PQreset(conn_);
    if (PQstatus(conn_) == CONNECTION_OK) return nullptr;
    return newError("lost the connection to PostgreSQL at " + where_ + " and could not reconnect: " +
                    pgMessage(conn_, nullptr));
  }

  // Runs sql (one or more statements, no parameters) on its own, after
  // the deferred statements (one statement goes in their pipeline).
  Error plain(const char* sql, bool oneStatement = false) {
    if (!deferred_.empty()) {
      PgRows r = pipeline({}, nullptr, nullptr, oneStatement ? sql : nullptr);
      if (oneStatement || r.err()) return r.err();
    }
    PGresult* res = PQexec(conn_, sql);
    const ExecStatusType st = PQresultStatus(res);
    Error err;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = newError(pgMessage(conn_, res));
    PQclear(res);
    return err;
  }

  // A statement's parameters in PostgreSQL's binary form, pointing at the
  // arguments' texts.
  struct Params {
    Params(const SqlArg* first, const SqlArg* last) {
      const auto n = static_cast<size_t>(last - first);
      values.resize(n);
      lengths.resize(n);
      formats.assign(n, 1);
      numbers.resize(n);
      size_t i = 0;
      for (const SqlArg* a = first; a != last; ++a, ++i) {
        switch (a->kind) {
          case SqlArg::Kind::Int:
            writeBigEndian(numbers[i].data(), static_cast<uint64_t>(a->i));
            values[i] = numbers[i].data();
            lengths[i] = 8;
            break;
          case SqlArg::Kind::Real: {
            uint64_t bits = 0;
            std::memcpy(&bits, &a->d, sizeof bits);
            writeBigEndian(numbers[i].data(), bits);
            values[i] = numbers[i].data();
            lengths[i] = 8;
            break;
          }
          case SqlArg::Kind::Text:
          case SqlArg::Kind::Free:
          case SqlArg::Kind::Blob:
            values[i] = a->s.data();
            lengths[i] = static_cast<int>(a->s.size());
            break;
          case SqlArg::Kind::Null:
            values[i] = nullptr;
            break;
        }
      }
    }
    int count() const { return static_cast<int>(values.size()); }

    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<std::array<char, 8>> numbers;
  };

  // An argument kept for a statement sent later.
  struct KeptArg {
    SqlArg::Kind kind;
    int64_t i;
    double d;
    std::string s;
  };

  // A statement waiting to go with the transaction's next one.
  struct Deferred {
    std::string sql;  // with its ? placeholders, or without parameters when plain
    bool plain = false;
    std::vector<KeptArg> args;

    // The arguments, over the kept ones.
    std::vector<SqlArg> view() const {
      std::vector<SqlArg> out;
      out.reserve(args.size());
      for (const KeptArg& a : args) out.push_back(SqlArg{a.kind, a.i, a.d, a.s});
      return out;
    }
  };

  // The name of sql's prepared statement on this connection, prepared at
  // its first use with its placeholders numbered and typed by the
  // arguments' kinds; null with the error when it could not be.
  const std::string* prepare(std::string_view sql, const SqlArg* first, const SqlArg* last, Error& err) {
    auto it = prepared_.find(std::string(sql));
    if (it != prepared_.end()) return &it->second;
    std::string numbered;
    int count = 0;
    for (char ch : sql) {
      if (ch == '?') {
        numbered += "$" + std::to_string(++count);
      } else {
        numbered.push_back(ch);
      }
    }
    std::vector<Oid> types;
    for (const SqlArg* a = first; a != last; ++a) types.push_back(typeOf(a->kind));
    std::string name = "q" + std::to_string(prepared_.size() + 1);
    PGresult* res = PQprepare(conn_, name.c_str(), numbered.c_str(), static_cast<int>(types.size()), types.data());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) err = newError(pgMessage(conn_, res));
    PQclear(res);
    if (!ok) return nullptr;
    return &prepared_.emplace(std::string(sql), std::move(name)).first->second;
  }

  // Keeps a statement to go with the next one.
  void defer(std::string_view sql, const SqlArg* first, const SqlArg* last) {
    Deferred d{std::string(sql), false, {}};
    d.args.reserve(static_cast<size_t>(last - first));
    for (const SqlArg* a = first; a != last; ++a) d.args.push_back(KeptArg{a->kind, a->i, a->d, std::string(a->s)});
    deferred_.push_back(std::move(d));
  }

  // Sends the deferred statements and then the last one (sql with the
  // arguments, or plainSql without parameters, or none) in one pipeline,
  // one round trip; the last one's result, or the first error (the
  // statements after a failed one are not run).
  PgRows pipeline(std::string_view sql, const SqlArg* first, const SqlArg* last, const char* plainSql) {
    std::vector<Deferred> before;
    before.swap(deferred_);
    beginPending_ = false;
    // Prepared first: a pipeline cannot prepare.
    std::vector<std::vector<SqlArg>> views;
    views.reserve(before.size());
    std::vector<const std::string*> names;
    std::vector<Params> params;
    params.reserve(before.size() + 1);
    Error err;
    for (const Deferred& d : before) {
      const std::vector<SqlArg>& v = views.emplace_back(d.view());
      const std::string* name = nullptr;
      if (!d.plain) {
        name = prepare(d.sql, v.data(), v.data() + v.size(), err);
        if (name == nullptr) return PgRows(err);
      }
      names.push_back(name);
      params.emplace_back(v.data(), v.data() + v.size());
    }
    const std::string* tailName = nullptr;
    if (!sql.empty()) {
      tailName = prepare(sql, first, last, err);
      if (tailName == nullptr) return PgRows(err);
      params.emplace_back(first, last);
    }
    if (PQenterPipelineMode(conn_) == 0) return PgRows(newError(pgMessage(conn_, nullptr)));
    bool sent = true;
    for (size_t i = 0; i < before.size() && sent; ++i) {
      if (names[i] == nullptr) {
        sent = PQsendQueryParams(conn_, before[i].sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 0;
      } else {
        const Params& p = params[i];
        sent = PQsendQueryPrepared(conn_, names[i]->c_str(), p.count(), p.values.data(), p.lengths.data(),
                                   p.formats.data(), 1) != 0;
      }
    }
    const bool tail = tailName != nullptr || plainSql != nullptr;
    if (tailName != nullptr) {
      const Params& p = params.back();
      sent = sent && PQsendQueryPrepared(conn_, tailName->c_str(), p.count(), p.values.data(), p.lengths.data(),
                                         p.formats.data(), 1) != 0;
    } else if (plainSql != nullptr) {
      sent = sent && PQsendQueryParams(conn_, plainSql, 0, nullptr, nullptr, nullptr, nullptr, 1) != 0;
    }
    sent = sent && PQpipelineSync(conn_) != 0;
    if (!sent) err = newError(pgMessage(conn_, nullptr));
    PGresult* mine = nullptr;
    const size_t statements = before.size() + (tail ? 1 : 0);
    for (size_t i = 0; sent && i < statements; ++i) {
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) {
        if (!err) err = newError(pgMessage(conn_, nullptr));
        break;
      }
      const ExecStatusType st = PQresultStatus(res);
      if (!err && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = newError(pgMessage(conn_, res));
      if (tail && i + 1 == statements && !err) {
        mine = res;
      } else {
        PQclear(res);
      }
      // The end of that statement's results.
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    }
    leavePipeline();
    if (err) {
      PQclear(mine);
      return PgRows(err);
    }
    return PgRows(mine);
  }

  // Reads what is left of a pipeline up to its sync and leaves pipeline
  // mode (on a lost connection, as far as it goes).
  void leavePipeline() {
    for (int nulls = 0; nulls < 2 && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;) {
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) {
        if (PQexitPipelineMode(conn_) != 0) return;
        ++nulls;
        continue;
      }
      nulls = 0;
      const bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
      PQclear(res);
      if (sync && PQexitPipelineMode(conn_) != 0) return;
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
  }

  // Runs one statement (prepare), after the deferred ones if any.
  PgRows execute(std::string_view sql, const SqlArg* first, const SqlArg* last) {
    Error prepErr;
    if (!deferred_.empty()) return pipeline(sql, first, last, nullptr);
    const std::string* name = prepare(sql, first, last, prepErr);
    if (name == nullptr) return PgRows(prepErr);
    const Params params(first, last);
    PGresult* res = PQexecPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                                   params.lengths.data(), params.formats.data(), 1);
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      Error err = newError(pgMessage(conn_, res));
      PQclear(res);
      return PgRows(err);
    }
    return PgRows(res);
  }

  static Oid typeOf(SqlArg::Kind k) {
    switch (k) {
      case SqlArg::Kind::Int:
        return kInt8;
      case SqlArg::Kind::Real:
        return kFloat8;
      case SqlArg::Kind::Text:
        return kText;
      case SqlArg::Kind::Free:
      case SqlArg::Kind::Blob:
        return kBytea;
      case SqlArg::Kind::Null:
        return 0;
    }
    return 0;
  }

  PGconn* conn_;
  std::string url_;    // for another connection of a pool
  std::string where_;  // the redacted URL, for messages
  std::unordered_map<std::string, std::string> prepared_;
  std::vector<Deferred> deferred_;  // to go with the next statement
  bool beginPending_ = false;       // the transaction's BEGIN is among them
  std::deque<PgRows> live_;  // the results in use by the current method
};

}  // namespace

bool isPostgresUrl(std::string_view db) { return db.starts_with("postgres://") || db.starts_with("postgresql://"); }

std::string redactUrl(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A password among the query parameters.
  size_t q = out.find('?');
  while (q != std::string::npos) {
    size_t key = q + 1;
    size_t next = out.find('&', key);
    if (out.compare(key, 9, "password=") == 0) {
      out.replace(key + 9, (next == std::string::npos ? out.size() : next) - key - 9, "***");
      next = out.find('&', key);
    }
    q = next;
  }
  return out;
}

Result<std::unique_ptr<SqlConn>> connectPg(const std::string& url) {
  std::string where = redactUrl(url);
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = pgMessage(conn, nullptr);
    PQfinish(conn);
    return newError("cannot open the database " + where + ": " + why);
  }
  // The server's notices (e.g. "already exists, skipping") are not ours
  // to print: libpq would write them to the process's standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<SqlConn>(std::make_unique<PgConn>(conn, url, where));
}

Result<std::unique_ptr<Store>> openPgStore(const std::string& url) {
  auto conn = connectPg(url);
  if (!conn.ok()) return conn.err();
  auto store = openSqlStore(std::move(conn.value()));
  if (!store.ok()) return newError("cannot open the database " + redactUrl(url) + ": " + store.err().message());
  return store;
}

}  // namespace qp::server
