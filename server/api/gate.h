// Who a request acts for: the credential it presents, the user the store
// knows it by, and the post limits. Every handler asks here; it is the one
// place that decides 401, 403 and a post's 429.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/api/context.h"
#include "server/api/validate.h"
#include "server/hub.h"
#include "server/ratelimit.h"
#include "server/store/store.h"

namespace qp::server {

// What a request shows to say who it is: its bearer token, else its
// browser session cookie, as the digest the store keeps. Found on the
// loop without the store; the store then says whose it is.
struct Credential {
  enum class Kind { None, Token, Cookie };
  Kind kind = Kind::None;
  std::string hash;          // SHA-256 of the token or cookie, hex
  bool crossOrigin = false;  // a cookie sent by a page of another origin
  Scope needs = Scope::Full;  // what the route asks of the credential
};

// The refusal of an agent token on a route that needs a full one.
inline constexpr std::string_view kAgentRefused =
    "an agent token cannot do this: it may only send notifications and questions, wait for their answers and "
    "withdraw them; use a full token or the web app";

// Who a request acts for, settled inside the request's one store call:
// the user, or why not (401, 403, or 429 with its Retry-After).
struct Admission {
  int64_t userId = 0;
  Scope scope = Scope::Full;
  std::string label;  // the credential's name in records (Bearer::label)
  Millis expiresAt = 0;  // when the credential ends by itself (Bearer::expiresAt), 0: never
  std::optional<Rejection> refused;
  int64_t retryAfterSeconds = 0;
};

// When a held poll's or stream's credential ends by itself (a browser
// session's expiry; never for a token): its waits are cut there, and it
// then ends as if the credential had been revoked.
struct CredentialExpiry {
  Millis at = 0;  // wall time; 0: never

  // Whether it has passed at wall time now.
  bool passed(Millis now) const { return at > 0 && now >= at; }
  // until, or the moment it passes when that comes sooner.
  SteadyTime bound(const ServiceClock& clock, SteadyTime until) const {
    return at > 0 ? std::min(until, clock.steadyAt(at)) : until;
  }
};

class Gate {
 public:
  // sharedLimits: the store keeps the post limits (several instances on
  // PostgreSQL); otherwise they are kept here, in memory.
  Gate(const ServiceSettings& settings, const ServiceClock& clock, const Logger& log, StoreExecutor& db,
       bool sharedLimits);

  // The credential req presents (no store access), for a route that
  // needs a credential of scope `needs`: every route needs a full one but
  // the few an agent token may use, which say so.
  Credential credentialOf(const Request& req, Scope needs = Scope::Full) const;
  // On the store's thread, first in a request's store call: the user of
  // credential c, or 401 (unknown, expired or revoked; none at all) or 403
  // (a cookie from another origin; an agent token where the route needs a
  // full one).
  static Result<Admission> admit(Store& s, const Credential& c, Millis now);
  // admit, then one post from the credential's bucket, or 429. Also on
  // the store's thread. A store call may run twice (its group was
  // undone); the store undoes its own buckets, and `taken` keeps what
  // this one took in memory, so a second run takes nothing more.
  Result<Admission> admitPost(Store& s, const Credential& c, Millis now, SteadyTime steadyNow,
                              std::optional<RateDecision>& taken);
  // The response that refuses an admission.
  static Response refusal(const Admission& a);
  // The 401 of a held poll whose credential ended while it was held.
  static Response credentialEnded();
  // Who a poll or stream of req, held with credential c for userId, acts
  // for (the client only behind a trusted proxy: otherwise the listener
  // bounds each peer address).
  Holder holder(const Request& req, const Credential& c, int64_t userId) const;
  // The 429 of a poll or stream past its bounds.
  static Response tooManyHeld(HoldAdmission refused);
  // The key of the store calls that write for credential c (see
  // StoreExecutor): 0 for none.
  static uint64_t callKey(const Credential& c) {
    return c.hash.empty() ? 0 : StoreExecutor::keyOf(c.hash);
  }
  // The client's key for limits: its address (X-Forwarded-For's last
  // entry with trustProxy), IPv6 by its /64 (clientKey).
  std::string clientOf(const Request& req) const;

  // The user for req, or the response that refuses it (401, 403, or 500):
  // a store call of its own, for the calls that are not on a hot path.
  asio::awaitable<std::variant<int64_t, Response>> requireUser(const Request& req, Scope needs = Scope::Full);
  asio::awaitable<std::variant<int64_t, Response>> requireUser(Credential c);
  // The same, giving the whole admission (who, and until when).
  asio::awaitable<std::variant<Admission, Response>> require(Credential c);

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

 private:
  const ServiceSettings& settings_;
  const ServiceClock& clock_;
  const Logger& log_;
  StoreExecutor& db_;
  bool sharedLimits_;
  std::mutex postLimitsMu_;  // taken on the store's thread, inside a request's call
  TokenBuckets postLimits_;
};

template <class T, class Work>
asio::awaitable<Result<Gate::Posted<T>>> Gate::postCall(const Credential& c, bool valid, Millis now, Work work) {
  SteadyTime steadyNow = clock_.steady();
  std::optional<RateDecision> taken;
  co_return co_await db_.call([&](Store& s) -> Result<Posted<T>> {
    Posted<T> p;
    auto who = admitPost(s, c, now, steadyNow, taken);
    if (!who.ok()) return who.err();
    p.who = who.value();
    if (p.who.refused || !valid) return p;
    auto made = work(s, p.who.userId);
    if (!made.ok()) return made.err();
    p.made = std::move(made.value());
    return p;
  }, callKey(c));
}

}  // namespace qp::server
