// The service's storage: one interface for users, tokens, sign-in codes
// and sessions, questions and answers, notifications and events. A method
// called alone is one transaction, committed before it returns; inside a
// group (beginBatch ... endBatch) it commits with the group, and only
// endBatch(true) tells whether it was kept. Each mutating method records
// what it changed (server/store/change.h), taken once committed. SQL
// stays behind this interface (SQLite and PostgreSQL).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/ratelimit.h"
#include "server/store/change.h"
#include "server/store/records.h"

namespace qp::server {

// What putQuestion did: made a new question, or gave back an equal one.
struct PutQuestion {
  Question question;
  bool resumed = false;
};

// What checking a sign-in code found.
enum class CodeCheck { Valid, Invalid };

// A page of the inbox, newest first (dismissed notifications left out),
// with how many of the user's items no screen has shown yet.
struct InboxPage {
  std::vector<Question> questions;
  std::vector<Notification> notifications;
  int64_t lastEventSeq = 0;
  int64_t unseen = 0;
};

// What marking did: the items that took the mark now, in id order (those
// that had it already are left out), and the user's unseen items after it.
struct Marked {
  std::vector<std::string> ids;
  int64_t unseen = 0;
};

// One sliding-window limit: at most `limit` requests of key in any
// `window` milliseconds.
struct WindowLimit {
  std::string key;
  int limit = 0;
  Millis window = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // The server's secret for code digests, made from `fresh` at the first
  // call and the same ever after.
  virtual Result<std::string> serverSecret(const std::string& fresh) = 0;

  // Users. addUser adds the address (canonical form) unless it exists and
  // gives the user with whether it was new.
  virtual Result<std::pair<User, bool>> addUser(const std::string& email, Millis now) = 0;
  virtual Result<std::optional<User>> findUser(const std::string& email) = 0;
  // Removes the user with all of their tokens, sessions, codes, questions,
  // notifications and events; false when there was none.
  virtual Result<bool> removeUser(const std::string& email) = 0;
  virtual Result<std::vector<User>> listUsers() = 0;

  // Tokens, by the SHA-256 of the token, each with its scope. A name in
  // use is replaced.
  virtual Error putToken(int64_t userId, const std::string& name, const std::string& hash, Scope scope,
                         Millis now) = 0;
  // The bearer of a live token (its user, scope and name), or nothing;
  // notes the use.
  virtual Result<std::optional<Bearer>> authenticate(const std::string& hash, Millis now) = 0;
  virtual Result<std::vector<TokenInfo>> listTokens(int64_t userId) = 0;
  virtual Result<bool> revokeToken(int64_t userId, const std::string& name) = 0;

  // Sign-in codes, by their HMAC, one per address: a new one replaces the old.
  virtual Error putCode(const std::string& email, const std::string& digest, Millis expiresAt) = 0;
  // Checks a code's digest: valid (and used up) when it matches a live
  // code; otherwise counts a wrong try, and the code dies at maxTries.
  virtual Result<CodeCheck> checkCode(const std::string& email, const std::string& digest, Millis now,
                                      int maxTries) = 0;
  // Sessions, by the SHA-256 of the session id.
  virtual Error putSession(const std::string& hash, int64_t userId, Millis expiresAt) = 0;
  // Uses a live, unused session to store a token (named, by its hash, of
  // that scope) for its user; false when the session is unknown, expired
  // or used.
  virtual Result<bool> redeemSession(const std::string& sessionHash, const std::string& name,
                                     const std::string& tokenHash, Scope scope, Millis now) = 0;

  // Browser sessions of the web app, by the SHA-256 of their cookie. A
  // live, unused sign-in session becomes one (used up, like a token);
  // false when the sign-in session is unknown, expired or used. device
  // names the browser in its user's list and in the answers it gives.
  virtual Result<bool> startBrowserSession(const std::string& sessionHash, const std::string& cookieHash,
                                           const std::string& device, Millis expiresAt, Millis now) = 0;
  // The bearer of a live browser session (always of full scope), or
  // nothing.
  virtual Result<std::optional<Bearer>> browserSessionUser(const std::string& cookieHash, Millis now) = 0;
  // Ends a browser session (nothing when there is none).
  virtual Error endBrowserSession(const std::string& cookieHash) = 0;
  // The user's live browser sessions, newest first.
  virtual Result<std::vector<BrowserSessionInfo>> listBrowserSessions(int64_t userId, Millis now) = 0;
  // Ends the user's browser session with that id (BrowserSessionInfo::id);
  // false when the user has none such.
  virtual Result<bool> endBrowserSessionById(int64_t userId, const std::string& id) = 0;

  // The VAPID key (PEM), made from `fresh` at the first call and the same
  // ever after.
  virtual Result<std::string> vapidKey(const std::string& fresh) = 0;
  // Push subscriptions, by endpoint, each tied to the credential that put
  // it: the user's own endpoint put again gets the new keys and
  // credential; another user's live one is never moved to this one
  // (kOthers); a new one past maxPerUser of the user's is refused (kFull).
  // A subscription whose credential has ended (revoked, logged out,
  // expired) is dead: never pushed to, and deleted by the next put that
  // meets it.
  virtual Result<PutSubscription> putSubscription(int64_t userId, const PushSubscriptionRecord& s, Millis now,
                                                  size_t maxPerUser) = 0;
  // Deletes the user's subscription at endpoint; false when there was none.
  virtual Result<bool> deleteSubscription(int64_t userId, const std::string& endpoint) = 0;
  // Deletes the subscription at endpoint, whoever's (the push service said
  // it is gone).
  virtual Error dropSubscription(const std::string& endpoint) = 0;
  // The user's live subscriptions at now.
  virtual Result<std::vector<PushSubscriptionRecord>> subscriptions(int64_t userId, Millis now) = 0;

  // Questions. A question with a key gives back the user's question with
  // that key when it is pending, or answered without a poll having
  // received its answer; an unkeyed one with resume gives back such an
  // unkeyed question equal to q. Either way its expiry becomes the later
  // of the two; otherwise a new question with id `newId` is made.
  virtual Result<PutQuestion> putQuestion(int64_t userId, const std::string& newId, const NewQuestion& q,
                                          Millis expiresAt, bool resume, Millis now) = 0;
  virtual Result<std::optional<Question>> getQuestion(int64_t userId, const std::string& id) = 0;
  // Stores the answer, with who gave it (by: the credential's label), if
  // the question is still pending and unexpired at now (the first answer
  // wins): the answered question, or nothing.
  virtual Result<std::optional<Question>> answerQuestion(int64_t userId, const std::string& id, const Answer& a,
                                                         const std::string& by, Millis now) = 0;
  // Notes that a poll's answer reached a client.
  virtual Error markReceived(int64_t userId, const std::string& id) = 0;
  // Withdraws a pending question: it becomes expired, marked withdrawn.
  // The question, or nothing when it was not pending.
  virtual Result<std::optional<Question>> withdrawQuestion(int64_t userId, const std::string& id, Millis now) = 0;
  // Marks every pending question past its expiry as expired and gives them.
  virtual Result<std::vector<Question>> expireDue(Millis now) = 0;
  // The earliest expiry of a pending question.
  virtual Result<std::optional<Millis>> nextExpiry() = 0;

  // Notifications.
  virtual Result<Notification> putNotification(int64_t userId, const std::string& id, const std::string& body,
                                               const std::string& tool, const std::string& topic, Millis now) = 0;

  // The inbox: up to limit questions and limit notifications, newest
  // first, those made before the item `before` when it is given.
  virtual Result<InboxPage> inbox(int64_t userId, int limit, std::optional<int64_t> beforeSeq) = 0;
  // Marks the selected items of the user; when any took the mark, adds a
  // "seen" or "dismissed" event ({"ids":[…],"unseen":n}) so that the
  // user's other screens follow, and a catch-up replay hides a dismissed
  // notification again after the event that brought it.
  virtual Result<Marked> markItems(int64_t userId, ItemMark mark, const ItemSelection& which, Millis now) = 0;
  // The order number of one of the user's items (question or notification).
  virtual Result<std::optional<int64_t>> itemSeq(int64_t userId, const std::string& id) = 0;
  // The user's events after seq, oldest first, at most limit.
  virtual Result<std::vector<Event>> eventsAfter(int64_t userId, int64_t seq, int limit) = 0;

  // Retention: deletes answered and expired questions closed before
  // cutoff, notifications and events made before it, and sign-in codes
  // and sessions that expired before it; gives how many rows.
  virtual Result<int64_t> deleteOlderThan(Millis cutoff) = 0;
  // The earliest time an existing row becomes due for deletion under
  // deleteOlderThan(now - retention): the oldest closing, creation or
  // expiry time.
  virtual Result<std::optional<Millis>> oldestClosed() = 0;

  // Questions by state at now (for metrics).
  virtual Result<std::map<std::string, int64_t>> questionCounts(Millis now) = 0;

  // Group commit, for a store that can (the serving process's store
  // thread uses it; a store that cannot keeps these defaults and runs
  // each method alone). beginBatch opens one transaction and gives true;
  // until endBatch, each method runs in it and nothing is committed. A
  // failing method spoils the group: the methods after it fail too, and
  // endBatch(true) then undoes the whole group and gives an error (the
  // caller runs each call again on its own). endBatch(true) commits the
  // group (an error: nothing of it was kept); endBatch(false) undoes it.
  virtual bool beginBatch() { return false; }
  virtual Error endBatch(bool commit) {
    (void)commit;
    return nullptr;
  }
  // Running a group again: right after beginBatch, takes the locks of
  // these users (ascending; each a user whose events the group adds),
  // waiting for each in turn, so the group's calls then find them held
  // (nothing where one write lock orders everything).
  virtual Error lockUsersFirst(const std::vector<int64_t>& users) {
    (void)users;
    return nullptr;
  }
  // After a group was undone because a user's lock was held by another
  // writer (taken out of order, so only tried): the users whose locks it
  // held or missed, ascending, to take first when it runs again; empty
  // when it was undone for another reason.
  virtual std::vector<int64_t> missedLocks() const { return {}; }

  // Another store over a connection of its own to the same database (its
  // schema already current), for a pool of writers beside this one; null
  // where the database takes one writer at a time (SQLite). Fails when
  // the connection cannot be made.
  virtual Result<std::unique_ptr<Store>> openAnother() { return std::unique_ptr<Store>(); }

  // Upkeep between methods, on the thread that uses the store: quiet
  // tells that nothing has been waiting for a while. Gives whether the
  // store wants to be called again once it is quiet (SQLite moves its
  // write-ahead log into the database here, never inside a commit; the
  // SQL store sweeps spent rate-limit rows here, in a transaction of its
  // own).
  virtual bool upkeep(bool quiet) {
    (void)quiet;
    return false;
  }

  // The post rate limits, held together by every instance that shares the
  // database. keepsRateLimits tells whether this store keeps them
  // (PostgreSQL); when it does not (SQLite: one instance), the caller
  // counts in its own memory and takeToken allows everything.
  virtual bool keepsRateLimits() const { return false; }
  // Takes one request from key's token bucket (`burst` at once, refilled
  // at `rate` a second; rate > 0) at now.
  virtual Result<RateDecision> takeToken(const std::string& /*key*/, double /*burst*/, double /*rate*/,
                                         Millis /*now*/) {
    return RateDecision{};
  }
  // The sign-in limits, kept by every store (rare requests, which an admin
  // command must be able to clear from another process): counts one
  // request at now against every limit when each allows it, and against
  // none otherwise; gives the first refusal.
  virtual Result<RateDecision> takeWindows(const std::vector<WindowLimit>& limits, Millis now) = 0;
  // Forgets every request counted under those keys; gives how many.
  virtual Result<int64_t> clearWindows(const std::vector<std::string>& keys) = 0;

  // The changes of committed transactions: recorded once recordChanges(true)
  // (the store's thread turns it on for its publisher; a command leaves it
  // off and nothing is kept), each given once by takeChanges, oldest first,
  // numbered in commit order by `order` (ChangeLog::setOrder). A
  // transaction undone, alone or with its group, leaves no change (only
  // its number, when it had taken one).
  void recordChanges(bool on, std::function<uint64_t()> order = {}) {
    changes_.setRecording(on);
    changes_.setOrder(std::move(order));
  }
  std::vector<CommittedChanges> takeChanges() { return changes_.take(); }

 protected:
  // Where the implementation notes its changes and ends each transaction.
  ChangeLog& changeLog() { return changes_; }

 private:
  ChangeLog changes_;
};

}  // namespace qp::server
