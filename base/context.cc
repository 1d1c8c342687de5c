#include "base/context.h"

#include <algorithm>
#include <condition_variable>

namespace qp {

const Error errCanceled = newError("context canceled");
const Error errDeadlineExceeded = newError("context deadline exceeded");

WakerRegistration::WakerRegistration(WakerRegistration&& o) noexcept : entries_(std::move(o.entries_)) {
  o.entries_.clear();
}

WakerRegistration& WakerRegistration::operator=(WakerRegistration&& o) noexcept {
  if (this != &o) {
    for (auto& [ctx, id] : entries_) ctx->removeWaker(id);
    entries_ = std::move(o.entries_);
    o.entries_.clear();
  }
  return *this;
}

WakerRegistration::~WakerRegistration() {
  for (auto& [ctx, id] : entries_) ctx->removeWaker(id);
}

Context::Context(ContextPtr parent, std::optional<TimePoint> deadline)
    : parent_(std::move(parent)), ownDeadline_(deadline) {
  deadline_ = deadline;
  if (parent_ && parent_->deadline_) {
    deadline_ = deadline_ ? std::min(*deadline_, *parent_->deadline_) : parent_->deadline_;
  }
}

ContextPtr Context::background() { return std::make_shared<Context>(nullptr, std::nullopt); }

ContextPtr Context::withCancel(const ContextPtr& parent) { return std::make_shared<Context>(parent, std::nullopt); }

ContextPtr Context::withTimeout(const ContextPtr& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, TimePoint deadline) {
  return std::make_shared<Context>(parent, deadline);
}

void Context::cancel() {
  std::map<uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelledAt_) return;
    TimePoint now = Clock::now();
    cancelledAt_ = now;
    // A deadline that already passed ended the context before this cancel.
    cancelErr_ = (ownDeadline_ && *ownDeadline_ <= now) ? errDeadlineExceeded : errCanceled;
    if (ownDeadline_ && *ownDeadline_ <= now) cancelledAt_ = *ownDeadline_;
    wakers = wakers_;
  }
  for (auto& [id, fn] : wakers) fn();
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
  auto end = firstEnd(Clock::now());
  return end ? end->second : Error();
}

WakerRegistration Context::addWaker(std::function<void()> fn) {
  WakerRegistration reg;
  for (Context* c = this; c != nullptr; c = c->parent_.get()) {
    std::lock_guard<std::mutex> lock(c->mu_);
    uint64_t id = c->nextId_++;
    c->wakers_.emplace(id, fn);
    reg.entries_.emplace_back(c->shared_from_this(), id);
  }
  return reg;
}

void Context::removeWaker(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.erase(id);
}

void sleepFor(Context& ctx, Duration d) {
  if (d <= Duration::zero() || ctx.done()) return;
  TimePoint until = Clock::now() + d;
  if (auto dl = ctx.deadline()) until = std::min(until, *dl);
  // The waker may outlive this frame only until the registration is
  // destroyed below, so a shared state keeps it safe.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto st = std::make_shared<State>();
  WakerRegistration reg = ctx.addWaker([st] {
    std::lock_guard<std::mutex> lock(st->mu);
    st->woken = true;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait_until(lock, until, [&] { return st->woken || ctx.done(); });
}

}  // namespace qp
