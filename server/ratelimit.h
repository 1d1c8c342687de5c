// Rate limits keyed by text (a token's hash, an address), driven by the
// time the caller passes in, so they need no timer and tests need no
// waiting. Memory stays bounded: a key that has nothing to remember is
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace qp
