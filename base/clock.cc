#include "base/clock.h"

namespace qp {

namespace {

class RealTime final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }
};

}  // namespace

std::shared_ptr<TimeSource> realTime() {
  static const std::shared_ptr<TimeSource> clock = std::make_shared<RealTime>();
  return clock;
}

}  // namespace qp
