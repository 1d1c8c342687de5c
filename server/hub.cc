#include "server/hub.h"

#include <algorithm>

namespace qp::server {
namespace {

template <class Map, class Key>
bool removeFrom(Map& m, const Key& k, Waiter* w) {
  auto it = m.find(k);
  if (it == m.end()) return false;
  auto& v = it->second;
  auto pos = std::find(v.begin(), v.end(), w);
  if (pos == v.end()) return false;
  *pos = v.back();
  v.pop_back();
  if (v.empty()) m.erase(it);
  return true;
}

}  // namespace

void Hub::addPoll(const std::string& questionId, Waiter* w, std::unique_ptr<Question>* news) {
  pollsByQuestion_[questionId].push_back(Poll{w, news});
  ++polls_;
}

void Hub::removePoll(const std::string& questionId, Waiter* w) {
  if (removeFrom(pollsByQuestion_, questionId, w)) --polls_;
}

void Hub::addStream(int64_t userId, Waiter* w) {
  streamsByUser_[userId].push_back(w);
  ++streams_;
}

void Hub::removeStream(int64_t userId, Waiter* w) {
  if (removeFrom(streamsByUser_, userId, w)) --streams_;
}

void Hub::questionChanged(const std::string& questionId) {
  auto it = pollsByQuestion_.find(questionId);
  if (it == pollsByQuestion_.end()) return;
  for (const Poll& p : it->second) p.w->wake();
}

void Hub::questionChanged(const Question& q) {
  auto it = pollsByQuestion_.find(q.id);
  if (it == pollsByQuestion_.end()) return;
  for (const Poll& p : it->second) {
    if (p.news != nullptr) *p.news = std::make_unique<Question>(q);
    p.w->wake();
  }
}

void Hub::userEvent(int64_t userId) {
  auto it = streamsByUser_.find(userId);
  if (it == streamsByUser_.end()) return;
  for (Waiter* w : it->second) w->wake();
}

void Hub::wakeAll() {
  for (auto& [id, polls] : pollsByQuestion_) {
    for (const Poll& p : polls) p.w->wake();
  }
  for (auto& [id, waiters] : streamsByUser_) {
    for (Waiter* w : waiters) w->wake();
  }
}

size_t Hub::streamsOf(int64_t userId) const {
  auto it = streamsByUser_.find(userId);
  return it == streamsByUser_.end() ? 0 : it->second.size();
}

}  // namespace qp::server
