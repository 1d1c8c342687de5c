// The store's own thread: store calls run there, one at a time, and the
// calling coroutine resumes on the event loop with the result, so the
// loop never waits on the disk. The Store stays synchronous.
//
// Calls that queue up while the thread is busy run as one group: where
// the store can (SQLite) in one transaction, so one commit serves them
// all (and the several store methods of a lone call); elsewhere each call
// alone. When a call of a group fails, nothing of the group is kept and
// each call runs again on its own, so a failing call never takes another's
// work with it. Either way a caller resumes only once its work is
// committed, so a reply sent after it survives a crash of the process.
//
// What the calls changed (server/store/change.h) goes, once committed, to
// one publisher on the event loop, before the callers of the group resume
// there: the changes of an undone group are dropped with it and come again
// from the calls run alone, so each committed change is published exactly
// once. Calls therefore run twice safely as long as everything outside the
// database happens in the publisher.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/log.h"
#include "server/store/store.h"

namespace qp::server {

namespace asio = boost::asio;

// Settings of the store's thread; the defaults are the service's.
struct StoreExecutorSettings {
  size_t maxGroup = 256;                       // calls committed together at most
  std::chrono::milliseconds quietAfter{200};   // idle time before the store's quiet upkeep
};

class StoreExecutor {
 public:
  // With loop, the thread is woken once per turn of that event loop, after
  // the turn's handlers have queued their calls, so that the calls of all
  // requests handled in one turn commit together; without it, at once.
  StoreExecutor(Store& store, const Logger& log, asio::any_io_executor loop = {},
                StoreExecutorSettings settings = {});
  // Runs what is still queued, then joins the thread.
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  // Starts the thread, which owns the store from then on (before, the
  // store may be used directly). Calls made before wait in the queue.
  void start();
  // Runs what is queued, then ends the thread (the destructor does it too).
  void stop();

  // Runs fn(store) on the store's thread and gives its result to the
  // awaiting coroutine, on that coroutine's executor, once committed. fn
  // must only call the store and read what it captured.
  template <class Fn>
  auto call(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, Store&>>;

  // Runs fn(store) on the store's thread without waiting for it.
  void post(std::function<void(Store&)> fn);

  // Receives the changes of one committed group (or lone call), never
  // empty, oldest first.
  using Publisher = std::function<void(std::vector<Change>&&)>;
  // Sets the publisher, run on ex (the event loop), and turns the store's
  // change recording on. Set before start; changes committed before it is
  // set are published with the first group after.
  void setPublisher(asio::any_io_executor ex, Publisher publish);

  // Groups committed as one transaction so far (for tests).
  uint64_t groupsCommitted() const;

  // One queued call.
  class Job {
   public:
    virtual ~Job() = default;
    // Runs the call (again, when a group's commit failed and the group is
    // run call by call).
    virtual void run(Store& store) = 0;
    // Hands the result to the caller; once.
    virtual void finish() = 0;
  };

 private:
  template <class Fn, class Handler, class R>
  class TypedJob;

  void enqueue(std::unique_ptr<Job> job);
  void wake();
  void loop();
  void runGroup(std::deque<std::unique_ptr<Job>>& group);
  // Hands what the store committed since the last time to the publisher.
  void publish();

  Store& store_;
  const Logger& log_;
  asio::any_io_executor loop_;
  StoreExecutorSettings settings_;
  asio::any_io_executor publishOn_;
  std::shared_ptr<Publisher> publisher_;
  mutable std::mutex mu_;
  bool wakePosted_ = false;  // a wake is queued on the loop
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  uint64_t groups_ = 0;
  std::thread thread_;
};

template <class Fn, class Handler, class R>
class StoreExecutor::TypedJob final : public StoreExecutor::Job {
 public:
  TypedJob(Fn fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void run(Store& store) override { result_.emplace(fn_(store)); }

  void finish() override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), r = std::move(*result_)]() mutable { std::move(h)(std::move(r)); });
    work_ = asio::any_io_executor();
  }

 private:
  Fn fn_;
  Handler handler_;
  // Keeps the caller's event loop running until the result is back.
  asio::any_io_executor work_;
  std::optional<R> result_;
};

template <class Fn>
auto StoreExecutor::call(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, Store&>> {
  using R = std::invoke_result_t<Fn&, Store&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [this](auto handler, Fn f) {
        enqueue(std::make_unique<TypedJob<Fn, decltype(handler), R>>(std::move(f), std::move(handler)));
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace qp::server
