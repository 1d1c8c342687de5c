#include "server/ratelimit.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One request in a scripted sequence: when (after the start), by whom,
// and what the limiter must say.
struct Step {
  milliseconds at;
  std::string key;
  bool allowed;
  int64_t retryAfter;  // checked when refused
};

template <class Limiter>
void runSteps(Limiter& limiter, const std::vector<Step>& steps) {
  TimePoint start{seconds(1000)};
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    RateDecision d = limiter.take(s.key, start + s.at);
    EXPECT_EQ(d.allowed, s.allowed) << "step " << i;
    if (!s.allowed) {
      EXPECT_EQ(d.retryAfterSeconds, s.retryAfter) << "step " << i;
    }
  }
}

TEST(TokenBuckets, BurstThenRate) {
  struct Case {
    const char* name;
    double burst, rate;
    std::vector<Step> steps;
  } cases[] = {
      {"burst of 3, then one a second",
       3,
       1,
       {{milliseconds(0), "a", true, 0},
        {milliseconds(0), "a", true, 0},
        {milliseconds(0), "a", true, 0},
        {milliseconds(0), "a", false, 1},
        {milliseconds(999), "a", false, 1},
        {milliseconds(1000), "a", true, 0},
        {milliseconds(1000), "a", false, 1}}},
      {"keys are independent",
       1,
       1,
       {{milliseconds(0), "a", true, 0}, {milliseconds(0), "b", true, 0}, {milliseconds(0), "a", false, 1}}},
      {"slow rate: Retry-After rounds up to the next token",
       1,
       0.1,
       {{milliseconds(0), "a", true, 0}, {milliseconds(0), "a", false, 10}, {milliseconds(2500), "a", false, 8}}},
      {"refill stops at the burst",
       2,
       1,
       {{milliseconds(0), "a", true, 0},
        {milliseconds(0), "a", true, 0},
        {milliseconds(60000), "a", true, 0},
        {milliseconds(60000), "a", true, 0},
        {milliseconds(60000), "a", false, 1}}},
      {"a rate of 0 turns the limit off",
       1,
       0,
       {{milliseconds(0), "a", true, 0}, {milliseconds(0), "a", true, 0}, {milliseconds(0), "a", true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBuckets limiter(c.burst, c.rate);
    runSteps(limiter, c.steps);
  }
}

// Buckets that are full again are dropped once many keys are kept, and
// the ones still draining are kept with their state.
TEST(TokenBuckets, MemoryIsBounded) {
  TokenBuckets limiter(2, 1);
  TimePoint t{seconds(1000)};
  for (int i = 0; i < 100000; i++) limiter.take("k" + std::to_string(i), t + seconds(i / 1000));
  EXPECT_LT(limiter.size(), 5000u);
  TimePoint late = t + seconds(200);
  limiter.take("drained", late);
  limiter.take("drained", late);
  for (int i = 0; i < 3000; i++) limiter.take("x" + std::to_string(i), late);
  EXPECT_FALSE(limiter.take("drained", late).allowed);
  TokenBuckets off(1, 0);
  off.take("a", t);
  EXPECT_EQ(off.size(), 0u);
}

}  // namespace
}  // namespace qp
