// Cancellation contexts: a root that a signal cancels, and children with a
// deadline or a cancel of their own. Blocked operations register a waker
// and are woken at once on cancellation; deadlines are read by the waiters
// themselves, so no timer thread exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace qp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// "context canceled": the context, or an ancestor, was cancelled.
extern const Error errCanceled;
// "context deadline exceeded": the context's (or an ancestor's) deadline passed.
extern const Error errDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Keeps a waker registered on a context and all its ancestors; removes it
// when destroyed.
class WakerRegistration {
 public:
  WakerRegistration() = default;
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;
  WakerRegistration(WakerRegistration&&) noexcept;
  WakerRegistration& operator=(WakerRegistration&&) noexcept;
  ~WakerRegistration();

 private:
  friend class Context;
  std::vector<std::pair<ContextPtr, uint64_t>> entries_;
};

// A node of the cancellation tree. Thread-safe: cancel() may be called from
// any thread (the signal watcher) while another waits on the context.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context: never cancelled except by cancel(), no deadline.
  static ContextPtr background();

  // A child cancelled with its parent or by its own cancel().
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends `timeout` after now (on the real monotonic clock).
  static ContextPtr withTimeout(const ContextPtr& parent, Duration timeout);
  static ContextPtr withDeadline(const ContextPtr& parent, TimePoint deadline);

  // Cancels this context and its descendants, waking every waiter. Only the
  // first call counts; later calls do nothing.
  void cancel();

  // Null while live; errCanceled or errDeadlineExceeded once ended, the
  // earliest event in the chain deciding.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> deadline() const { return deadline_; }

  // Registers fn to run (on the cancelling thread) when this context or an
  // ancestor is cancelled. fn must be quick and must not block; it does not
  // run for a deadline passing, which waiters observe through deadline().
  WakerRegistration addWaker(std::function<void()> fn);

  Context(ContextPtr parent, std::optional<TimePoint> deadline);

 private:
  void removeWaker(uint64_t id);
  // The time and error of the earliest end in the chain, if any.
  std::optional<std::pair<TimePoint, Error>> firstEnd(TimePoint now) const;

  friend class WakerRegistration;
  ContextPtr parent_;
  std::optional<TimePoint> deadline_;  // own deadline folded with the parent's
  std::optional<TimePoint> ownDeadline_;
  mutable std::mutex mu_;
  std::optional<TimePoint> cancelledAt_;
  Error cancelErr_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> wakers_;
};

// Cancels a derived context when it goes out of scope, so that its limit
// is released as soon as the call it bounds returns.
class ScopedContext {
 public:
  explicit ScopedContext(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() {
    if (ctx_) ctx_->cancel();
  }
  Context& operator*() const { return *ctx_; }
  Context* operator->() const { return ctx_.get(); }
  const ContextPtr& ptr() const { return ctx_; }

 private:
  ContextPtr ctx_;
};

// Waits for `d` or until ctx ends (cancelled or past its deadline),
// whichever comes first. Returns at once for d <= 0 or an ended context.
void sleepFor(Context& ctx, Duration d);

}  // namespace qp
