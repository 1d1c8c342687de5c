// What a mutating store call changed, as the work after a commit needs it:
// a question put, answered, expired or withdrawn (with the question as
// committed), a notification put, items marked seen or dismissed, and the end of a credential (a token
// revoked or replaced, a browser session ended, a user removed). The
// store records each change with its transaction; the store's thread
// hands those of a committed group to one publisher (server/store/executor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/store/records.h"

namespace qp::server {

struct Change {
  enum class Kind {
    QuestionPut,          // a new question (a resumed one is no change)
    QuestionAnswered,     // the first answer was stored
    QuestionExpired,      // it passed its expiry unanswered
    QuestionWithdrawn,    // its asker withdrew it
    NotificationPut,      // a new notification
    ItemsMarked,          // some of the user's items were marked seen or dismissed
    TokenRevoked,         // credentialHash: the token's hash (revoked, or replaced under its name)
    BrowserSessionEnded,  // credentialHash: the browser session's cookie hash
    UserRemoved,          // the user with everything of theirs
  };
  Kind kind = Kind::QuestionPut;
  int64_t userId = 0;
  // The question as committed, for the question kinds.
  std::shared_ptr<const Question> question;
  // The notification as committed, for NotificationPut.
  std::shared_ptr<const Notification> notification;
  // The SHA-256 of the credential that ended, for TokenRevoked and
  // BrowserSessionEnded.
  std::string credentialHash;

  static Change ofQuestion(Kind kind, const Question& q);
  static Change ofNotification(const Notification& n);
  static Change ofCredential(Kind kind, int64_t userId, std::string hash);
  static Change ofUserRemoved(int64_t userId);
  static Change ofItemsMarked(int64_t userId);
};

// The changes of one committed transaction, with its place in the order
// in which transactions began to commit (0 when unnumbered).
struct CommittedChanges {
  uint64_t order = 0;
  std::vector<Change> changes;  // empty: a numbered commit that failed
};

// The changes of one transaction, then of the committed ones not taken
// yet. A store notes a change when its statement ran (note); just before
// it sends the commit it takes its place in the commit order (stamp); the
// transaction's end keeps them (commit) or drops them (undo). Committed
// changes are kept for take() only while recording is on, so a store used
// without a publisher (a command) keeps nothing past its transaction.
class ChangeLog {
 public:
  void setRecording(bool on) { recording_ = on; }
  // Numbers the transactions with changes: stamp takes the next number
  // from next (shared by every store of a pool, so that their commits are
  // published in one order).
  void setOrder(std::function<uint64_t()> next) { next_ = std::move(next); }

  void note(Change c) { pending_.push_back(std::move(c)); }
  // The changes of the transaction still open.
  const std::vector<Change>& pending() const { return pending_; }
  // The transaction is about to send its commit: one with changes takes
  // its number (once). Every number taken comes back from take, with the
  // changes or, when the commit failed, without.
  void stamp();
  // The transaction committed: its changes wait to be taken.
  void commit();
  // The transaction was undone: its changes never happened.
  void undo();
  // The committed transactions not taken yet, oldest first.
  std::vector<CommittedChanges> take();

 private:
  bool recording_ = false;
  std::function<uint64_t()> next_;
  std::vector<Change> pending_;
  std::optional<uint64_t> order_;  // the open transaction's number, once stamped
  std::vector<CommittedChanges> committed_;
};

}  // namespace qp::server
