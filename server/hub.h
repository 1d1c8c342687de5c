// Who waits for what: held answer polls by question and event streams by
// user, and both by the credential they were admitted with. A change wakes
// exactly the waiters concerned, all at once; a credential's end ends its
// holds. The hub keeps no timer of its own (each waiter brings its own
// deadline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/http/message.h"
#include "server/store/records.h"

namespace qp::server {

// Who a held poll or event stream acts for: the user, the credential it
// presented (a token or a browser session, by its SHA-256) and the
// client's key (its forwarded address behind a trusted proxy, else "").
struct Holder {
  int64_t userId = 0;
  bool cookie = false;
  std::string credential;
  std::string client;
};

// The bounds on what is held open at once: event streams and held polls
// per user, and both together per forwarded client address (0: none).
struct HoldLimits {
  size_t streamsPerUser = 20;
  size_t pollsPerUser = 100;
  size_t holdsPerClient = 128;
};

// Whether a hold was admitted, or which bound refused it.
enum class HoldAdmission { Admitted, UserFull, ClientFull };

// One held poll or event stream as the hub tracks it, owned by its
// handler's frame (HoldRegistration). Once `ended` is set the credential
// is gone: the handler ends at once and writes nothing more of the user's.
struct Hold {
  enum class Kind { Poll, Stream };
  Kind kind = Kind::Poll;
  Holder who;
  Waiter* waiter = nullptr;
  uint64_t order = 0;  // when it was admitted: the oldest has the smallest
  bool ended = false;
};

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

  // Holds by credential, each registered from admit to release. admit
  // counts h against the limits: a stream past its user's bound ends that
  // user's oldest stream, a poll past its user's bound and anything past
  // its client's bound is refused (and not registered).
  void setLimits(HoldLimits limits) { limits_ = limits; }
  HoldAdmission admit(Hold* h);
  void release(Hold* h);
  // The user's live holds of a kind.
  size_t holdsOf(int64_t userId, Hold::Kind kind) const;
  // The credential with that hash ended (revoked, logged out): ends its
  // holds. endUser does so for every hold of the user (removed).
  void endCredential(const std::string& hash);
  void endUser(int64_t userId);
  // The distinct credentials (cookie or not, hash) that the user's live
  // holds present, for checking again which of them still stand.
  std::vector<std::pair<bool, std::string>> credentialsOf(int64_t userId) const;
  // Counts each credential's end and each announced change of a user's
  // credentials: a handler that reads it before its credential's check
  // and finds it moved once its hold is admitted has its user checked
  // again (the end may have passed before the hold was there to end).
  uint64_t credentialEpoch() const { return credentialEpoch_; }
  // The checker: given a user some of whose credentials may have ended,
  // checks them again and ends the holds of those that no longer stand
  // (server/api/credential_watch).
  void setCredentialChecker(std::function<void(int64_t userId)> check) { checker_ = std::move(check); }
  // Some credentials of the user may have ended elsewhere (another
  // process or instance, or a call that knows only the user): moves the
  // epoch and hands the user to the checker when the user holds anything.
  // ForAll does so for every user with holds (after wake-ups were lost).
  void credentialsChanged(int64_t userId);
  void credentialsChangedForAll();
  // Hands the user to the checker without moving the epoch.
  void checkCredentials(int64_t userId);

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

  static void end(Hold* h);
  HoldLimits limits_;
  std::unordered_map<int64_t, std::vector<Hold*>> holdsByUser_;
  std::unordered_map<std::string, std::vector<Hold*>> holdsByCredential_;
  std::unordered_map<std::string, size_t> holdsByClient_;
  uint64_t nextOrder_ = 0;
  uint64_t credentialEpoch_ = 0;
  std::function<void(int64_t)> checker_;
};

// Keeps a hold registered with its credential for the life of a scope.
class HoldRegistration {
 public:
  HoldRegistration(Hub& hub, Hold::Kind kind, Holder who, Waiter* w) : hub_(hub) {
    hold_.kind = kind;
    hold_.who = std::move(who);
    hold_.waiter = w;
    admission_ = hub_.admit(&hold_);
  }
  ~HoldRegistration() {
    if (admission_ == HoldAdmission::Admitted) hub_.release(&hold_);
  }
  HoldRegistration(const HoldRegistration&) = delete;
  HoldRegistration& operator=(const HoldRegistration&) = delete;

  // Whether the limits let it in; a refused hold is not registered.
  HoldAdmission admission() const { return admission_; }
  // The credential ended (or, a stream, a newer one of the user displaced
  // it): answer 401 (a poll) or close (a stream).
  bool ended() const { return hold_.ended; }

 private:
  Hub& hub_;
  Hold hold_;
  HoldAdmission admission_;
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
