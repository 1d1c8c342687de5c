// The store's threads: store calls run there, and the calling coroutine
// resumes on the event loop with the result, so the loop never waits on
// the disk. The Store stays synchronous.
//
// SQLite has one thread over its one connection. PostgreSQL has a small
// pool (openPool): each thread owns a store over a connection of its own,
// and takes what is queued when it is free, so several groups run at
// once. Calls that queue up while the threads are busy run as one group,
// in one transaction, so one commit serves them all (and the several
// store methods of a lone call). When a call of a group fails, nothing of
// the group is kept: a group undone only because a user's lock was held
// by another writer (see the lock order in sql_store.cc) runs again with
// the users' locks it needed taken first, in ascending order; otherwise,
// or when that fails too, each call runs again on its own, so a failing
// call never takes another's work with it. Either way a caller resumes
// only once its work is committed, so a reply sent after it survives a
// crash of the process.
//
// What the calls changed (server/store/change.h) goes, once committed, to
// one publisher on the event loop, before the callers of the group resume
// there: the changes of an undone group are dropped with it and come again
// from the calls run alone, so each committed change is published exactly
// once. Calls therefore run twice safely as long as everything outside the
// database happens in the publisher.
//
// A call may name the credential it writes for (its key): while a
// thread's group holds calls of a key, the other threads leave that key's
// calls queued for it, so the pool's groups do not wait for each other's
// locks of the same user, and one key's calls commit in the order they
// came.
//
// The order of publication, across the pool's threads: each transaction
// with changes takes a number from one counter just before it sends its
// commit, and the changes are published in the order of those numbers,
// each group's after every group numbered before it (a group whose number
// came earlier but whose commit is still on its way holds the later ones,
// and their callers, back until it ends). A transaction that waited for
// another's lock or read its rows sends its commit after the other's
// commit was sent, so it is published after it: two groups of one user
// are published in the order they committed, as on one connection, and a
// poll or stream woken by a change finds in the store everything it
// announces and everything committed before it. The callers of a group
// that changed nothing resume as soon as it has committed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/log.h"
#include "server/store/store.h"

namespace qp::server {

namespace asio = boost::asio;

// Settings of the store's threads; the defaults are the service's.
struct StoreExecutorSettings {
  size_t maxGroup = 256;                       // calls committed together at most
  std::chrono::milliseconds quietAfter{200};   // idle time before the store's quiet upkeep
};

class StoreExecutor {
 public:
  // With loop, a free thread is woken once per turn of that event loop,
  // after the turn's handlers have queued their calls, so that the calls
  // of all requests handled in one turn commit together; without it, at
  // each call.
  StoreExecutor(Store& store, const Logger& log, asio::any_io_executor loop = {},
                StoreExecutorSettings settings = {});
  // Runs what is still queued, then joins the threads.
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  // Makes the pool `connections` strong where the store can have several
  // (PostgreSQL: store.openAnother() for each after the first), each with
  // a thread of its own once started; SQLite keeps its one. Call before
  // start; fails when a connection cannot be made.
  Error openPool(size_t connections);

  // Starts the threads, which own the stores from then on (before, the
  // store may be used directly). Calls made before wait in the queue.
  void start();
  // Runs what is queued, then ends every thread (the destructor does it
  // too).
  void stop();

  // Runs fn(store) on a store's thread and gives its result to the
  // awaiting coroutine, on that coroutine's executor, once committed. fn
  // must only call the store and read what it captured. key (not 0):
  // the credential the call writes for (keyOf), see above.
  template <class Fn>
  auto call(Fn fn, uint64_t key = 0) -> asio::awaitable<std::invoke_result_t<Fn&, Store&>>;

  // The key of a credential's calls, from its hash; never 0.
  static uint64_t keyOf(std::string_view credentialHash);

  // Runs fn(store) on a store's thread without waiting for it.
  void post(std::function<void(Store&)> fn);

  // Receives the changes of one committed group (or lone call), never
  // empty, oldest first; groups in the order of publication above.
  using Publisher = std::function<void(std::vector<Change>&&)>;
  // Sets the publisher, run on ex (the event loop), and turns the stores'
  // change recording on. Set before start; changes committed before it is
  // set are not published.
  void setPublisher(asio::any_io_executor ex, Publisher publish);

  // Groups committed as one transaction so far, and of those the ones
  // that committed when run again with their users' locks taken first
  // (for tests).
  uint64_t groupsCommitted() const;
  uint64_t groupsRunAgain() const;
  // The threads (and connections) once started: 1 on SQLite.
  size_t connections() const { return stores_.size(); }

  // One queued call.
  class Job {
   public:
    virtual ~Job() = default;
    // Runs the call (again, when its group was undone and runs again or
    // call by call).
    virtual void run(Store& store) = 0;
    // Hands the result to the caller; once.
    virtual void finish() = 0;
    uint64_t key = 0;  // the credential's key, or 0
  };

 private:
  template <class Fn, class Handler, class R>
  class TypedJob;

  using Jobs = std::vector<std::unique_ptr<Job>>;
  // What waits for its turn to be published: a transaction's changes and
  // the jobs to finish after them.
  struct Settled {
    std::vector<Change> changes;
    Jobs jobs;
  };

  void enqueue(std::unique_ptr<Job> job);
  void wake();
  void loop(Store& store);
  // Takes the next group from the queue (under mu_): the calls whose key
  // no other thread's group holds, claiming their keys into mine.
  Jobs takeGroup(std::vector<uint64_t>& mine);
  // Ends the claims of mine (under mu_).
  void release(std::vector<uint64_t>& mine);
  // Runs the calls of group on store and hands each its result once its
  // work is committed and published.
  void runGroup(Store& store, Jobs group);
  // Runs the jobs once more in one group, with the users' locks taken
  // first; null when it committed (then the jobs are settled and gone),
  // else why not.
  Error runAgain(Store& store, Jobs& group, const std::vector<int64_t>& users);
  // Takes what store committed since the last time and publishes it in
  // its turn, with jobs finished after it (at once when it committed
  // nothing); publishes, in turn, what it made ready.
  void settle(Store& store, Jobs jobs);
  // Posts one committed group's changes to the publisher on its loop
  // (nothing when there are none).
  void handOver(std::vector<Change>&& changes);
  // The next number in the order of publication.
  uint64_t nextOrder() { return ++lastOrder_; }

  Store& store_;
  std::vector<std::unique_ptr<Store>> more_;  // the pool's other stores
  std::vector<Store*> stores_;                // every store, store_ first
  const Logger& log_;
  asio::any_io_executor loop_;
  StoreExecutorSettings settings_;
  asio::any_io_executor publishOn_;
  std::shared_ptr<Publisher> publisher_;
  mutable std::mutex mu_;
  bool wakePosted_ = false;  // a wake is queued on the loop
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  // The keys the groups running now hold, each with its thread's list.
  std::unordered_map<uint64_t, const std::vector<uint64_t>*> claimed_;
  bool started_ = false;
  bool stopping_ = false;
  uint64_t groups_ = 0;
  uint64_t groupsAgain_ = 0;
  std::vector<std::thread> threads_;

  std::atomic<uint64_t> lastOrder_{0};  // the last number taken
  std::mutex publishMu_;                // guards what follows
  uint64_t published_ = 0;              // the last number published
  std::map<uint64_t, Settled> waiting_;  // settled, not yet in turn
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
auto StoreExecutor::call(Fn fn, uint64_t key) -> asio::awaitable<std::invoke_result_t<Fn&, Store&>> {
  using R = std::invoke_result_t<Fn&, Store&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [this, key](auto handler, Fn f) {
        auto job = std::make_unique<TypedJob<Fn, decltype(handler), R>>(std::move(f), std::move(handler));
        job->key = key;
        enqueue(std::move(job));
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace qp::server
