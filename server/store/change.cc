#include "server/store/change.h"

#include <utility>

namespace qp::server {

Change Change::ofQuestion(Kind kind, const Question& q) {
  Change c;
  c.kind = kind;
  c.userId = q.userId;
  c.question = std::make_shared<const Question>(q);
  return c;
}

Change Change::ofNotification(const Notification& n) {
  Change c;
  c.kind = Kind::NotificationPut;
  c.userId = n.userId;
  c.notification = std::make_shared<const Notification>(n);
  return c;
}

Change Change::ofCredential(Kind kind, int64_t userId, std::string hash) {
  Change c;
  c.kind = kind;
  c.userId = userId;
  c.credentialHash = std::move(hash);
  return c;
}

Change Change::ofUserRemoved(int64_t userId) {
  Change c;
  c.kind = Kind::UserRemoved;
  c.userId = userId;
  return c;
}

Change Change::ofItemsMarked(int64_t userId) {
  Change c;
  c.kind = Kind::ItemsMarked;
  c.userId = userId;
  return c;
}

void ChangeLog::stamp() {
  if (!recording_ || !next_ || pending_.empty() || order_) return;
  order_ = next_();
}

void ChangeLog::commit() {
  if (!recording_) {
    pending_.clear();
    order_.reset();
    return;
  }
  stamp();
  if (!pending_.empty() || order_) committed_.push_back(CommittedChanges{order_.value_or(0), std::move(pending_)});
  pending_.clear();
  order_.reset();
}

void ChangeLog::undo() {
  pending_.clear();
  // The number was taken: it comes back empty, so nothing waits for it.
  if (order_) committed_.push_back(CommittedChanges{*order_, {}});
  order_.reset();
}

std::vector<CommittedChanges> ChangeLog::take() {
  std::vector<CommittedChanges> out;
  out.swap(committed_);
  return out;
}

}  // namespace qp::server
