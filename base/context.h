// Cancellation contexts: a root that a signal cancels, and children with a
// deadline or a cancel of their own. Blocked operations register a waker
// and are woken at once on cancellation; deadlines are read by the waiters
// themselves, so no timer thread exists. A tree reads the time of its
// root's TimeSource (base/clock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wakers.h"

namespace qp {

// "context canceled": the context, or an ancestor, was cancelled.
extern const Error errCanceled;
// "context deadline exceeded": the context's (or an ancestor's) deadline passed.
extern const Error errDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Keeps a waker registered on a context and all its ancestors (and on a
// test clock's jumps); removes it when destroyed. Once the destructor has
// returned the waker is neither running nor will it run, even when a
// cancel on another thread had already picked it: the destructor waits for
// it to return. So a waker may use the frame that registered it, as long
// as the registration is destroyed before that frame ends; and a waker
// must never wait for the thread that holds its registration.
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
  void clear();
  std::vector<std::pair<ContextPtr, uint64_t>> entries_;
  std::shared_ptr<TimeSource> clock_;  // a clock that jumps, if registered on it
  uint64_t clockId_ = 0;
};

// A node of the cancellation tree. Thread-safe: cancel() may be called from
// any thread (the signal watcher) while another waits on the context.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context: never cancelled except by cancel(), no deadline; its
  // tree reads the time of clock (the real clock when null).
  static ContextPtr background(std::shared_ptr<TimeSource> clock = nullptr);

  // A child cancelled with its parent or by its own cancel().
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends `timeout` after now (on the tree's clock).
  static ContextPtr withTimeout(const ContextPtr& parent, Duration timeout);
  static ContextPtr withDeadline(const ContextPtr& parent, TimePoint deadline);

  // The current time on the tree's clock.
  TimePoint now() const { return clock_->now(); }
  const std::shared_ptr<TimeSource>& clock() const { return clock_; }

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
  // ancestor is cancelled, and after each jump of a test clock. fn must be
  // quick and must not block; it does not run for a deadline passing on
  // the real clock, which waiters observe through deadline(). The rule for
  // its lifetime is WakerRegistration's.
  WakerRegistration addWaker(std::function<void()> fn);

  Context(ContextPtr parent, std::optional<TimePoint> deadline, std::shared_ptr<TimeSource> clock);

 private:
  // The time and error of the earliest end in the chain, if any.
  std::optional<std::pair<TimePoint, Error>> firstEnd(TimePoint now) const;

  friend class WakerRegistration;
  ContextPtr parent_;
  std::shared_ptr<TimeSource> clock_;
  std::optional<TimePoint> deadline_;  // own deadline folded with the parent's
  std::optional<TimePoint> ownDeadline_;
  mutable std::mutex mu_;
  std::optional<TimePoint> cancelledAt_;
  Error cancelErr_;
  WakerList wakers_;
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

// Waits for `d` on ctx's clock or until ctx ends (cancelled or past its
// deadline), whichever comes first. Returns at once for d <= 0 or an ended
// context.
void sleepFor(Context& ctx, Duration d);

}  // namespace qp
