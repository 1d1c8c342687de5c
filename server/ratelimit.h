// Rate limits keyed by text (a token's hash, an address), driven by the
// time the caller passes in, so they need no timer and tests need no
// waiting. Memory stays bounded: a key that has nothing to remember is
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

namespace qp {

// The outcome of a rate-limited request: allowed, or refused with the
// whole seconds (at least 1) after which it may succeed (Retry-After).
struct RateDecision {
  bool allowed = true;
  int64_t retryAfterSeconds = 0;
};

// A token bucket per key: `burst` requests at once, refilled at `rate` a
// second. A rate of 0 turns the limit off (every request is allowed and
// nothing is kept).
class TokenBuckets {
 public:
  TokenBuckets(double burst, double rate);

  // Takes one token from key's bucket at time now, or refuses when it is
  // empty. Buckets that have filled up again are dropped now and then.
  RateDecision take(std::string_view key, TimePoint now);

  // How many buckets are kept (for tests and /metrics).
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  void dropFull(TimePoint now);

  double burst_;
  double rate_;
  std::unordered_map<std::string, Bucket> buckets_;
  size_t sweepAt_;
};

// At most `limit` requests per key in any sliding window of `window`
// (5 an hour per address; 20 an hour per client address). Only allowed
// requests count. Keys whose requests have all left the window are
// dropped now and then.
class WindowLimiter {
 public:
  WindowLimiter(size_t limit, Duration window);

  // Whether key may make a request at now, without counting it.
  RateDecision check(std::string_view key, TimePoint now) const;
  // Counts a request of key at now (whether or not it was allowed).
  void record(std::string_view key, TimePoint now);
  // check, then record when allowed: the usual single call.
  RateDecision take(std::string_view key, TimePoint now);

  // How many keys are kept (for tests).
  size_t size() const { return keys_.size(); }

 private:
  void dropExpired(TimePoint now);

  size_t limit_;
  Duration window_;
  // The times of each key's counted requests in the window, oldest first.
  std::unordered_map<std::string, std::deque<TimePoint>> keys_;
  size_t sweepAt_;
};

}  // namespace qp
