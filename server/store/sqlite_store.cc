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
#include "server/store/wal_vfs.h"

namespace qp::server {
namespace {

// The schema, one step per version; a database at version N runs the
// steps after N, each in its own transaction with the version bump.
const char* const kMigrations[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE tokens(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(user_id, name));
CREATE TABLE codes(
  email TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions(
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX events_by_user ON events(user_id, seq);
CREATE INDEX events_by_time ON events(created_at);
CREATE TABLE questions(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  options BLOB NOT NULL,
  allow_multiple INTEGER NOT NULL,
  timeout_seconds INTEGER NOT NULL,
  tool TEXT NOT NULL,
  topic TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  answer_selected BLOB,
  answer_text TEXT,
  closed_at INTEGER,
  received INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL);
CREATE INDEX questions_by_user ON questions(user_id, seq);
CREATE INDEX questions_pending ON questions(state, expires_at);
CREATE INDEX questions_closed ON questions(closed_at);
CREATE INDEX questions_resume ON questions(user_id, prompt);
CREATE TABLE notifications(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  tool TEXT NOT NULL,
  topic TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL);
CREATE INDEX notifications_by_user ON notifications(user_id, seq);
CREATE INDEX notifications_by_time ON notifications(created_at);
)sql",
    // 2: the resume look-up by user and prompt, newest first, without
    // testing every question of the user.
    R"sql(
DROP INDEX questions_resume;
CREATE INDEX questions_resume ON questions(user_id, prompt, seq);
)sql",
    // 3: the web app's signed-in browsers and their push subscriptions.
    R"sql(
CREATE TABLE browser_sessions(
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL);
CREATE INDEX browser_sessions_by_time ON browser_sessions(expires_at);
CREATE TABLE push_subscriptions(
  endpoint TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  p256dh BLOB NOT NULL,
  auth BLOB NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX push_subscriptions_by_user ON push_subscriptions(user_id);
)sql",
};

// The log's size at which upkeep checkpoints even while calls wait
// (about 16 MiB of 4 KiB pages).
constexpr int kBusyCheckpointPages = 4000;

[[maybe_unused]] constexpr int kPending = 0;  // the SQL says state = 0
constexpr int kAnswered = 1;
constexpr int kExpired = 2;

// One prepared statement, reset after use.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // A statement that could not be prepared: it runs no step and gives err.
  Stmt(sqlite3* db, Error err) : db_(db), s_(nullptr), err_(std::move(err)) {}
  ~Stmt() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    if (s_ != nullptr) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    if (s_ != nullptr) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, const std::string& v) {
    if (s_ != nullptr) sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindNull(int i) {
    if (s_ != nullptr) sqlite3_bind_null(s_, i);
    return *this;
  }
  // Steps once: true with a row, false when done; err() tells failures.
  bool step() {
    if (s_ == nullptr) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = newError(sqlite3_errmsg(db_));
    return false;
  }
  // Runs to the end.
  Error run() {
    while (step()) {
    }
    return err_;
  }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  bool isNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::string text(int c) const {
    const void* p = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  const Error& err() const { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  Error err_;
};

constexpr const char* kQuestionColumns =
    "id, user_id, prompt, options, allow_multiple, timeout_seconds, tool, topic, created_at, expires_at, state, "
    "answer_selected, answer_text, received, seq";

Question readQuestion(const Stmt& s) {
  Question q;
  q.id = s.text(0);
  q.userId = s.i64(1);
  q.q.prompt = s.text(2);
  q.q.options = unpackList(s.text(3));
  q.q.allowMultiple = s.i64(4) != 0;
  q.q.timeoutSeconds = s.i64(5);
  q.q.tool = s.text(6);
  q.q.topic = s.text(7);
  q.createdAt = s.i64(8);
  q.expiresAt = s.i64(9);
  int st = static_cast<int>(s.i64(10));
  q.state = st == kAnswered ? QuestionState::Answered : st == kExpired ? QuestionState::Expired : QuestionState::Pending;
  if (!s.isNull(11)) q.answer = Answer{unpackList(s.text(11)), s.text(12)};
  q.received = s.i64(13) != 0;
  q.seq = s.i64(14);
  return q;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Error exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg != nullptr ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return newError(m);
    }
    return nullptr;
  }

  Error migrate() {
    int64_t version = 0;
    Stmt* s = prepare("PRAGMA user_version");
    if (s->step()) version = s->i64(0);
    Error readErr = s->err();
    live_.clear();
    if (readErr) return readErr;
    const auto latest = static_cast<int64_t>(std::size(kMigrations));
    if (version > latest) return newError("the database was made by a newer quillpost-server");
    for (int64_t v = version; v < latest; ++v) {
      Error err = inTx([&]() -> Error {
        if (Error e = exec(kMigrations[v])) return e;
        std::string bump = "PRAGMA user_version = " + std::to_string(v + 1);
        return exec(bump.c_str());
      });
      if (err) return wrapError("schema step " + std::to_string(v + 1) + ": ", err);
    }
    return nullptr;
  }

  Result<std::string> serverSecret(const std::string& fresh) override { return metaValue("secret", fresh); }

  Result<std::pair<User, bool>> addUser(const std::string& email, Millis now) override {
    std::pair<User, bool> out;
    Error err = inTx([&]() -> Error {
      Stmt* ins = prepare("INSERT OR IGNORE INTO users(email, created_at) VALUES(?, ?)");
      ins->bind(1, email).bind(2, now);
      if (Error e = ins->run()) return e;
      out.second = sqlite3_changes(db_) > 0;
      Stmt* sel = prepare("SELECT id, email, created_at FROM users WHERE email = ?");
      sel->bind(1, email);
      if (sel->step()) out.first = User{sel->i64(0), sel->text(1), sel->i64(2)};
      return sel->err();
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<User>> findUser(const std::string& email) override {
    std::optional<User> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT id, email, created_at FROM users WHERE email = ?");
      sel->bind(1, email);
      if (sel->step()) out = User{sel->i64(0), sel->text(1), sel->i64(2)};
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Result<bool> removeUser(const std::string& email) override {
    bool removed = false;
    Error err = inTx([&]() -> Error {
      Stmt* codes = prepare("DELETE FROM codes WHERE email = ?");
      codes->bind(1, email);
      if (Error e = codes->run()) return e;
      Stmt* del = prepare("DELETE FROM users WHERE email = ? RETURNING id");
      del->bind(1, email);
      while (del->step()) {
        removed = true;
        changeLog().note(Change::ofUserRemoved(del->i64(0)));
      }
      return del->err();
    });
    if (err) return err;
    return removed;
  }

  Result<std::vector<User>> listUsers() override {
    std::vector<User> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT id, email, created_at FROM users ORDER BY email");
      while (sel->step()) out.push_back(User{sel->i64(0), sel->text(1), sel->i64(2)});
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Error putToken(int64_t userId, const std::string& name, const std::string& hash, Millis now) override {
    return inTx([&]() -> Error { return putTokenTx(userId, name, hash, now); });
  }

  Result<std::optional<int64_t>> authenticate(const std::string& hash, Millis now) override {
    std::optional<int64_t> out;
    bool stale = false;
    Error err = inTx(
        [&]() -> Error {
          Stmt* sel = prepare("SELECT user_id, last_used_at FROM tokens WHERE hash = ?");
          sel->bind(1, hash);
          if (!sel->step()) return sel->err();
          out = sel->i64(0);
          stale = now - sel->i64(1) >= 60000;
          return nullptr;
        },
        false);
    if (err) return err;
    // The last use is kept to the minute: a write at most once a minute
    // per token, not on every request.
    if (stale) {
      err = inTx([&]() -> Error {
        Stmt* upd = prepare("UPDATE tokens SET last_used_at = ? WHERE hash = ?");
        upd->bind(1, now).bind(2, hash);
        return upd->run();
      });
      if (err) return err;
    }
    return out;
  }

  Result<std::vector<TokenInfo>> listTokens(int64_t userId) override {
    std::vector<TokenInfo> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT name, created_at, last_used_at FROM tokens WHERE user_id = ? ORDER BY name");
      sel->bind(1, userId);
      while (sel->step()) out.push_back(TokenInfo{sel->text(0), sel->i64(1), sel->i64(2)});
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Result<bool> revokeToken(int64_t userId, const std::string& name) override {
    bool removed = false;
    Error err = inTx([&]() -> Error { return revokeTx(userId, name, &removed); });
    if (err) return err;
    return removed;
  }

  Error putCode(const std::string& email, const std::string& digest, Millis expiresAt) override {
    return inTx([&]() -> Error {
      Stmt* ins = prepare("INSERT OR REPLACE INTO codes(email, digest, expires_at, tries) VALUES(?, ?, ?, 0)");
      ins->bind(1, email).bind(2, digest).bind(3, expiresAt);
      return ins->run();
    });
  }

  Result<CodeCheck> checkCode(const std::string& email, const std::string& digest, Millis now, int maxTries) override {
    CodeCheck out = CodeCheck::Invalid;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT digest, expires_at, tries FROM codes WHERE email = ?");
      sel->bind(1, email);
      if (!sel->step()) return sel->err();
      CodeVerdict v = judgeCode(sel->text(0), digest, sel->i64(1), sel->i64(2), now, maxTries);
      if (v.valid) out = CodeCheck::Valid;
      if (v.drop) {
        Stmt* del = prepare("DELETE FROM codes WHERE email = ?");
        del->bind(1, email);
        return del->run();
      }
      Stmt* upd = prepare("UPDATE codes SET tries = tries + 1 WHERE email = ?");
      upd->bind(1, email);
      return upd->run();
    });
    if (err) return err;
    return out;
  }

  Error putSession(const std::string& hash, int64_t userId, Millis expiresAt) override {
    return inTx([&]() -> Error {
      Stmt* old = prepare("DELETE FROM sessions WHERE expires_at < ?");
      old->bind(1, expiresAt - 24LL * 3600 * 1000);
      if (Error e = old->run()) return e;
      Stmt* ins = prepare("INSERT INTO sessions(hash, user_id, expires_at) VALUES(?, ?, ?)");
      ins->bind(1, hash).bind(2, userId).bind(3, expiresAt);
      return ins->run();
    });
  }

  Result<bool> redeemSession(const std::string& sessionHash, const std::string& name, const std::string& tokenHash,
                             Millis now) override {
    bool ok = false;
    Error err = inTx([&]() -> Error {
      std::optional<int64_t> userId;
      if (Error e = useSession(sessionHash, now, &userId)) return e;
      if (!userId) return nullptr;
      ok = true;
      return putTokenTx(*userId, name, tokenHash, now);
    });
    if (err) return err;
    return ok;
  }

  Result<bool> startBrowserSession(const std::string& sessionHash, const std::string& cookieHash, Millis expiresAt,
                                   Millis now) override {
    bool ok = false;
    Error err = inTx([&]() -> Error {
      Stmt* old = prepare("DELETE FROM browser_sessions WHERE expires_at <= ?");
      old->bind(1, now);
      if (Error e = old->run()) return e;
      std::optional<int64_t> userId;
      if (Error e = useSession(sessionHash, now, &userId)) return e;
      if (!userId) return nullptr;
      ok = true;
      Stmt* ins = prepare("INSERT INTO browser_sessions(hash, user_id, expires_at) VALUES(?, ?, ?)");
      ins->bind(1, cookieHash).bind(2, *userId).bind(3, expiresAt);
      return ins->run();
    });
    if (err) return err;
    return ok;
  }

  Result<std::optional<int64_t>> browserSessionUser(const std::string& cookieHash, Millis now) override {
    std::optional<int64_t> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT user_id FROM browser_sessions WHERE hash = ? AND expires_at > ?");
      sel->bind(1, cookieHash).bind(2, now);
      if (sel->step()) out = sel->i64(0);
      return sel->err();
    });
    if (err) return err;
    return out;
  }

  Error endBrowserSession(const std::string& cookieHash) override {
    return inTx([&]() -> Error {
      Stmt* del = prepare("DELETE FROM browser_sessions WHERE hash = ? RETURNING user_id");
      del->bind(1, cookieHash);
      while (del->step()) {
        changeLog().note(Change::ofCredential(Change::Kind::BrowserSessionEnded, del->i64(0), cookieHash));
      }
      return del->err();
    });
  }

  Result<std::string> vapidKey(const std::string& fresh) override { return metaValue("vapid", fresh); }

  // The server's own value stored under key, stored as fresh first if
  // there is none yet; the first value ever stored wins.
  Result<std::string> metaValue(const char* key, const std::string& fresh) {
    std::string value;
    Error err = inTx([&]() -> Error {
      Stmt* ins = prepare("INSERT OR IGNORE INTO meta(key, value) VALUES(?, ?)");
      ins->bind(1, std::string(key));
      ins->bindBlob(2, fresh);
      if (Error e = ins->run()) return e;
      Stmt* sel = prepare("SELECT value FROM meta WHERE key = ?");
      sel->bind(1, std::string(key));
      if (sel->step()) value = sel->text(0);
      return sel->err();
    });
    if (err) return err;
    return value;
  }

  Result<PutSubscription> putSubscription(int64_t userId, const PushSubscriptionRecord& sub, Millis now,
                                          size_t maxPerUser) override {
    PutSubscription out = PutSubscription::kStored;
    Error err = inTx([&]() -> Error {
      Stmt* owner = prepare("SELECT user_id FROM push_subscriptions WHERE endpoint = ?");
      owner->bind(1, sub.endpoint);
      if (owner->step()) {
        if (owner->i64(0) != userId) {
          out = PutSubscription::kOthers;
          return nullptr;
        }
        Stmt* upd = prepare("UPDATE push_subscriptions SET p256dh = ?, auth = ? WHERE endpoint = ?");
        upd->bindBlob(1, sub.p256dh).bindBlob(2, sub.auth).bind(3, sub.endpoint);
        return upd->run();
      }
      if (Error e = owner->err()) return e;
      Stmt* count = prepare("SELECT COUNT(*) FROM push_subscriptions WHERE user_id = ?");
      count->bind(1, userId);
      if (count->step() && static_cast<size_t>(count->i64(0)) >= maxPerUser) {
        out = PutSubscription::kFull;
        return nullptr;
      }
      if (Error e = count->err()) return e;
      Stmt* ins =
          prepare("INSERT INTO push_subscriptions(endpoint, user_id, p256dh, auth, created_at) VALUES(?, ?, ?, ?, ?)");
      ins->bind(1, sub.endpoint).bind(2, userId).bindBlob(3, sub.p256dh).bindBlob(4, sub.auth).bind(5, now);
      return ins->run();
    });
    if (err) return err;
    return out;
  }

  Result<bool> deleteSubscription(int64_t userId, const std::string& endpoint) override {
    return deleteOne("DELETE FROM push_subscriptions WHERE user_id = ? AND endpoint = ?", userId, endpoint);
  }

  Error dropSubscription(const std::string& endpoint) override {
    return inTx([&]() -> Error {
      Stmt* del = prepare("DELETE FROM push_subscriptions WHERE endpoint = ?");
      del->bind(1, endpoint);
      return del->run();
    });
  }

  Result<std::vector<PushSubscriptionRecord>> subscriptions(int64_t userId) override {
    std::vector<PushSubscriptionRecord> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT endpoint, p256dh, auth FROM push_subscriptions WHERE user_id = ? ORDER BY endpoint");
      sel->bind(1, userId);
      while (sel->step()) out.push_back(PushSubscriptionRecord{sel->text(0), sel->text(1), sel->text(2)});
      return sel->err();
    });
    if (err) return err;
    return out;
  }

  Result<PutQuestion> putQuestion(int64_t userId, const std::string& newId, const NewQuestion& q, Millis expiresAt,
                                  bool resume, Millis now) override {
    PutQuestion out;
    Error err = inTx([&]() -> Error {
      std::string options = packList(q.options);
      if (resume) {
        std::string sql = std::string("SELECT ") + kQuestionColumns +
                          " FROM questions WHERE user_id = ? AND prompt = ? AND options = ? AND allow_multiple = ? "
                          "AND tool = ? AND topic = ? AND ((state = 0 AND expires_at > ?) OR (state = 1 AND "
                          "received = 0)) ORDER BY seq DESC LIMIT 1";
        Stmt* sel = prepare(sql);
        sel->bind(1, userId).bind(2, q.prompt).bindBlob(3, options).bind(4, q.allowMultiple ? 1 : 0);
        sel->bind(5, q.tool).bind(6, q.topic).bind(7, now);
        if (sel->step()) {
          out.question = readQuestion(*sel);
          out.resumed = true;
        }
        if (sel->err()) return sel->err();
      }
      if (out.resumed) {
        if (expiresAt > out.question.expiresAt && out.question.state == QuestionState::Pending) {
          Stmt* upd = prepare("UPDATE questions SET expires_at = ? WHERE id = ?");
          upd->bind(1, expiresAt).bind(2, out.question.id);
          if (Error e = upd->run()) return e;
          out.question.expiresAt = expiresAt;
        }
        return nullptr;
      }
      Question& nq = out.question;
      nq.id = newId;
      nq.userId = userId;
      nq.q = q;
      nq.createdAt = now;
      nq.expiresAt = expiresAt;
      auto seq = addEvent(userId, "question", questionJson(nq, now), now);
      if (!seq.ok()) return seq.err();
      nq.seq = seq.value();
      Stmt* ins = prepare(
        "INSERT INTO questions(id, user_id, prompt, options, allow_multiple, timeout_seconds, tool, topic, "
        "created_at, expires_at, seq) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      ins->bind(1, nq.id).bind(2, userId).bind(3, q.prompt).bindBlob(4, options).bind(5, q.allowMultiple ? 1 : 0);
      ins->bind(6, q.timeoutSeconds).bind(7, q.tool).bind(8, q.topic).bind(9, now).bind(10, expiresAt).bind(11, nq.seq);
      if (Error e = ins->run()) return e;
      changeLog().note(Change::ofQuestion(Change::Kind::QuestionPut, nq));
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<Question>> getQuestion(int64_t userId, const std::string& id) override {
    std::optional<Question> out;
    Error err = inTx([&]() -> Error { return getQuestionTx(userId, id, out); }, false);
    if (err) return err;
    return out;
  }

  Result<std::optional<Question>> answerQuestion(int64_t userId, const std::string& id, const Answer& a,
                                                 Millis now) override {
    std::optional<Question> out;
    Error err = inTx([&]() -> Error {
      // The first answer wins: only a pending, unexpired question takes one.
      Stmt* upd = prepare(
        "UPDATE questions SET state = 1, answer_selected = ?, answer_text = ?, closed_at = ? "
        "WHERE id = ? AND user_id = ? AND state = 0 AND expires_at > ?");
      upd->bindBlob(1, packList(a.selected)).bind(2, a.text).bind(3, now).bind(4, id).bind(5, userId).bind(6, now);
      if (Error e = upd->run()) return e;
      if (sqlite3_changes(db_) == 0) return nullptr;
      if (Error e = getQuestionTx(userId, id, out)) return e;
      if (!out) return nullptr;
      auto seq = addEvent(userId, "answered", questionJson(*out, now), now);
      if (!seq.ok()) return seq.err();
      changeLog().note(Change::ofQuestion(Change::Kind::QuestionAnswered, *out));
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Error markReceived(int64_t userId, const std::string& id) override {
    return inTx([&]() -> Error {
      Stmt* upd = prepare("UPDATE questions SET received = 1 WHERE id = ? AND user_id = ? AND received = 0");
      upd->bind(1, id).bind(2, userId);
      return upd->run();
    });
  }

  Result<std::optional<Question>> withdrawQuestion(int64_t userId, const std::string& id, Millis now) override {
    std::optional<Question> out;
    Error err = inTx([&]() -> Error {
      Stmt* upd = prepare(
        "UPDATE questions SET state = 2, closed_at = ?, expires_at = min(expires_at, ?) "
        "WHERE id = ? AND user_id = ? AND state = 0 AND expires_at > ?");
      upd->bind(1, now).bind(2, now).bind(3, id).bind(4, userId).bind(5, now);
      if (Error e = upd->run()) return e;
      if (sqlite3_changes(db_) == 0) return nullptr;
      if (Error e = getQuestionTx(userId, id, out)) return e;
      if (!out) return nullptr;
      auto seq = addEvent(userId, "expired", questionJson(*out, now), now);
      if (!seq.ok()) return seq.err();
      changeLog().note(Change::ofQuestion(Change::Kind::QuestionWithdrawn, *out));
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<Question>> expireDue(Millis now) override {
    std::vector<Question> out;
    Error err = inTx([&]() -> Error {
      std::string sql =
          std::string("SELECT ") + kQuestionColumns + " FROM questions WHERE state = 0 AND expires_at <= ? ORDER BY seq";
      Stmt* sel = prepare(sql);
      sel->bind(1, now);
      while (sel->step()) out.push_back(readQuestion(*sel));
      if (sel->err()) return sel->err();
      for (Question& q : out) {
        Stmt* upd = prepare("UPDATE questions SET state = 2, closed_at = expires_at WHERE id = ?");
        upd->bind(1, q.id);
        if (Error e = upd->run()) return e;
        q.state = QuestionState::Expired;
        auto seq = addEvent(q.userId, "expired", questionJson(q, now), now);
        if (!seq.ok()) return seq.err();
        changeLog().note(Change::ofQuestion(Change::Kind::QuestionExpired, q));
      }
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<Millis>> nextExpiry() override {
    std::optional<Millis> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT min(expires_at) FROM questions WHERE state = 0");
      if (sel->step() && !sel->isNull(0)) out = sel->i64(0);
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Result<Notification> putNotification(int64_t userId, const std::string& id, const std::string& body,
                                       const std::string& tool, const std::string& topic, Millis now) override {
    Notification n{id, userId, body, tool, topic, now, 0};
    Error err = inTx([&]() -> Error {
      auto seq = addEvent(userId, "notification", notificationJson(n), now);
      if (!seq.ok()) return seq.err();
      n.seq = seq.value();
      Stmt* ins = prepare("INSERT INTO notifications(id, user_id, body, tool, topic, created_at, seq) VALUES(?, ?, ?, ?, ?, ?, ?)");
      ins->bind(1, id).bind(2, userId).bind(3, body).bind(4, tool).bind(5, topic).bind(6, now).bind(7, n.seq);
      if (Error e = ins->run()) return e;
      changeLog().note(Change::ofNotification(n));
      return nullptr;
    });
    if (err) return err;
    return n;
  }

  Result<InboxPage> inbox(int64_t userId, int limit, std::optional<int64_t> beforeSeq) override {
    InboxPage page;
    int64_t before = beforeSeq.value_or(INT64_MAX);
    Error err = inTx([&]() -> Error {
      std::string sql = std::string("SELECT ") + kQuestionColumns +
                        " FROM questions WHERE user_id = ? AND seq < ? ORDER BY seq DESC LIMIT ?";
      Stmt* qs = prepare(sql);
      qs->bind(1, userId).bind(2, before).bind(3, limit);
      while (qs->step()) page.questions.push_back(readQuestion(*qs));
      if (qs->err()) return qs->err();
      Stmt* ns = prepare(
        "SELECT id, user_id, body, tool, topic, created_at, seq FROM notifications WHERE user_id = ? AND seq < ? "
        "ORDER BY seq DESC LIMIT ?");
      ns->bind(1, userId).bind(2, before).bind(3, limit);
      while (ns->step()) {
        page.notifications.push_back(
            Notification{ns->text(0), ns->i64(1), ns->text(2), ns->text(3), ns->text(4), ns->i64(5), ns->i64(6)});
      }
      if (ns->err()) return ns->err();
      Stmt* last = prepare("SELECT max(seq) FROM events WHERE user_id = ?");
      last->bind(1, userId);
      if (last->step() && !last->isNull(0)) page.lastEventSeq = last->i64(0);
      return last->err();
    }, false);
    if (err) return err;
    return page;
  }

  Result<std::optional<int64_t>> itemSeq(int64_t userId, const std::string& id) override {
    std::optional<int64_t> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare(
        "SELECT seq FROM questions WHERE user_id = ? AND id = ? UNION ALL "
        "SELECT seq FROM notifications WHERE user_id = ? AND id = ?");
      sel->bind(1, userId).bind(2, id).bind(3, userId).bind(4, id);
      if (sel->step()) out = sel->i64(0);
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Result<std::vector<Event>> eventsAfter(int64_t userId, int64_t seq, int limit) override {
    std::vector<Event> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare("SELECT seq, kind, data FROM events WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?");
      sel->bind(1, userId).bind(2, seq).bind(3, limit);
      while (sel->step()) out.push_back(Event{sel->i64(0), sel->text(1), sel->text(2)});
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  Result<int64_t> deleteOlderThan(Millis cutoff) override {
    int64_t n = 0;
    Error err = inTx([&]() -> Error {
      const char* const sqls[] = {
          "DELETE FROM questions WHERE state != 0 AND closed_at < ?",
          "DELETE FROM notifications WHERE created_at < ?",
          "DELETE FROM events WHERE created_at < ?",
      };
      for (const char* sql : sqls) {
        Stmt* del = prepare(sql);
        del->bind(1, cutoff);
        if (Error e = del->run()) return e;
        n += sqlite3_changes(db_);
      }
      return nullptr;
    });
    if (err) return err;
    return n;
  }

  Result<std::optional<Millis>> oldestClosed() override {
    std::optional<Millis> out;
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare(
        "SELECT min(t) FROM (SELECT min(closed_at) AS t FROM questions WHERE state != 0 UNION ALL "
        "SELECT min(created_at) FROM notifications UNION ALL SELECT min(created_at) FROM events)");
      if (sel->step() && !sel->isNull(0)) out = sel->i64(0);
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

  bool beginBatch() override {
    if (batch_ || control("BEGIN IMMEDIATE")) return false;
    batch_ = true;
    batchSpoiled_ = false;
    return true;
  }

  Error endBatch(bool commit) override {
    batch_ = false;
    live_.clear();
    bool open = sqlite3_get_autocommit(db_) == 0;
    if (commit && !batchSpoiled_ && open) {
      Error err = control("COMMIT");
      if (!err) {
        changeLog().commit();
        return nullptr;
      }
      if (sqlite3_get_autocommit(db_) == 0) (void)control("ROLLBACK");
      changeLog().undo();
      return wrapError("database: ", err);
    }
    if (open) (void)control("ROLLBACK");
    changeLog().undo();
    if (commit) return newError("database: a call of the group failed, so the group was undone");
    return nullptr;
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
    static_cast<SqliteStore*>(self)->walPages_ = pages;
    return SQLITE_OK;
  }

  Result<std::map<std::string, int64_t>> questionCounts(Millis now) override {
    std::map<std::string, int64_t> out{{"pending", 0}, {"answered", 0}, {"expired", 0}};
    Error err = inTx([&]() -> Error {
      Stmt* sel = prepare(
        "SELECT CASE WHEN state = 0 AND expires_at <= ? THEN 2 ELSE state END AS s, count(*) FROM questions "
        "GROUP BY s");
      sel->bind(1, now);
      while (sel->step()) {
        int64_t s = sel->i64(0);
        out[s == kAnswered ? "answered" : s == kExpired ? "expired" : "pending"] = sel->i64(1);
      }
      return sel->err();
    }, false);
    if (err) return err;
    return out;
  }

 private:
  // Gives the cached prepared statement for sql, ready for binding; one
  // that cannot be prepared carries the error into its steps.
  Stmt* prepare(std::string_view sql) {
    sqlite3_stmt* s = cached(sql);
    if (s == nullptr) {
      live_.emplace_back(db_, newError(sqlite3_errmsg(db_)));
      return &live_.back();
    }
    // A statement used again within one transaction starts afresh.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    live_.emplace_back(db_, s);
    return &live_.back();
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

  // Runs a statement without parameters or rows (BEGIN, COMMIT, SAVEPOINT
  // ...) from the cache, so that none is parsed again per transaction.
  Error control(const char* sql) {
    sqlite3_stmt* s = cached(sql);
    if (s == nullptr) return newError(sqlite3_errmsg(db_));
    int rc = sqlite3_step(s);
    Error err = rc == SQLITE_DONE || rc == SQLITE_ROW ? nullptr : newError(sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return err;
  }

  // Runs body in one transaction: committed when it gives no error,
  // rolled back otherwise. A transaction that may write takes the write
  // lock at once; a read-only one takes none. Inside a group (beginBatch)
  // it runs in the group's transaction instead (inGroup).
  template <class Body>
  Error inTx(const Body& body, bool write = true) {
    if (batch_) return inGroup(body);
    if (Error e = control(write ? "BEGIN IMMEDIATE" : "BEGIN")) return wrapError("database: ", e);
    Error err = body();
    live_.clear();
    if (!err) err = control("COMMIT");
    if (err) {
      (void)control("ROLLBACK");
      changeLog().undo();
      return wrapError("database: ", err);
    }
    changeLog().commit();
    return nullptr;
  }

  // One method of a group, straight in the group's transaction: no
  // savepoint of its own, which would first copy aside every page the
  // method changes (to a temporary file once past 64 KiB). A failing
  // method spoils the group: the methods after it fail at once and
  // endBatch undoes all of it.
  template <class Body>
  Error inGroup(const Body& body) {
    // SQLite itself undoes the whole transaction on some failures (a full
    // disk, an I/O error); then nothing more may run in the group, or it
    // would commit on its own.
    if (sqlite3_get_autocommit(db_) != 0) batchSpoiled_ = true;
    if (batchSpoiled_) return newError("database: the group was undone");
    Error err = body();
    live_.clear();
    if (err) {
      batchSpoiled_ = true;
      return wrapError("database: ", err);
    }
    return nullptr;
  }

  // Uses up a live, unused sign-in session (inside a transaction): sets
  // userId to its user, or leaves it empty when the session is unknown,
  // expired or used.
  Error useSession(const std::string& sessionHash, Millis now, std::optional<int64_t>* userId) {
    Stmt* upd = prepare("UPDATE sessions SET used = 1 WHERE hash = ? AND used = 0 AND expires_at > ? RETURNING user_id");
    upd->bind(1, sessionHash).bind(2, now);
    if (!upd->step()) return upd->err();
    *userId = upd->i64(0);
    while (upd->step()) {
    }
    return upd->err();
  }

  // Deletes the one row of the user's that sql (binding the user, then
  // the key) names; whether there was one.
  Result<bool> deleteOne(const char* sql, int64_t userId, const std::string& key) {
    bool removed = false;
    Error err = inTx([&]() -> Error {
      Stmt* del = prepare(sql);
      del->bind(1, userId).bind(2, key);
      if (Error e = del->run()) return e;
      removed = sqlite3_changes(db_) > 0;
      return nullptr;
    });
    if (err) return err;
    return removed;
  }

  // Deletes the user's token of that name, noting its end; removed tells
  // whether there was one.
  Error revokeTx(int64_t userId, const std::string& name, bool* removed) {
    Stmt* del = prepare("DELETE FROM tokens WHERE user_id = ? AND name = ? RETURNING hash");
    del->bind(1, userId).bind(2, name);
    while (del->step()) {
      *removed = true;
      changeLog().note(Change::ofCredential(Change::Kind::TokenRevoked, userId, del->text(0)));
    }
    return del->err();
  }

  Error putTokenTx(int64_t userId, const std::string& name, const std::string& hash, Millis now) {
    bool replaced = false;
    if (Error e = revokeTx(userId, name, &replaced)) return e;
    Stmt* ins = prepare("INSERT INTO tokens(user_id, name, hash, created_at) VALUES(?, ?, ?, ?)");
    ins->bind(1, userId).bind(2, name).bind(3, hash).bind(4, now);
    return ins->run();
  }

  Error getQuestionTx(int64_t userId, const std::string& id, std::optional<Question>& out) {
    std::string sql = std::string("SELECT ") + kQuestionColumns + " FROM questions WHERE id = ? AND user_id = ?";
    Stmt* sel = prepare(sql);
    sel->bind(1, id).bind(2, userId);
    if (sel->step()) out = readQuestion(*sel);
    return sel->err();
  }

  Result<int64_t> addEvent(int64_t userId, const char* kind, const std::string& data, Millis now) {
    Stmt* ins = prepare("INSERT INTO events(user_id, kind, data, created_at) VALUES(?, ?, ?, ?)");
    ins->bind(1, userId).bind(2, std::string(kind)).bind(3, data).bind(4, now);
    if (Error e = ins->run()) return e;
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  sqlite3* db_;
  // Looked up by the SQL's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> stmts_;
  std::deque<Stmt> live_;  // the statements in use in this transaction
  bool batch_ = false;      // inside beginBatch ... endBatch
  bool batchSpoiled_ = false;  // a method of the group failed, or SQLite undid its transaction
  int walPages_ = 0;        // pages in the write-ahead log since the last checkpoint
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
  auto store = std::make_unique<SqliteStore>(db);
  sqlite3_busy_timeout(db, 5000);
  // WAL with synchronous=NORMAL: a commit is in the log file before the
  // method returns, so it survives the process being killed; only a
  // power loss can take the last commits.
  const char* pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
  if (Error e = store->exec(pragmas)) return fail(e.message());
  if (Error e = store->migrate()) return fail(e.message());
  // Checkpoints only in upkeep(), off the commit path (a short-lived
  // command's log is moved in when it closes the database).
  sqlite3_wal_hook(db, &SqliteStore::walHook, store.get());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace qp::server
