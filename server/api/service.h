// The service's API: the routes of the program's wire, the phone's calls,
// sign-in and tokens, the event stream, health and metrics. Each handler
// authenticates, decodes, validates, calls the store, publishes to the
// hub and replies. Everything runs on the one event loop, except the
// store's calls (on the store's own thread, awaited) and mail (a worker).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "server/api/validate.h"
#include "server/http/router.h"
#include "server/hub.h"
#include "server/log.h"
#include "server/mail/mailer.h"
#include "server/push/payload.h"
#include "server/push/sender.h"
#include "server/ratelimit.h"
#include "server/store/executor.h"
#include "server/store/store.h"

namespace qp::server {

// The settings of the API, from the command line.
struct ServiceSettings {
  bool openSignup = false;
  int64_t questionTtlSeconds = 7LL * 24 * 3600;  // for questions with timeoutSeconds 0
  int64_t retentionDays = 30;
  bool resume = true;
  bool trustProxy = false;
  double postBurst = 60;
  double postRate = 1;  // a second; 0 turns the limit off
};

// The clocks the service reads: wall time for what it stores and shows,
// the monotonic clock for deadlines and rate limits. Tests inject both,
// with jumps set to the test clock that moves them: after each jump the
// service runs what fell due (expiries, retention) at once.
struct ServiceClock {
  std::function<Millis()> wall;
  std::function<SteadyTime()> steady;
  TimeSource* jumps = nullptr;
  static ServiceClock real();
};

// What a request shows to say who it is: its bearer token, else its
// browser session cookie, as the digest the store keeps. Found on the
// loop without the store; the store then says whose it is.
struct Credential {
  enum class Kind { None, Token, Cookie };
  Kind kind = Kind::None;
  std::string hash;          // SHA-256 of the token or cookie, hex
  bool crossOrigin = false;  // a cookie sent by a page of another origin
};

// Who a request acts for, settled inside the request's one store call:
// the user, or why not (401, 403, or 429 with its Retry-After).
struct Admission {
  int64_t userId = 0;
  std::optional<Rejection> refused;
  int64_t retryAfterSeconds = 0;
};

// Runs a blocking job off the event loop (mail).
using BackgroundRunner = std::function<void(std::function<void()>)>;

class Service {
 public:
  Service(asio::any_io_executor ex, Store& store, const Logger& log, ServiceSettings settings, ServiceClock clock);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where sign-in codes go (none: codes cannot be sent, requests still
  // answer 200), and where mailing runs.
  void setMailer(Mailer* mailer, BackgroundRunner runner);
  // The service's own origin ("http://127.0.0.1:8080", from --public-url
  // or the listen address), which a browser's state-changing request must
  // name, and whether browsers reach it over TLS (Secure cookies).
  void setOrigin(std::string origin, bool secure);
  // Turns Web Push on: pushes go through sender, signed with the key whose
  // public point is publicKey (65 bytes); allowPrivate accepts endpoints
  // on loopback, private and link-local addresses. Without it, /push/...
  // answers 404.
  void setPush(push::PushSender* sender, std::string publicKey, bool allowPrivate);
  // Loads or makes the server secret; call before start() (it uses the
  // store directly).
  Error init();

  // Adds every route of the API to router.
  void addRoutes(Router& router);
  // Starts the store's thread (from then on it alone uses the store) and
  // the timer for expiries and retention.
  void start();
  // Stops that timer (shutdown).
  void stop();

  // Counts a request for /metrics (the HTTP layer's observer).
  void countRequest(std::string_view route, int status);
  // Live numbers of the listener, shown by /metrics.
  void setConnectionGauges(std::function<size_t()> connections, std::function<size_t()> held);

  Hub& hub() { return hub_; }

 private:
  asio::awaitable<Response> postNotification(Request& req, Exchange& ex);
  asio::awaitable<Response> postQuestion(Request& req, Exchange& ex);
  asio::awaitable<Response> pollAnswer(Request& req, Exchange& ex);
  asio::awaitable<Response> postAnswer(Request& req, Exchange& ex);
  asio::awaitable<Response> deleteQuestion(Request& req, Exchange& ex);
  asio::awaitable<Response> getInbox(Request& req, Exchange& ex);
  asio::awaitable<Response> getEvents(Request& req, Exchange& ex);
  asio::awaitable<Response> requestCode(Request& req, Exchange& ex);
  asio::awaitable<Response> verifyCode(Request& req, Exchange& ex);
  asio::awaitable<Response> createToken(Request& req, Exchange& ex);
  asio::awaitable<Response> listTokens(Request& req, Exchange& ex);
  asio::awaitable<Response> revokeToken(Request& req, Exchange& ex);
  asio::awaitable<Response> startSession(Request& req, Exchange& ex);
  asio::awaitable<Response> logout(Request& req, Exchange& ex);
  asio::awaitable<Response> pushKey(Request& req, Exchange& ex);
  asio::awaitable<Response> subscribe(Request& req, Exchange& ex);
  asio::awaitable<Response> unsubscribe(Request& req, Exchange& ex);
  asio::awaitable<Response> health(Request& req, Exchange& ex);
  asio::awaitable<Response> metrics(Request& req, Exchange& ex);

  // The user for req, or the response that refuses it (401, 403 for a
  // cookie's state-changing request from another origin, or 500): a store
  // call of its own, for the calls that are not on a hot path.
  asio::awaitable<std::variant<int64_t, Response>> requireUser(const Request& req);
  // The credential req presents (no store access).
  Credential credentialOf(const Request& req) const;
  // On the store's thread, first in a request's store call: the user of
  // credential c, or 401 (unknown, expired or revoked; none at all) or 403
  // (a cookie from another origin). The one place that decides.
  static Result<Admission> admit(Store& s, const Credential& c, Millis now);
  // admit, then one post from the credential's bucket, or 429: kept by
  // the store when it keeps the limits (several instances), else here.
  // Also on the store's thread. A store call may run twice (its group was
  // undone); the store undoes its own buckets, and `taken` keeps what
  // this one took here, so a second run takes nothing more.
  Result<Admission> admitPost(Store& s, const Credential& c, Millis now, SteadyTime steadyNow,
                              std::optional<RateDecision>& taken);
  // The response that refuses an admission.
  static Response refusal(const Admission& a);
  // What a post's store call gives: who it acted for, and what its work
  // made (nothing when the post was refused or its body is not valid).
  template <class T>
  struct Posted {
    Admission who;
    std::optional<T> made;
  };
  // A post's one store call: admitPost at now, then, when admitted and
  // valid, work(store, userId) -> Result<T>.
  template <class T, class Work>
  asio::awaitable<Result<Posted<T>>> postCall(const Credential& c, bool valid, Millis now, Work work);
  // The client's address for sign-in limits (X-Forwarded-For's last entry
  // with trustProxy).
  std::string clientAddress(const Request& req) const;
  Response storeFailure(const Error& err);
  SteadyTime steadyAt(Millis wall) const;

  // Pushes content to every subscription of the user on the sender's
  // threads; a subscription the push service calls gone is deleted. With
  // waitFor, waits (without blocking the loop) until every push service
  // has answered or that time has passed, and gives how many accepted.
  asio::awaitable<size_t> pushToUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                                     std::chrono::milliseconds waitFor);
  // The same without waiting, for events that need no count.
  void pushInBackground(int64_t userId, push::PushContent content, int64_t ttlSeconds);
  // A question's push: new, answered or expired (same Topic: replaces).
  void pushQuestion(const Question& q, const char* kind);

  // Expiries and retention: one timer to the next due time.
  void schedule(Millis due);
  asio::awaitable<void> housekeeping();
  void startHousekeeping();
  // After a jump of a test clock: runs housekeeping now and re-arms.
  void followJump();

  asio::any_io_executor ex_;
  Store& store_;  // directly only before start(); then through db_
  const Logger& log_;
  StoreExecutor db_;
  ServiceSettings settings_;
  ServiceClock clock_;
  Hub hub_;
  Mailer* mailer_ = nullptr;
  BackgroundRunner runner_;
  std::string secret_;
  std::string origin_;
  push::PushSender* pushSender_ = nullptr;
  std::string pushPublicKey_;
  bool pushAllowPrivate_ = false;
  bool secureCookie_ = false;
  // The rate limits: in the store when it keeps them (several instances
  // on PostgreSQL), else in memory here.
  bool sharedLimits_ = false;
  std::mutex postLimitsMu_;  // taken on the store's thread, inside a request's call
  TokenBuckets postLimits_;
  WindowLimiter codeByAddress_;
  WindowLimiter codeByClient_;
  asio::steady_timer houseTimer_;
  std::optional<Millis> houseDue_;
  uint64_t jumpWaker_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // a posted jump checks the service still exists
  bool stopped_ = false;
  std::map<std::pair<std::string, int>, int64_t> requestCounts_;
  std::function<size_t()> connections_;
  std::function<size_t()> held_;
};

}  // namespace qp::server
