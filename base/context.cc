#include "base/context.h"

#include <algorithm>
#include <condition_variable>

namespace qp {

const Error errCanceled = newError("context canceled");
const Error errDeadlineExceeded = newError("context deadline exceeded");

WakerRegistration::WakerRegistration(WakerRegistration&& o) noexcept
    : entries_(std::move(o.entries_)), clock_(std::move(o.clock_)), clockId_(o.clockId_) {
  o.entries_.clear();
  o.clock_.reset();
}

WakerRegistration& WakerRegistration::operator=(WakerRegistration&& o) noexcept {
  if (this != &o) {
    clear();
    entries_ = std::move(o.entries_);
    clock_ = std::move(o.clock_);
    clockId_ = o.clockId_;
    o.entries_.clear();
    o.clock_.reset();
  }
  return *this;
}

WakerRegistration::~WakerRegistration() { clear(); }

void WakerRegistration::clear() {
  for (auto& [ctx, id] : entries_) ctx->wakers_.remove(id);
  entries_.clear();
  if (clock_) clock_->jumpWakers().remove(clockId_);
  clock_.reset();
}

Context::Context(ContextPtr parent, std::optional<TimePoint> deadline, std::shared_ptr<TimeSource> clock)
    : parent_(std::move(parent)), clock_(std::move(clock)), ownDeadline_(deadline) {
  if (!clock_) clock_ = parent_ ? parent_->clock_ : realTime();
  deadline_ = deadline;
  if (parent_ && parent_->deadline_) {
    deadline_ = deadline_ ? std::min(*deadline_, *parent_->deadline_) : parent_->deadline_;
  }
}

ContextPtr Context::background(std::shared_ptr<TimeSource> clock) {
  return std::make_shared<Context>(nullptr, std::nullopt, std::move(clock));
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  return std::make_shared<Context>(parent, std::nullopt, nullptr);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Duration timeout) {
  return withDeadline(parent, parent->now() + timeout);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, TimePoint deadline) {
  return std::make_shared<Context>(parent, deadline, nullptr);
}

void Context::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelledAt_) return;
    TimePoint now = this->now();
    cancelledAt_ = now;
    // A deadline that already passed ended the context before this cancel.
    cancelErr_ = (ownDeadline_ && *ownDeadline_ <= now) ? errDeadlineExceeded : errCanceled;
    if (ownDeadline_ && *ownDeadline_ <= now) cancelledAt_ = *ownDeadline_;
  }
  wakers_.runAll();
}

std::optional<std::pair<TimePoint, Error>> Context::firstEnd(TimePoint now) const {
  std::optional<std::pair<TimePoint, Error>> best;
  if (parent_) best = parent_->firstEnd(now);
  auto consider = [&](TimePoint t, const Error& e) {
    if (!best || t < best->first) best = std::make_pair(t, e);
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelledAt_) consider(*cancelledAt_, cancelErr_);
  }
  if (ownDeadline_ && *ownDeadline_ <= now) consider(*ownDeadline_, errDeadlineExceeded);
  return best;
}

Error Context::err() const {
  auto end = firstEnd(now());
  return end ? end->second : Error();
}

WakerRegistration Context::addWaker(std::function<void()> fn) {
  WakerRegistration reg;
  for (Context* c = this; c != nullptr; c = c->parent_.get()) {
    reg.entries_.emplace_back(c->shared_from_this(), c->wakers_.add(fn));
  }
  if (clock_->jumps()) {
    reg.clockId_ = clock_->jumpWakers().add(std::move(fn));
    reg.clock_ = clock_;
  }
  return reg;
}

void sleepFor(Context& ctx, Duration d) {
  if (d <= Duration::zero() || ctx.done()) return;
  TimePoint until = ctx.now() + d;
  if (auto dl = ctx.deadline()) until = std::min(until, *dl);
  std::mutex mu;
  std::condition_variable cv;
  bool pinged = false;
  // Destroyed before the locals it uses (declared after them), and its
  // destruction waits for a waker running on another thread.
  WakerRegistration reg = ctx.addWaker([&] {
    std::lock_guard<std::mutex> lock(mu);
    pinged = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  // A ping means a cancel or a jump of a test clock: look again.
  while (!ctx.done()) {
    TimePoint now = ctx.now();
    if (now >= until) return;
    cv.wait_for(lock, until - now, [&] { return pinged; });
    pinged = false;
  }
}

}  // namespace qp
