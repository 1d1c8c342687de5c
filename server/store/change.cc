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

void ChangeLog::commit() {
  if (!recording_) {
    pending_.clear();
    return;
  }
  if (committed_.empty()) {
    committed_.swap(pending_);
    return;
  }
  for (Change& c : pending_) committed_.push_back(std::move(c));
  pending_.clear();
}

std::vector<Change> ChangeLog::take() {
  std::vector<Change> out;
  out.swap(committed_);
  return out;
}

}  // namespace qp::server
