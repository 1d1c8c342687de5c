// Sends pushes to push services on worker threads of its own, so that the
// service's event loop never waits on a push service. Each push is
// encrypted for its subscription, signed with the VAPID key, and retried
// as the push service asks: 413 sends a shorter payload, 429 waits for
// Retry-After, a server error or lost connection tries again shortly.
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
  kGone,      // 404 or 410: the subscription is gone; delete it
  kFailed,    // refused otherwise, unreachable, out of tries, or the sender stopped
};

// One push to send.
struct PushJob {
  PushSubscription subscription;
  PushContent content;
  int64_t ttlSeconds = 0;
};

struct PushSenderOptions {
  std::string contact;        // the VAPID sub: a mailto: or https: URL
  bool allowPrivate = false;  // allow connecting to loopback/private/link-local addresses
  int workers = 2;
  Duration requestTimeout = std::chrono::seconds(30);
  int maxAttempts = 4;                                  // tries per push, all reasons together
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
  // Queues job; done runs once, on a worker thread, when it has ended.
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
  // Sends one attempt; true when the item is finished (done called).
  bool attempt(Item& item);

  P256Key key_;
  PushSenderOptions options_;
  HttpClient http_;
  ContextPtr root_ = Context::background();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qp::push
