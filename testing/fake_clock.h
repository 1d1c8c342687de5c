// A clock for tests that moves only when told to: contexts made on it
// (Context::background(clock)) time out when it passes their deadlines,
// and every advance wakes their waiters so that they notice at once.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace qp::testing {

class FakeClock final : public TimeSource {
 public:
  // Starts at the real clock's reading, so code that still reads the real
  // clock sees differences of a sensible size.
  FakeClock() : now_(Clock::now()) {}
  TimePoint now() const override;
  bool jumps() const override { return true; }
  // Moves the time forward by d, then wakes every waiter on the clock.
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace qp::testing
