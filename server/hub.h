// Who waits for what: held answer polls by question and event streams by
// user. A change wakes exactly the waiters concerned, all at once; the hub
// keeps no timer of its own (each waiter brings its own deadline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/message.h"
#include "server/store/records.h"

namespace qp::server {

class Hub {
 public:
  // Registrations; each add is undone by its remove before the waiter dies.
  // A poll may bring a slot for the question as a change left it, which
  // saves it reading the store again after the wake-up.
  void addPoll(const std::string& questionId, Waiter* w, std::unique_ptr<Question>* news = nullptr);
  void removePoll(const std::string& questionId, Waiter* w);
  void addStream(int64_t userId, Waiter* w);
  void removeStream(int64_t userId, Waiter* w);

  // The question was answered, withdrawn or expired: wakes its polls.
  void questionChanged(const std::string& questionId);
  // The same with the question as committed (its final state), handed to
  // each poll that brought a slot.
  void questionChanged(const Question& q);
  // The user has a new event: wakes their streams.
  void userEvent(int64_t userId);
  // Wakes every poll and stream, so each looks at the store again (after
  // wake-ups from elsewhere may have been missed).
  void wakeAll();

  size_t streamsOf(int64_t userId) const;
  size_t heldPolls() const { return polls_; }
  size_t openStreams() const { return streams_; }

 private:
  struct Poll {
    Waiter* w;
    std::unique_ptr<Question>* news;
    bool operator==(Waiter* other) const { return w == other; }
  };
  std::unordered_map<std::string, std::vector<Poll>> pollsByQuestion_;
  std::unordered_map<int64_t, std::vector<Waiter*>> streamsByUser_;
  size_t polls_ = 0;
  size_t streams_ = 0;
};

// Keeps a poll registered for the life of a scope.
class PollRegistration {
 public:
  PollRegistration(Hub& hub, std::string questionId, Waiter* w, std::unique_ptr<Question>* news = nullptr)
      : hub_(hub), id_(std::move(questionId)), w_(w) {
    hub_.addPoll(id_, w_, news);
  }
  ~PollRegistration() { hub_.removePoll(id_, w_); }
  PollRegistration(const PollRegistration&) = delete;
  PollRegistration& operator=(const PollRegistration&) = delete;

 private:
  Hub& hub_;
  std::string id_;
  Waiter* w_;
};

// Keeps a stream registered for the life of a scope.
class StreamRegistration {
 public:
  StreamRegistration(Hub& hub, int64_t userId, Waiter* w) : hub_(hub), user_(userId), w_(w) {
    hub_.addStream(user_, w_);
  }
  ~StreamRegistration() { hub_.removeStream(user_, w_); }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  Hub& hub_;
  int64_t user_;
  Waiter* w_;
};

}  // namespace qp::server
