#include "testing/fake_clock.h"

namespace qp::testing {

TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  jumpWakers().runAll();
}

}  // namespace qp::testing
