// The time of a run: one source that Env::now and every context of a tree
// read. The program uses the real monotonic clock; a test uses a clock of
// its own that moves only when told to (testing/fake_clock.h), so time
// limits and pauses are tested without waiting.
#pragma once

#include <chrono>
#include <memory>

#include "base/wakers.h"

namespace qp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A source of the current time. A source that can jump (a test clock) runs
// its jump wakers after every jump, so that waiters re-read the time and
// notice a deadline that passed.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
  // Whether the time can jump; the real clock never does.
  virtual bool jumps() const { return false; }
  // The wakers to run after a jump (see jumps()).
  WakerList& jumpWakers() { return jumpWakers_; }

 private:
  WakerList jumpWakers_;
};

// The real monotonic clock, shared by the whole process.
std::shared_ptr<TimeSource> realTime();

}  // namespace qp
