#include "server/store/sql_store.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/store/schema.h"
#include "server/store/wake.h"

namespace qp::server {
namespace {

// A question's state as stored (the SQL says state = 0 for pending).
constexpr int kAnswered = 1;
constexpr int kExpired = 2;

// A browser session's public id: this many hex digits of its cookie's
// hash (64 bits: never a way to the cookie, and unique among a user's).
constexpr size_t kSessionIdLength = 16;

// How many rate-limit calls between sweeps of the rows that no longer
// limit anything.
constexpr int kRateSweepEvery = 1000;
// The sweep's own lock, so that two sweeps never wait on each other's rows
// (no client's key starts with a control character).
constexpr const char* kSweepKey = "\x01sweep";

// The questions' columns as statements read them, and where each is.
struct QuestionColumns {
  const Table& t = table("questions");
  std::string list = columnList(t);
  int id = columnIndex(t, "id");
  int userId = columnIndex(t, "user_id");
  int prompt = columnIndex(t, "prompt");
  int options = columnIndex(t, "options");
  int allowMultiple = columnIndex(t, "allow_multiple");
  int timeoutSeconds = columnIndex(t, "timeout_seconds");
  int tool = columnIndex(t, "tool");
  int topic = columnIndex(t, "topic");
  int createdAt = columnIndex(t, "created_at");
  int expiresAt = columnIndex(t, "expires_at");
  int state = columnIndex(t, "state");
  int answerSelected = columnIndex(t, "answer_selected");
  int answerText = columnIndex(t, "answer_text");
  int received = columnIndex(t, "received");
  int seq = columnIndex(t, "seq");
  int seen = columnIndex(t, "seen");
  int key = columnIndex(t, "qkey");
  int withdrawn = columnIndex(t, "withdrawn");
  int closedAt = columnIndex(t, "closed_at");
  int answeredBy = columnIndex(t, "answered_by");
};

const QuestionColumns& qc() {
  static const QuestionColumns c;
  return c;
}

// A statement that reads whole questions: "SELECT <columns> FROM questions
// <rest>", built once per text.
std::string selectQuestions(const char* rest) { return "SELECT " + qc().list + " FROM questions " + rest; }

Question readQuestion(const SqlRows& r) {
  const QuestionColumns& c = qc();
  Question q;
  q.id = r.str(c.id);
  q.userId = r.i64(c.userId);
  q.q.prompt = r.str(c.prompt);
  q.q.options = unpackList(r.str(c.options));
  q.q.allowMultiple = r.i64(c.allowMultiple) != 0;
  q.q.timeoutSeconds = r.i64(c.timeoutSeconds);
  q.q.tool = r.str(c.tool);
  q.q.topic = r.str(c.topic);
  q.createdAt = r.i64(c.createdAt);
  q.expiresAt = r.i64(c.expiresAt);
  const int64_t st = r.i64(c.state);
  q.state = st == kAnswered ? QuestionState::Answered : st == kExpired ? QuestionState::Expired : QuestionState::Pending;
  if (!r.isNull(c.answerSelected)) q.answer = Answer{unpackList(r.str(c.answerSelected)), r.str(c.answerText)};
  q.received = r.i64(c.received) != 0;
  q.seq = r.i64(c.seq);
  q.seen = r.i64(c.seen) != 0;
  if (!r.isNull(c.key)) {
    q.q.key = r.str(c.key);
    q.q.resume = false;
  }
  q.withdrawn = r.i64(c.withdrawn) != 0;
  if (q.state == QuestionState::Answered && !r.isNull(c.closedAt)) q.answeredAt = r.i64(c.closedAt);
  if (!r.isNull(c.answeredBy)) q.answeredBy = r.str(c.answeredBy);
  return q;
}

// A token's stored scope; anything unknown reads as the narrower one.
Scope storedScope(std::string_view name) { return parseScope(name).value_or(Scope::Agent); }

// A notification as "SELECT id, user_id, body, tool, topic, created_at,
// seq, seen" reads it.
Notification readNotification(const SqlRows& r) {
  return Notification{r.str(0), r.i64(1), r.str(2), r.str(3), r.str(4), r.i64(5), r.i64(6), r.i64(7) != 0};
}

// Whether a push subscription (push_subscriptions as itself) is live:
// made before subscriptions were tied to credentials, or its credential
// is a browser session not expired at the one parameter (now) or a token
// not revoked.
constexpr const char* kLiveSubscription =
    "(credential = '' OR EXISTS (SELECT 1 FROM browser_sessions b WHERE b.hash = push_subscriptions.credential "
    "AND b.expires_at > ?) OR EXISTS (SELECT 1 FROM tokens t WHERE t.hash = push_subscriptions.credential))";

// How many of a user's items no screen has shown: two parameters, the
// user's id twice.
constexpr const char* kUnseen =
    "SELECT (SELECT count(*) FROM questions WHERE user_id = ? AND seen = 0) + "
    "(SELECT count(*) FROM notifications WHERE user_id = ? AND seen = 0 AND dismissed = 0)";

// The statements that put a mark on items: one named item (?: user, id)
// and every item up to an event id (?: user, seq), per table; nullptr
// where the mark does not apply.
struct MarkSql {
  const char* questionById;
  const char* questionsUpTo;
  const char* notificationById;
  const char* notificationsUpTo;
};

const MarkSql& markSql(ItemMark mark) {
  static const MarkSql seen{
      "UPDATE questions SET seen = 1 WHERE user_id = ? AND id = ? AND seen = 0 RETURNING id",
      "UPDATE questions SET seen = 1 WHERE user_id = ? AND seq <= ? AND seen = 0 RETURNING id",
      "UPDATE notifications SET seen = 1 WHERE user_id = ? AND id = ? AND seen = 0 AND dismissed = 0 RETURNING id",
      "UPDATE notifications SET seen = 1 WHERE user_id = ? AND seq <= ? AND seen = 0 AND dismissed = 0 RETURNING id",
  };
  static const MarkSql dismissed{
      nullptr,
      nullptr,
      "UPDATE notifications SET dismissed = 1, seen = 1 WHERE user_id = ? AND id = ? AND dismissed = 0 RETURNING id",
      "UPDATE notifications SET dismissed = 1, seen = 1 WHERE user_id = ? AND seq <= ? AND dismissed = 0 RETURNING id",
  };
  return mark == ItemMark::Seen ? seen : dismissed;
}

class SqlStore final : public Store {
 public:
  explicit SqlStore(std::unique_ptr<SqlConn> conn) : conn_(std::move(conn)), words_(conn_->words()) {}

  // Runs the schema steps this database lacks, each in its own
  // transaction with its version, under the schema's lock.
  Error migrate() {
    if (Error e = conn_->lockSchema()) return e;
    Error err = migrateLocked();
    conn_->unlockSchema();
    return err;
  }

  Result<std::string> serverSecret(const std::string& fresh) override { return metaValue("secret", fresh); }
  Result<std::string> vapidKey(const std::string& fresh) override { return metaValue("vapid", fresh); }

  Result<std::pair<User, bool>> addUser(const std::string& email, Millis now) override {
    std::pair<User, bool> out;
    Error err = inTx([&]() -> Error {
      SqlRows& ins = q("INSERT INTO users(email, created_at) VALUES(?, ?) ON CONFLICT(email) DO NOTHING",
                       {text(email), num(now)});
      if (Error e = ins.run()) return e;
      out.second = ins.changed() > 0;
      auto user = findUserTx(email);
      if (!user.ok()) return user.err();
      if (user.value()) out.first = *user.value();
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<User>> findUser(const std::string& email) override {
    std::optional<User> out;
    Error err = inTx(
        [&]() -> Error {
          auto user = findUserTx(email);
          if (!user.ok()) return user.err();
          out = user.value();
          return nullptr;
        },
        false);
    if (err) return err;
    return out;
  }

  Result<bool> removeUser(const std::string& email) override {
    bool removed = false;
    Error err = inTx([&]() -> Error {
      if (Error e = q("DELETE FROM codes WHERE email = ?", {text(email)}).run()) return e;
      SqlRows& del = q("DELETE FROM users WHERE email = ? RETURNING id", {text(email)});
      while (del.next()) {
        removed = true;
        changeLog().note(Change::ofUserRemoved(del.i64(0)));
      }
      return del.err();
    });
    if (err) return err;
    return removed;
  }

  Result<std::vector<User>> listUsers() override {
    std::vector<User> out;
    const std::string sql = std::string("SELECT id, email, created_at FROM users ORDER BY email") + words_.binaryOrder;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q(sql, {});
          while (sel.next()) out.push_back(User{sel.i64(0), sel.str(1), sel.i64(2)});
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Error putToken(int64_t userId, const std::string& name, const std::string& hash, Scope scope,
                 Millis now) override {
    return inTx([&]() -> Error { return putTokenTx(userId, name, hash, scope, now); });
  }

  Result<std::optional<Bearer>> authenticate(const std::string& hash, Millis now) override {
    std::optional<Bearer> out;
    bool stale = false;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q("SELECT user_id, last_used_at, scope, name FROM tokens WHERE hash = ?", {text(hash)});
          if (!sel.next()) return sel.err();
          out = Bearer{sel.i64(0), storedScope(sel.str(2)), sel.str(3)};
          stale = now - sel.i64(1) >= 60000;
          return nullptr;
        },
        false);
    if (err) return err;
    // The last use is kept to the minute: a write at most once a minute
    // per token, not on every request. A row another writer holds (its own
    // note of a use, a revocation) is left as it is: waiting for it would
    // be a wait outside the lock order.
    if (stale) {
      const std::string touch =
          std::string("UPDATE tokens SET last_used_at = ? WHERE hash IN (SELECT hash FROM tokens WHERE hash = ?") +
          words_.forUpdate + words_.skipLocked + ")";
      err = inTx([&]() -> Error { return q(touch, {num(now), text(hash)}).run(); });
      if (err) return err;
    }
    return out;
  }

  Result<std::vector<TokenInfo>> listTokens(int64_t userId) override {
    std::vector<TokenInfo> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel =
              q("SELECT name, created_at, last_used_at, scope FROM tokens WHERE user_id = ? ORDER BY name",
                {num(userId)});
          while (sel.next()) out.push_back(TokenInfo{sel.str(0), sel.i64(1), sel.i64(2), storedScope(sel.str(3))});
          return sel.err();
        },
        false);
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
      return q("INSERT INTO codes(email, digest, expires_at, tries) VALUES(?, ?, ?, 0) ON CONFLICT(email) DO UPDATE "
               "SET digest = excluded.digest, expires_at = excluded.expires_at, tries = 0",
               {text(email), text(digest), num(expiresAt)})
          .run();
    });
  }

  Result<CodeCheck> checkCode(const std::string& email, const std::string& digest, Millis now, int maxTries) override {
    CodeCheck out = CodeCheck::Invalid;
    // The row stays locked to the end where instances share the database,
    // so their tries count one after the other.
    const std::string sql = std::string("SELECT digest, expires_at, tries FROM codes WHERE email = ?") +
                            words_.forUpdate;
    Error err = inTx([&]() -> Error {
      SqlRows& sel = q(sql, {text(email)});
      if (!sel.next()) return sel.err();
      CodeVerdict v = judgeCode(sel.str(0), digest, sel.i64(1), sel.i64(2), now, maxTries);
      if (v.valid) out = CodeCheck::Valid;
      if (v.drop) return q("DELETE FROM codes WHERE email = ?", {text(email)}).run();
      return q("UPDATE codes SET tries = tries + 1 WHERE email = ?", {text(email)}).run();
    });
    if (err) return err;
    return out;
  }

  Error putSession(const std::string& hash, int64_t userId, Millis expiresAt) override {
    return inTx([&]() -> Error {
      if (Error e = q("DELETE FROM sessions WHERE expires_at < ?", {num(expiresAt - 24LL * 3600 * 1000)}).run()) {
        return e;
      }
      return q("INSERT INTO sessions(hash, user_id, expires_at) VALUES(?, ?, ?)",
               {text(hash), num(userId), num(expiresAt)})
          .run();
    });
  }

  Result<bool> redeemSession(const std::string& sessionHash, const std::string& name, const std::string& tokenHash,
                             Scope scope, Millis now) override {
    bool ok = false;
    Error err = inTx([&]() -> Error {
      auto userId = useSession(sessionHash, now);
      if (!userId.ok()) return userId.err();
      if (!userId.value()) return nullptr;
      ok = true;
      return putTokenTx(*userId.value(), name, tokenHash, scope, now);
    });
    if (err) return err;
    return ok;
  }

  Result<bool> startBrowserSession(const std::string& sessionHash, const std::string& cookieHash,
                                   const std::string& device, Millis expiresAt, Millis now) override {
    bool ok = false;
    Error err = inTx([&]() -> Error {
      if (Error e = q("DELETE FROM browser_sessions WHERE expires_at <= ?", {num(now)}).run()) return e;
      auto userId = useSession(sessionHash, now);
      if (!userId.ok()) return userId.err();
      if (!userId.value()) return nullptr;
      ok = true;
      return q("INSERT INTO browser_sessions(hash, user_id, expires_at, device, created_at) VALUES(?, ?, ?, ?, ?)",
               {text(cookieHash), num(*userId.value()), num(expiresAt), freeText(device), num(now)})
          .run();
    });
    if (err) return err;
    return ok;
  }

  Result<std::optional<Bearer>> browserSessionUser(const std::string& cookieHash, Millis now) override {
    std::optional<Bearer> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel =
              q("SELECT user_id, device, expires_at FROM browser_sessions WHERE hash = ? AND expires_at > ?",
                {text(cookieHash), num(now)});
          if (sel.next()) out = Bearer{sel.i64(0), Scope::Full, sel.str(1), sel.i64(2)};
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<std::vector<BrowserSessionInfo>> listBrowserSessions(int64_t userId, Millis now) override {
    std::vector<BrowserSessionInfo> out;
    Error err = inTx(
        [&]() -> Error {
          static const std::string sql = "SELECT substr(hash, 1, " + std::to_string(kSessionIdLength) +
                                         "), device, created_at, expires_at FROM browser_sessions "
                                         "WHERE user_id = ? AND expires_at > ? ORDER BY created_at DESC, hash";
          SqlRows& sel = q(sql, {num(userId), num(now)});
          while (sel.next()) out.push_back(BrowserSessionInfo{sel.str(0), sel.str(1), sel.i64(2), sel.i64(3)});
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<bool> endBrowserSessionById(int64_t userId, const std::string& id) override {
    if (id.size() != kSessionIdLength) return false;
    bool removed = false;
    Error err = inTx([&]() -> Error {
      static const std::string sql = "DELETE FROM browser_sessions WHERE user_id = ? AND substr(hash, 1, " +
                                     std::to_string(kSessionIdLength) + ") = ? RETURNING hash";
      SqlRows& del = q(sql, {num(userId), text(id)});
      while (del.next()) {
        removed = true;
        changeLog().note(Change::ofCredential(Change::Kind::BrowserSessionEnded, userId, del.str(0)));
      }
      return del.err();
    });
    if (err) return err;
    return removed;
  }

  Error endBrowserSession(const std::string& cookieHash) override {
    return inTx([&]() -> Error {
      SqlRows& del = q("DELETE FROM browser_sessions WHERE hash = ? RETURNING user_id", {text(cookieHash)});
      while (del.next()) {
        changeLog().note(Change::ofCredential(Change::Kind::BrowserSessionEnded, del.i64(0), cookieHash));
      }
      return del.err();
    });
  }

  Result<PutSubscription> putSubscription(int64_t userId, const PushSubscriptionRecord& sub, Millis now,
                                          size_t maxPerUser) override {
    PutSubscription out = PutSubscription::kStored;
    // The user's lock first (where instances share the database), so that
    // two of their puts count one after the other.
    // The dead at this endpoint (whoever's: a shared browser's previous
    // user logged out) and the user's own dead go first.
    static const std::string dropDead = std::string("DELETE FROM push_subscriptions WHERE (endpoint = ? OR user_id = ?) "
                                                    "AND NOT ") + kLiveSubscription;
    Error err = inTx([&]() -> Error {
      if (Error e = lockUser(userId)) return e;
      if (Error e = q(dropDead, {freeText(sub.endpoint), num(userId), num(now)}).run()) return e;
      SqlRows& owner = q("SELECT user_id FROM push_subscriptions WHERE endpoint = ?", {freeText(sub.endpoint)});
      if (owner.next()) {
        if (owner.i64(0) != userId) {
          out = PutSubscription::kOthers;
          return nullptr;
        }
        return q("UPDATE push_subscriptions SET p256dh = ?, auth = ?, credential = ? WHERE endpoint = ?",
                 {blob(sub.p256dh), blob(sub.auth), text(sub.credential), freeText(sub.endpoint)})
            .run();
      }
      if (owner.err()) return owner.err();
      SqlRows& count = q("SELECT count(*) FROM push_subscriptions WHERE user_id = ?", {num(userId)});
      if (count.next() && static_cast<size_t>(count.i64(0)) >= maxPerUser) {
        out = PutSubscription::kFull;
        return nullptr;
      }
      if (count.err()) return count.err();
      // ON CONFLICT: another user's put of the same endpoint committed
      // meanwhile; theirs stays.
      SqlRows& ins = q("INSERT INTO push_subscriptions(endpoint, user_id, p256dh, auth, created_at, credential) "
                       "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(endpoint) DO NOTHING",
                       {freeText(sub.endpoint), num(userId), blob(sub.p256dh), blob(sub.auth), num(now),
                        text(sub.credential)});
      if (Error e = ins.run()) return e;
      if (ins.changed() == 0) out = PutSubscription::kOthers;
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<bool> deleteSubscription(int64_t userId, const std::string& endpoint) override {
    bool removed = false;
    Error err = inTx([&]() -> Error {
      SqlRows& del =
          q("DELETE FROM push_subscriptions WHERE user_id = ? AND endpoint = ?", {num(userId), freeText(endpoint)});
      if (Error e = del.run()) return e;
      removed = del.changed() > 0;
      return nullptr;
    });
    if (err) return err;
    return removed;
  }

  Error dropSubscription(const std::string& endpoint) override {
    return inTx([&]() -> Error {
      return q("DELETE FROM push_subscriptions WHERE endpoint = ?", {freeText(endpoint)}).run();
    });
  }

  Result<std::vector<PushSubscriptionRecord>> subscriptions(int64_t userId, Millis now) override {
    std::vector<PushSubscriptionRecord> out;
    static const std::string sql =
        std::string("SELECT endpoint, p256dh, auth, credential FROM push_subscriptions WHERE user_id = ? AND ") +
        kLiveSubscription + " ORDER BY endpoint";
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q(sql, {num(userId), num(now)});
          while (sel.next()) out.push_back(PushSubscriptionRecord{sel.str(0), sel.str(1), sel.str(2), sel.str(3)});
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<PutQuestion> putQuestion(int64_t userId, const std::string& newId, const NewQuestion& nq, Millis expiresAt,
                                  bool resume, Millis now) override {
    static const std::string resumeSql = selectQuestions(
        "WHERE user_id = ? AND prompt = ? AND options = ? AND allow_multiple = ? AND tool = ? AND topic = ? AND "
        "qkey IS NULL AND ((state = 0 AND expires_at > ?) OR (state = 1 AND received = 0)) ORDER BY seq DESC LIMIT 1");
    static const std::string keySql = selectQuestions(
        "WHERE user_id = ? AND qkey = ? AND ((state = 0 AND expires_at > ?) OR (state = 1 AND received = 0)) "
        "ORDER BY seq DESC LIMIT 1");
    PutQuestion out;
    Error err = inTx([&]() -> Error {
      // Taken first: two equal questions from two instances at once find
      // one another instead of making two.
      if (Error e = lockUser(userId)) return e;
      const std::string options = packList(nq.options);
      if (!nq.key.empty()) {
        SqlRows& sel = q(keySql, {num(userId), freeText(nq.key), num(now)});
        if (sel.next()) {
          out.question = readQuestion(sel);
          out.resumed = true;
        }
        if (sel.err()) return sel.err();
      } else if (resume) {
        SqlRows& sel = q(resumeSql, {num(userId), freeText(nq.prompt), blob(options), num(nq.allowMultiple ? 1 : 0),
                                     freeText(nq.tool), freeText(nq.topic), num(now)});
        if (sel.next()) {
          out.question = readQuestion(sel);
          out.resumed = true;
        }
        if (sel.err()) return sel.err();
      }
      if (out.resumed) {
        if (expiresAt > out.question.expiresAt && out.question.state == QuestionState::Pending) {
          SqlRows& upd = q("UPDATE questions SET expires_at = ? WHERE id = ?", {num(expiresAt), text(out.question.id)});
          if (Error e = upd.run()) return e;
          out.question.expiresAt = expiresAt;
        }
        return nullptr;
      }
      Question& made = out.question;
      made.id = newId;
      made.userId = userId;
      made.q = nq;
      made.createdAt = now;
      made.expiresAt = expiresAt;
      auto seq = addEvent(userId, "question", questionJson(made, now), now);
      if (!seq.ok()) return seq.err();
      made.seq = seq.value();
      SqlRows& ins = q(
          "INSERT INTO questions(id, user_id, prompt, options, allow_multiple, timeout_seconds, tool, topic, "
          "created_at, expires_at, seq, qkey) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {text(made.id), num(userId), freeText(nq.prompt), blob(options), num(nq.allowMultiple ? 1 : 0),
           num(nq.timeoutSeconds), freeText(nq.tool), freeText(nq.topic), num(now), num(expiresAt), num(made.seq),
           nq.key.empty() ? sqlNull() : freeText(nq.key)});
      if (Error e = ins.run()) return e;
      changeLog().note(Change::ofQuestion(Change::Kind::QuestionPut, made));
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
                                                 const std::string& by, Millis now) override {
    // The first answer wins: only a pending, unexpired question takes one;
    // a second answer racing on another instance waits for the first one's
    // row lock and then finds the question answered.
    static const std::string sql =
        "UPDATE questions SET state = 1, answer_selected = ?, answer_text = ?, closed_at = ?, answered_by = ? "
        "WHERE id = ? AND user_id = ? AND state = 0 AND expires_at > ? RETURNING " +
        qc().list;
    return closeQuestion(userId, Change::Kind::QuestionAnswered, "answered", [&]() -> SqlRows& {
      return q(sql, {blob(packList(a.selected)), freeText(a.text), num(now), freeText(by), text(id), num(userId),
                     num(now)});
    }, now);
  }

  Error markReceived(int64_t userId, const std::string& id) override {
    return inTx([&]() -> Error {
      return q("UPDATE questions SET received = 1 WHERE id = ? AND user_id = ? AND received = 0",
               {text(id), num(userId)})
          .run();
    });
  }

  Result<std::optional<Question>> withdrawQuestion(int64_t userId, const std::string& id, Millis now) override {
    static const std::string sql =
        "UPDATE questions SET state = 2, withdrawn = 1, closed_at = ?, expires_at = CASE WHEN expires_at < ? THEN expires_at ELSE ? "
        "END WHERE id = ? AND user_id = ? AND state = 0 AND expires_at > ? RETURNING " +
        qc().list;
    return closeQuestion(userId, Change::Kind::QuestionWithdrawn, "expired", [&]() -> SqlRows& {
      return q(sql, {num(now), num(now), num(now), text(id), num(userId), num(now)});
    }, now);
  }

  Result<std::vector<Question>> expireDue(Millis now) override {
    static const std::string due = selectQuestions("WHERE state = 0 AND expires_at <= ? ORDER BY seq");
    static const std::string close =
        "UPDATE questions SET state = 2, closed_at = expires_at WHERE id = ? AND state = 0 RETURNING " + qc().list;
    std::vector<Question> out;
    Error err = inTx([&]() -> Error {
      std::vector<Question> found;
      SqlRows& sel = q(due, {num(now)});
      while (sel.next()) found.push_back(readQuestion(sel));
      if (sel.err()) return sel.err();
      // The users' locks first, in ascending order, so that instances
      // expiring at once, and answers, never wait on one another in a
      // circle; then each question, which another instance may have
      // expired meanwhile.
      std::vector<int64_t> users;
      users.reserve(found.size());
      for (const Question& f : found) users.push_back(f.userId);
      std::sort(users.begin(), users.end());
      users.erase(std::unique(users.begin(), users.end()), users.end());
      for (int64_t u : users) {
        if (Error e = lockUser(u)) return e;
      }
      for (const Question& f : found) {
        SqlRows& upd = q(close, {text(f.id)});
        if (!upd.next()) {
          if (upd.err()) return upd.err();
          continue;
        }
        Question closed = readQuestion(upd);
        if (Error e = upd.run()) return e;
        auto seq = addEvent(closed.userId, "expired", questionJson(closed, now), now);
        if (!seq.ok()) return seq.err();
        changeLog().note(Change::ofQuestion(Change::Kind::QuestionExpired, closed));
        out.push_back(std::move(closed));
      }
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<Millis>> nextExpiry() override {
    std::optional<Millis> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q("SELECT min(expires_at) FROM questions WHERE state = 0", {});
          if (sel.next() && !sel.isNull(0)) out = sel.i64(0);
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<Notification> putNotification(int64_t userId, const std::string& id, const std::string& body,
                                       const std::string& tool, const std::string& topic, Millis now) override {
    Notification n{id, userId, body, tool, topic, now, 0};
    Error err = inTx([&]() -> Error {
      if (Error e = lockUser(userId)) return e;
      auto seq = addEvent(userId, "notification", notificationJson(n), now);
      if (!seq.ok()) return seq.err();
      n.seq = seq.value();
      // Its failure may show only at the next statement or the commit,
      // which it fails the same.
      if (Error e = conn_->send("INSERT INTO notifications(id, user_id, body, tool, topic, created_at, seq) "
                                "VALUES(?, ?, ?, ?, ?, ?, ?)",
                                {text(id), num(userId), freeText(body), freeText(tool), freeText(topic), num(now),
                                 num(n.seq)})) {
        return e;
      }
      changeLog().note(Change::ofNotification(n));
      return nullptr;
    });
    if (err) return err;
    return n;
  }

  Result<InboxPage> inbox(int64_t userId, int limit, std::optional<int64_t> beforeSeq) override {
    static const std::string questions = selectQuestions("WHERE user_id = ? AND seq < ? ORDER BY seq DESC LIMIT ?");
    InboxPage page;
    const int64_t before = beforeSeq.value_or(INT64_MAX);
    Error err = inTx(
        [&]() -> Error {
          SqlRows& qs = q(questions, {num(userId), num(before), num(limit)});
          while (qs.next()) page.questions.push_back(readQuestion(qs));
          if (qs.err()) return qs.err();
          SqlRows& ns = q("SELECT id, user_id, body, tool, topic, created_at, seq, seen FROM notifications "
                          "WHERE user_id = ? AND seq < ? AND dismissed = 0 ORDER BY seq DESC LIMIT ?",
                          {num(userId), num(before), num(limit)});
          while (ns.next()) page.notifications.push_back(readNotification(ns));
          if (ns.err()) return ns.err();
          SqlRows& last = q("SELECT max(seq) FROM events WHERE user_id = ?", {num(userId)});
          if (last.next() && !last.isNull(0)) page.lastEventSeq = last.i64(0);
          if (last.err()) return last.err();
          auto unseen = unseenTx(userId);
          if (!unseen.ok()) return unseen.err();
          page.unseen = unseen.value();
          return nullptr;
        },
        false);
    if (err) return err;
    return page;
  }

  Result<Marked> markItems(int64_t userId, ItemMark mark, const ItemSelection& which, Millis now) override {
    Marked out;
    const MarkSql& sql = markSql(mark);
    Error err = inTx([&]() -> Error {
      out.ids.clear();
      if (Error e = lockUser(userId)) return e;
      // Each statement, for each item named or once up to the event id.
      auto apply = [&](const char* byId, const char* upTo) -> Error {
        if (byId == nullptr) return nullptr;
        auto take = [&](SqlRows& upd) -> Error {
          while (upd.next()) out.ids.push_back(upd.str(0));
          return upd.err();
        };
        if (which.upTo) return take(q(upTo, {num(userId), num(*which.upTo)}));
        for (const std::string& id : which.ids) {
          if (Error e = take(q(byId, {num(userId), text(id)}))) return e;
        }
        return nullptr;
      };
      if (Error e = apply(sql.questionById, sql.questionsUpTo)) return e;
      if (Error e = apply(sql.notificationById, sql.notificationsUpTo)) return e;
      std::sort(out.ids.begin(), out.ids.end());
      auto unseen = unseenTx(userId);
      if (!unseen.ok()) return unseen.err();
      out.unseen = unseen.value();
      if (out.ids.empty()) return nullptr;
      JsonWriter data;
      data.beginObject().key("ids").stringList(out.ids).key("unseen").integer(out.unseen).endObject();
      auto seq = addEvent(userId, mark == ItemMark::Seen ? "seen" : "dismissed", data.str(), now);
      if (!seq.ok()) return seq.err();
      changeLog().note(Change::ofItemsMarked(userId));
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  Result<std::optional<int64_t>> itemSeq(int64_t userId, const std::string& id) override {
    std::optional<int64_t> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q("SELECT seq FROM questions WHERE user_id = ? AND id = ? UNION ALL "
                           "SELECT seq FROM notifications WHERE user_id = ? AND id = ?",
                           {num(userId), text(id), num(userId), text(id)});
          if (sel.next()) out = sel.i64(0);
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<std::vector<Event>> eventsAfter(int64_t userId, int64_t seq, int limit) override {
    std::vector<Event> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q("SELECT seq, kind, data FROM events WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                           {num(userId), num(seq), num(limit)});
          while (sel.next()) out.push_back(Event{sel.i64(0), sel.str(1), sel.str(2)});
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<int64_t> deleteOlderThan(Millis cutoff) override {
    int64_t n = 0;
    Error err = inTx([&]() -> Error {
      for (const char* sql : {"DELETE FROM questions WHERE state != 0 AND closed_at < ?",
                              "DELETE FROM notifications WHERE created_at < ?", "DELETE FROM events WHERE created_at < ?",
                              // Sign-in codes and sessions that expired before it.
                              "DELETE FROM codes WHERE expires_at < ?", "DELETE FROM sessions WHERE expires_at < ?",
                              "DELETE FROM browser_sessions WHERE expires_at < ?"}) {
        SqlRows& del = q(sql, {num(cutoff)});
        if (Error e = del.run()) return e;
        n += del.changed();
      }
      return nullptr;
    });
    if (err) return err;
    return n;
  }

  Result<std::optional<Millis>> oldestClosed() override {
    std::optional<Millis> out;
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel =
              q("SELECT min(t) FROM (SELECT min(closed_at) AS t FROM questions WHERE state != 0 UNION ALL "
                "SELECT min(created_at) FROM notifications UNION ALL SELECT min(created_at) FROM events UNION ALL "
                "SELECT min(expires_at) FROM codes UNION ALL SELECT min(expires_at) FROM sessions UNION ALL "
                "SELECT min(expires_at) FROM browser_sessions) AS m",
                {});
          if (sel.next() && !sel.isNull(0)) out = sel.i64(0);
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  Result<std::map<std::string, int64_t>> questionCounts(Millis now) override {
    std::map<std::string, int64_t> out{{"pending", 0}, {"answered", 0}, {"expired", 0}};
    Error err = inTx(
        [&]() -> Error {
          SqlRows& sel = q("SELECT CASE WHEN state = 0 AND expires_at <= ? THEN 2 ELSE state END AS s, count(*) "
                           "FROM questions GROUP BY s",
                           {num(now)});
          while (sel.next()) {
            const int64_t s = sel.i64(0);
            out[s == kAnswered ? "answered" : s == kExpired ? "expired" : "pending"] = sel.i64(1);
          }
          return sel.err();
        },
        false);
    if (err) return err;
    return out;
  }

  bool beginBatch() override {
    if (batch_ || conn_->begin(true)) return false;
    batch_ = true;
    batchSpoiled_ = false;
    missed_.clear();
    return true;
  }

  Error lockUsersFirst(const std::vector<int64_t>& users) override {
    if (!batch_ || !locked_.empty()) return newError("database: users' locks are taken first only in a new group");
    std::vector<int64_t> ids = users;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (Error e = conn_->lockUsers(ids)) {
      batchSpoiled_ = true;
      return wrapError("database: ", e);
    }
    locked_ = std::move(ids);
    return nullptr;
  }

  std::vector<int64_t> missedLocks() const override { return missed_; }

  Result<std::unique_ptr<Store>> openAnother() override {
    auto conn = conn_->openAnother();
    if (!conn.ok()) return conn.err();
    if (!conn.value()) return std::unique_ptr<Store>();
    return std::unique_ptr<Store>(std::make_unique<SqlStore>(std::move(conn.value())));
  }

  Error endBatch(bool commit) override {
    batch_ = false;
    conn_->release();
    const bool open = conn_->inTransaction();
    if (commit && !batchSpoiled_ && open) {
      Error err = finish();
      if (!err) {
        ended(true);
        return nullptr;
      }
      if (conn_->inTransaction()) conn_->rollback();
      ended(false);
      return wrapError("database: ", err);
    }
    if (open) conn_->rollback();
    ended(false);
    if (commit) return newError("database: a call of the group failed, so the group was undone");
    return nullptr;
  }

  // The rate limits' sweep, then the dialect's own upkeep.
  bool upkeep(bool quiet) override {
    if (rateCalls_ >= kRateSweepEvery) {
      rateCalls_ = 0;
      // A failed sweep is tried again after as many calls; nothing waits
      // on it.
      (void)sweepRates();
    }
    return conn_->upkeep(quiet);
  }

  // The buckets and windows are rows under their key's lock (lockKeys),
  // held to the end of the transaction, so requests on several instances
  // and connections count one after the other. Times are the wall clock's
  // (the instances' clocks are taken to agree). The buckets' arithmetic is
  // TokenBuckets', and they are kept only where instances share the
  // database: one instance alone counts posts in its memory. The windows
  // (sign-in) are kept by every store.
  bool keepsRateLimits() const override { return conn_->shared(); }

  Result<RateDecision> takeToken(const std::string& key, double burst, double rate, Millis now) override {
    RateDecision d;
    if (!conn_->shared()) return d;
    burst = std::max(1.0, burst);
    const std::string lockRow = std::string("SELECT tokens, at FROM rate_buckets WHERE key = ?") + words_.forUpdate;
    noteRateCall(now, burst, rate);
    Error err = inTx([&]() -> Error {
      if (Error e = lockKeys({key})) return e;
      SqlRows& ins = q("INSERT INTO rate_buckets(key, tokens, at) VALUES(?, ?, ?) ON CONFLICT(key) DO NOTHING",
                       {text(key), real(burst - 1), num(now)});
      if (Error e = ins.run()) return e;
      if (ins.changed() > 0) return nullptr;  // a new, full bucket: one taken
      SqlRows& sel = q(lockRow, {text(key)});
      if (!sel.next()) return sel.err() ? sel.err() : newError("the rate bucket vanished");
      double tokens = sel.f64(0);
      Millis at = sel.i64(1);
      if (now > at) {
        tokens = std::min(burst, tokens + static_cast<double>(now - at) / 1000.0 * rate);
        at = now;
      }
      if (tokens >= 1) {
        tokens -= 1;
      } else {
        d = RateDecision{false, std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - tokens) / rate)))};
      }
      return q("UPDATE rate_buckets SET tokens = ?, at = ? WHERE key = ?", {real(tokens), num(at), text(key)}).run();
    });
    if (err) return err;
    return d;
  }

  Result<RateDecision> takeWindows(const std::vector<WindowLimit>& limits, Millis now) override {
    RateDecision d;
    noteRateCall(now, 0, 0);
    Error err = inTx([&]() -> Error {
      std::vector<std::string> keys;
      keys.reserve(limits.size());
      for (const WindowLimit& l : limits) keys.push_back(l.key);
      if (Error e = lockKeys(keys)) return e;
      for (const WindowLimit& l : limits) {
        // The request that frees a place is the limit-th newest one.
        SqlRows& sel = q("SELECT at FROM rate_windows WHERE key = ? AND at > ? ORDER BY at DESC LIMIT 1 OFFSET ?",
                         {text(l.key), num(now - l.window), num(std::max(1, l.limit) - 1)});
        if (sel.next()) {
          const Millis freeing = sel.i64(0) + l.window;
          d = RateDecision{false, std::max<int64_t>(1, (freeing - now + 999) / 1000)};
          return nullptr;
        }
        if (sel.err()) return sel.err();
      }
      for (const WindowLimit& l : limits) {
        if (Error e = q("INSERT INTO rate_windows(key, at) VALUES(?, ?)", {text(l.key), num(now)}).run()) return e;
      }
      return nullptr;
    });
    if (err) return err;
    return d;
  }

  Result<int64_t> clearWindows(const std::vector<std::string>& keys) override {
    int64_t cleared = 0;
    Error err = inTx([&]() -> Error {
      for (const std::string& key : keys) {
        SqlRows& del = q("DELETE FROM rate_windows WHERE key = ?", {text(key)});
        if (Error e = del.run()) return e;
        cleared += del.changed();
      }
      return nullptr;
    });
    if (err) return err;
    return cleared;
  }

 private:
  SqlRows& q(std::string_view sql, std::initializer_list<SqlArg> args) { return conn_->query(sql, args); }

  Error migrateLocked() {
    auto version = conn_->schemaVersion();
    if (!version.ok()) return version.err();
    if (version.value() > schemaVersionNow()) return newError("the database was made by a newer quillpost-server");
    int64_t at = version.value();
    for (const SchemaStep& step : schemaSteps(conn_->dialect(), at)) {
      Error err = conn_->begin(true);
      if (!err && !step.sql.empty()) err = conn_->script(step.sql);
      if (!err) err = conn_->setSchemaVersion(at, step.version);
      if (!err) err = conn_->commit();
      if (err) {
        if (conn_->inTransaction()) conn_->rollback();
        return wrapError("schema step " + std::to_string(step.version) + ": ", err);
      }
      at = step.version;
    }
    return nullptr;
  }

  // Runs body in one transaction: committed when it gives no error,
  // rolled back otherwise. A transaction that may write takes the write
  // lock at once where the dialect does so; a read-only one takes none.
  // Inside a group (beginBatch) it runs in the group's transaction instead
  // (inGroup).
  template <class Body>
  Error inTx(const Body& body, bool write = true) {
    if (batch_) return inGroup(body);
    if (Error e = conn_->begin(write)) return wrapError("database: ", e);
    Error err = body();
    conn_->release();
    if (!err) err = finish();
    if (err) {
      if (conn_->inTransaction()) conn_->rollback();
      ended(false);
      return wrapError("database: ", err);
    }
    ended(true);
    return nullptr;
  }

  // One method of a group, straight in the group's transaction (no
  // savepoint of its own: SQLite's would first copy aside every page the
  // method changes). A failing method spoils the group: the methods after
  // it fail at once and endBatch undoes all of it.
  template <class Body>
  Error inGroup(const Body& body) {
    // The database may have undone the whole transaction by itself (a full
    // disk, an I/O error); then nothing more may run in the group, or it
    // would commit on its own.
    if (!conn_->inTransaction()) batchSpoiled_ = true;
    if (batchSpoiled_) return newError("database: the group was undone");
    Error err = body();
    conn_->release();
    if (err) {
      batchSpoiled_ = true;
      return wrapError("database: ", err);
    }
    return nullptr;
  }

  // The end of a transaction or group that is to be kept: other instances
  // are told what changed (the one place wake-ups are sent), then it
  // commits. An error: nothing was kept.
  Error finish() {
    if (conn_->shared()) {
      std::vector<std::string> wakes = wakesOf(changeLog().pending());
      if (!wakes.empty()) {
        if (Error e = conn_->notify(wakes)) return e;
      }
    }
    // Its place in the order of publication, taken before the commit is
    // sent: a writer that waited for this one's locks or read its rows
    // sends its own commit later, so it takes a later place.
    changeLog().stamp();
    return conn_->commit();
  }

  // After a transaction: its changes kept or dropped, its locks gone.
  void ended(bool kept) {
    if (kept) {
      changeLog().commit();
    } else {
      changeLog().undo();
    }
    locked_.clear();
    lockedKeys_.clear();
  }

  // Takes the user's lock for the rest of the transaction, once. Event ids
  // and several writers: a stream resumed after id N reads the user's events
  // with larger ids, so an event must never commit after another of the
  // same user with a larger id (a reader between the two commits would skip
  // it for good). Every transaction that adds a user's event holds this
  // lock first, so a user's events take their ids and commit one
  // transaction after another. The lock order: a transaction waits for a
  // user's lock only when it holds no lock of a larger user id; a smaller
  // one is only tried, and when another writer holds it the call fails (in
  // a group: the group is undone and runs again with the users' locks it
  // met taken first, in ascending order, or else its calls run alone, each
  // then waiting in order), so writers never wait on one another in a
  // circle, whether on one instance's connections or several instances'.
  // The rate limits' key locks come before every user's (lockKeys).
  Error lockUser(int64_t userId) {
    if (std::binary_search(locked_.begin(), locked_.end(), userId)) return nullptr;
    const bool inOrder = locked_.empty() || userId > locked_.back();
    auto got = conn_->lockUser(userId, inOrder);
    if (!got.ok()) return got.err();
    if (!got.value()) {
      // The group runs again with these locks taken first, in order.
      if (batch_) {
        missed_ = locked_;
        missed_.insert(std::upper_bound(missed_.begin(), missed_.end(), userId), userId);
      }
      return newError("user " + std::to_string(userId) + "'s lock is held by another writer");
    }
    locked_.insert(std::upper_bound(locked_.begin(), locked_.end(), userId), userId);
    return nullptr;
  }

  // Adds an event for the user, whose lock the transaction takes first;
  // its id.
  Result<int64_t> addEvent(int64_t userId, const char* kind, const std::string& data, Millis now) {
    if (Error e = lockUser(userId)) return e;
    return conn_->insertKey("INSERT INTO events(user_id, kind, data, created_at) VALUES(?, ?, ?, ?)", "seq",
                            {num(userId), text(kind), freeText(data), num(now)});
  }

  // Answers or withdraws one of the user's questions: update (under the
  // user's lock) closes it and gives it back, or no row when it was not
  // pending; then its event and its change.
  template <class Update>
  Result<std::optional<Question>> closeQuestion(int64_t userId, Change::Kind kind, const char* eventKind,
                                                const Update& update, Millis now) {
    std::optional<Question> out;
    Error err = inTx([&]() -> Error {
      if (Error e = lockUser(userId)) return e;
      SqlRows& upd = update();
      if (!upd.next()) return upd.err();
      out = readQuestion(upd);
      if (Error e = upd.run()) return e;
      auto seq = addEvent(userId, eventKind, questionJson(*out, now), now);
      if (!seq.ok()) return seq.err();
      changeLog().note(Change::ofQuestion(kind, *out));
      return nullptr;
    });
    if (err) return err;
    return out;
  }

  // How many of the user's items no screen has shown (kUnseen).
  Result<int64_t> unseenTx(int64_t userId) {
    SqlRows& sel = q(kUnseen, {num(userId), num(userId)});
    int64_t n = 0;
    if (sel.next()) n = sel.i64(0);
    if (sel.err()) return sel.err();
    return n;
  }

  Result<std::optional<User>> findUserTx(const std::string& email) {
    SqlRows& sel = q("SELECT id, email, created_at FROM users WHERE email = ?", {text(email)});
    std::optional<User> out;
    if (sel.next()) out = User{sel.i64(0), sel.str(1), sel.i64(2)};
    if (sel.err()) return sel.err();
    return out;
  }

  // The server's own value stored under key, stored as fresh first if
  // there is none yet; the first value ever stored wins, also between
  // instances starting at once.
  Result<std::string> metaValue(const char* key, const std::string& fresh) {
    std::string value;
    Error err = inTx([&]() -> Error {
      if (Error e = q("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO NOTHING", {text(key), blob(fresh)})
                        .run()) {
        return e;
      }
      SqlRows& sel = q("SELECT value FROM meta WHERE key = ?", {text(key)});
      if (sel.next()) value = sel.str(0);
      return sel.err();
    });
    if (err) return err;
    return value;
  }

  // Counts a rate-limit call toward the next sweep, with its time and
  // (a bucket's) burst and rate.
  void noteRateCall(Millis now, double burst, double rate) {
    ++rateCalls_;
    sweepAt_ = now;
    if (rate > 0) {
      sweepBurst_ = burst;
      sweepRate_ = rate;
    }
  }

  // Now and then (after kRateSweepEvery calls of this store, in upkeep, a
  // transaction of its own) deletes the buckets that have filled up again
  // (with the last bucket's burst and rate; other keys' settings are the
  // same) and the counted requests older than a day, the longest window in
  // use. It holds no other lock and waits for none but the sweep's own:
  // rows another writer holds are left for the next sweep.
  Error sweepRates() {
    const Millis now = sweepAt_;
    return inTx([&]() -> Error {
      if (Error e = lockKeys({kSweepKey})) return e;
      if (sweepRate_ > 0) {
        const Millis full = now - static_cast<Millis>(std::ceil(sweepBurst_ / sweepRate_ * 1000));
        const std::string sql = std::string("DELETE FROM rate_buckets WHERE key IN (SELECT key FROM "
                                                   "rate_buckets WHERE at < ?") +
                                       words_.forUpdate + words_.skipLocked + ")";
        if (Error e = q(sql, {num(full)}).run()) return e;
      }
      return q("DELETE FROM rate_windows WHERE at <= ?", {num(now - 24LL * 3600 * 1000)}).run();
    });
  }

  // A rate-limit key's lock number: its 32-bit FNV-1a hash.
  static int64_t keyLockId(const std::string& key) {
    uint32_t h = 2166136261U;
    for (char c : key) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619U;
    }
    return static_cast<int32_t>(h);
  }

  // Takes the locks of rate-limit keys for the rest of the transaction,
  // each once. In the lock order (see lockUser) the keys' locks come
  // before every user's, and among themselves by number: one is waited for
  // only while the transaction holds no user's lock and no key's of a
  // larger number, otherwise only tried (and the call fails when another
  // writer holds it).
  Error lockKeys(const std::vector<std::string>& keys) {
    std::vector<int64_t> ids;
    ids.reserve(keys.size());
    for (const std::string& k : keys) ids.push_back(keyLockId(k));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int64_t id : ids) {
      if (std::binary_search(lockedKeys_.begin(), lockedKeys_.end(), id)) continue;
      const bool inOrder = locked_.empty() && (lockedKeys_.empty() || id > lockedKeys_.back());
      auto got = conn_->lockKey(id, inOrder);
      if (!got.ok()) return got.err();
      if (!got.value()) return newError("a rate limit's lock is held by another writer");
      lockedKeys_.insert(std::upper_bound(lockedKeys_.begin(), lockedKeys_.end(), id), id);
    }
    return nullptr;
  }

  // Uses up a live, unused sign-in session: its user, or nothing when the
  // session is unknown, expired or used.
  Result<std::optional<int64_t>> useSession(const std::string& sessionHash, Millis now) {
    SqlRows& upd = q("UPDATE sessions SET used = 1 WHERE hash = ? AND used = 0 AND expires_at > ? RETURNING user_id",
                     {text(sessionHash), num(now)});
    std::optional<int64_t> out;
    if (upd.next()) out = upd.i64(0);
    if (Error e = upd.run()) return e;
    return out;
  }

  // Deletes the user's token of that name, noting its end; removed tells
  // whether there was one.
  Error revokeTx(int64_t userId, const std::string& name, bool* removed) {
    SqlRows& del =
        q("DELETE FROM tokens WHERE user_id = ? AND name = ? RETURNING hash", {num(userId), freeText(name)});
    while (del.next()) {
      *removed = true;
      changeLog().note(Change::ofCredential(Change::Kind::TokenRevoked, userId, del.str(0)));
    }
    return del.err();
  }

  Error putTokenTx(int64_t userId, const std::string& name, const std::string& hash, Scope scope, Millis now) {
    bool replaced = false;
    if (Error e = revokeTx(userId, name, &replaced)) return e;
    return q("INSERT INTO tokens(user_id, name, hash, created_at, scope) VALUES(?, ?, ?, ?, ?)",
             {num(userId), freeText(name), text(hash), num(now), text(scopeName(scope))})
        .run();
  }

  Error getQuestionTx(int64_t userId, const std::string& id, std::optional<Question>& out) {
    static const std::string sql = selectQuestions("WHERE id = ? AND user_id = ?");
    SqlRows& sel = q(sql, {text(id), num(userId)});
    if (sel.next()) out = readQuestion(sel);
    return sel.err();
  }

  std::unique_ptr<SqlConn> conn_;
  SqlWords words_;
  bool batch_ = false;         // inside beginBatch ... endBatch
  bool batchSpoiled_ = false;  // a method of the group failed, or the database undid its transaction
  std::vector<int64_t> locked_;  // the users whose locks the transaction holds, ascending
  std::vector<int64_t> missed_;  // a group's locks held and missed when one was held elsewhere, ascending
  std::vector<int64_t> lockedKeys_;  // the rate-limit keys' locks it holds, ascending
  int64_t rateCalls_ = 0;          // rate-limit calls since the last sweep
  Millis sweepAt_ = 0;
  double sweepBurst_ = 0;
  double sweepRate_ = 0;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqlStore(std::unique_ptr<SqlConn> conn) {
  auto store = std::make_unique<SqlStore>(std::move(conn));
  if (Error e = store->migrate()) return e;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace qp::server
