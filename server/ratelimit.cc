#include "server/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace qp {
namespace {

// The fewest kept keys at which a sweep runs; after a sweep the next one
// runs when the count has doubled, so sweeping costs O(1) per request.
constexpr size_t kMinSweep = 1024;

// Whole seconds, rounded up and at least 1, of a duration in seconds.
int64_t ceilSeconds(double seconds) { return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds))); }

double secondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

TokenBuckets::TokenBuckets(double burst, double rate)
    : burst_(std::max(1.0, burst)), rate_(std::max(0.0, rate)), sweepAt_(kMinSweep) {}

RateDecision TokenBuckets::take(std::string_view key, TimePoint now) {
  if (rate_ == 0) return {};
  if (buckets_.size() >= sweepAt_) dropFull(now);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    buckets_.emplace(std::string(key), Bucket{burst_ - 1, now});
    return {};
  }
  Bucket& b = it->second;
  if (now > b.last) {
    b.tokens = std::min(burst_, b.tokens + secondsBetween(b.last, now) * rate_);
    b.last = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {};
  }
  return {false, ceilSeconds((1 - b.tokens) / rate_)};
}

void TokenBuckets::dropFull(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const Bucket& b = it->second;
    bool full = b.tokens + std::max(0.0, secondsBetween(b.last, now)) * rate_ >= burst_;
    it = full ? buckets_.erase(it) : std::next(it);
  }
  sweepAt_ = std::max(kMinSweep, buckets_.size() * 2);
}

}  // namespace qp
