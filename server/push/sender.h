// Sends pushes to push services on worker threads of its own, so that the
// service's event loop never waits on a push service. Each push is
// encrypted for its subscription, signed with the VAPID key, and retried
// as the push service asks: 413 sends a shorter payload, 429 waits for
// Retry-After, a server error or lost connection tries again shortly.
//
// Fair between users: each user's pushes go out one at a time, in turn
// with other users' on a few workers, so a user whose push service is
// slow or dead holds one worker at most and never delays another's push
// by more than the time a free worker takes to pick it up. A request gets
// a few seconds; one that times out is not tried again, and a
// subscription whose pushes keep failing is reported gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "server/push/p256.h"
#include "server/push/payload.h"
#include "server/push/subscription.h"

namespace qp::push {

// How one push ended.
enum class PushResult {
  kAccepted,  // the push service took it (2xx)
  kGone,      // 404 or 410, or failing push after push: the subscription is gone; delete it
  kFailed,    // refused otherwise, unreachable, out of tries, or the sender stopped
};

// One push to send.
struct PushJob {
  PushSubscription subscription;
  PushContent content;
  int64_t ttlSeconds = 0;
  int64_t owner = 0;  // the user whose push it is
};

struct PushSenderOptions {
  std::string contact;        // the VAPID sub: a mailto: or https: URL
  bool allowPrivate = false;  // allow connecting to loopback/private/link-local addresses
  int workers = 4;
  Duration requestTimeout = std::chrono::seconds(5);    // a timed-out push is not tried again
  int maxAttempts = 4;                                  // tries per push, all reasons together
  size_t maxQueuedPerOwner = 200;                       // more fail at once
  int dropAfterFailures = 3;                            // failed pushes in a row that make a subscription gone
  Duration maxRetryAfter = std::chrono::minutes(5);     // a longer Retry-After gives up instead
  Duration retryDelay = std::chrono::seconds(2);        // after a server error or a lost connection
  std::function<int64_t()> unixNow;                     // wall-clock seconds, for the JWT's exp
};

class PushSender {
 public:
  // getenv supplies the proxy and certificate settings, as for the
  // program's own HTTP client.
  PushSender(P256Key key, PushSenderOptions options, std::function<std::string(const std::string&)> getenv);
  // Stops: queued pushes end kFailed, requests in flight are cancelled.
  ~PushSender();
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;

  using Done = std::function<void(PushResult)>;
  // Queues job; done runs once, on a worker thread (or at once when the
  // owner has too many queued), when it has ended.
  void send(PushJob job, Done done);

 private:
  struct Item {
    PushJob job;
    Done done;
    TimePoint due;
    int attempts = 0;
    size_t limit;  // payload bytes allowed
  };
  void work();
  // The queued item to send next: the earliest due of an owner with none
  // in flight (FIFO among equals), or end().
  std::deque<Item>::iterator next();
  // Sends one attempt; true when the item is finished (done called).
  bool attempt(Item& item);
  // Calls done with r, counting the subscription's failures in a row:
  // past dropAfterFailures a failure is reported kGone.
  void finish(Item& item, PushResult r);

  P256Key key_;
  PushSenderOptions options_;
  HttpClient http_;
  ContextPtr root_ = Context::background();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::unordered_map<int64_t, size_t> queued_;    // items in queue_ by owner
  std::unordered_set<int64_t> inFlight_;          // owners with an item being sent
  std::unordered_map<std::string, int> failing_;  // failed pushes in a row, by endpoint
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qp::push
