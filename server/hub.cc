#include "server/hub.h"

#include <algorithm>

namespace qp::server {
namespace {

template <class Map, class Key, class Item>
bool removeFrom(Map& m, const Key& k, Item* w) {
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

void Hub::end(Hold* h) {
  if (h->ended) return;
  h->ended = true;
  h->waiter->wake();
}

HoldAdmission Hub::admit(Hold* h) {
  const bool stream = h->kind == Hold::Kind::Stream;
  size_t perUser = stream ? limits_.streamsPerUser : limits_.pollsPerUser;
  if (!h->who.client.empty() && limits_.holdsPerClient > 0) {
    auto it = holdsByClient_.find(h->who.client);
    if (it != holdsByClient_.end() && it->second >= limits_.holdsPerClient) return HoldAdmission::ClientFull;
  }
  if (perUser > 0 && holdsOf(h->who.userId, h->kind) >= perUser) {
    if (!stream) return HoldAdmission::UserFull;
    // The newest stream is the one a live client has just opened; the
    // oldest may be a phone's that lost its network unnoticed.
    Hold* oldest = nullptr;
    for (Hold* o : holdsByUser_[h->who.userId]) {
      if (o->kind == Hold::Kind::Stream && !o->ended && (oldest == nullptr || o->order < oldest->order)) oldest = o;
    }
    if (oldest != nullptr) end(oldest);
  }
  h->order = nextOrder_++;
  holdsByUser_[h->who.userId].push_back(h);
  holdsByCredential_[h->who.credential].push_back(h);
  if (!h->who.client.empty()) ++holdsByClient_[h->who.client];
  return HoldAdmission::Admitted;
}

void Hub::release(Hold* h) {
  removeFrom(holdsByUser_, h->who.userId, h);
  removeFrom(holdsByCredential_, h->who.credential, h);
  if (!h->who.client.empty()) {
    auto it = holdsByClient_.find(h->who.client);
    if (it != holdsByClient_.end() && --it->second == 0) holdsByClient_.erase(it);
  }
}

size_t Hub::holdsOf(int64_t userId, Hold::Kind kind) const {
  auto it = holdsByUser_.find(userId);
  if (it == holdsByUser_.end()) return 0;
  size_t n = 0;
  for (const Hold* h : it->second) n += h->kind == kind && !h->ended ? 1 : 0;
  return n;
}

void Hub::endCredential(const std::string& hash) {
  ++credentialEpoch_;
  auto it = holdsByCredential_.find(hash);
  if (it == holdsByCredential_.end()) return;
  for (Hold* h : it->second) end(h);
}

void Hub::endUser(int64_t userId) {
  ++credentialEpoch_;
  auto it = holdsByUser_.find(userId);
  if (it == holdsByUser_.end()) return;
  for (Hold* h : it->second) end(h);
}

void Hub::credentialsChanged(int64_t userId) {
  ++credentialEpoch_;
  checkCredentials(userId);
}

void Hub::checkCredentials(int64_t userId) {
  if (checker_ && holdsByUser_.count(userId) > 0) checker_(userId);
}

void Hub::credentialsChangedForAll() {
  ++credentialEpoch_;
  if (!checker_) return;
  std::vector<int64_t> users;
  users.reserve(holdsByUser_.size());
  for (const auto& [user, holds] : holdsByUser_) users.push_back(user);
  for (int64_t user : users) checker_(user);
}

std::vector<std::pair<bool, std::string>> Hub::credentialsOf(int64_t userId) const {
  std::vector<std::pair<bool, std::string>> out;
  auto it = holdsByUser_.find(userId);
  if (it == holdsByUser_.end()) return out;
  for (const Hold* h : it->second) {
    std::pair<bool, std::string> c{h->who.cookie, h->who.credential};
    if (!h->ended && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qp::server
