#include "server/store/executor.h"

#include <algorithm>

namespace qp::server {
namespace {

// A call whose result nobody waits for.
class DetachedJob final : public StoreExecutor::Job {
 public:
  explicit DetachedJob(std::function<void(Store&)> fn) : fn_(std::move(fn)) {}
  void run(Store& store) override { fn_(store); }
  void finish() override {}

 private:
  std::function<void(Store&)> fn_;
};

// How many times a group undone for a user's lock held elsewhere runs
// again with the locks it needed taken first, before its calls run alone.
constexpr int kRunsAgain = 3;

}  // namespace

StoreExecutor::StoreExecutor(Store& store, const Logger& log, asio::any_io_executor loop,
                             StoreExecutorSettings settings)
    : store_(store), stores_{&store}, log_(log), loop_(std::move(loop)), settings_(settings) {}

StoreExecutor::~StoreExecutor() {
  try {
    stop();
  } catch (...) {
    // stop() runs what is still queued when the threads never started; a
    // failure there has no caller left to tell.
  }
}

Error StoreExecutor::openPool(size_t connections) {
  while (stores_.size() < connections) {
    auto another = store_.openAnother();
    if (!another.ok()) return wrapError("the pool's connection " + std::to_string(stores_.size() + 1) + ": ",
                                        another.err());
    if (!another.value()) break;  // one writer only
    if (publisher_) another.value()->recordChanges(true, [this] { return nextOrder(); });
    stores_.push_back(another.value().get());
    more_.push_back(std::move(another.value()));
  }
  return nullptr;
}

void StoreExecutor::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  // What the stores committed while used directly takes its turn first.
  for (Store* s : stores_) settle(*s, {});
  std::lock_guard<std::mutex> lock(mu_);
  for (Store* s : stores_) threads_.emplace_back([this, s] { loop(*s); });
}

void StoreExecutor::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  if (!threads.empty()) {
    for (std::thread& t : threads) t.join();
    return;
  }
  // Never started: what was queued runs here, so no caller waits forever.
  for (;;) {
    Jobs rest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (!queue_.empty()) {
        rest.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (rest.empty()) return;
    runGroup(store_, std::move(rest));
  }
}

void StoreExecutor::post(std::function<void(Store&)> fn) { enqueue(std::make_unique<DetachedJob>(std::move(fn))); }

void StoreExecutor::setPublisher(asio::any_io_executor ex, Publisher publish) {
  publishOn_ = std::move(ex);
  publisher_ = std::make_shared<Publisher>(std::move(publish));
  for (Store* s : stores_) s->recordChanges(true, [this] { return nextOrder(); });
}

void StoreExecutor::settle(Store& store, Jobs jobs) {
  std::vector<CommittedChanges> committed;
  if (publisher_) committed = store.takeChanges();
  std::lock_guard<std::mutex> lock(publishMu_);
  uint64_t last = 0;  // the jobs' last number
  for (CommittedChanges& c : committed) {
    if (c.order == 0) {
      // Unnumbered (committed before the order was set): in no one's way.
      handOver(std::move(c.changes));
      continue;
    }
    waiting_[c.order].changes = std::move(c.changes);
    last = std::max(last, c.order);
  }
  if (last == 0) {
    // Nothing of theirs to publish: they wait for no one.
    for (auto& job : jobs) job->finish();
    return;
  }
  Jobs& after = waiting_[last].jobs;
  for (auto& job : jobs) after.push_back(std::move(job));
  // Everything now in turn, in order: the publisher's post goes to the
  // loop before the callers' results, so it runs first there.
  while (!waiting_.empty() && waiting_.begin()->first == published_ + 1) {
    Settled& next = waiting_.begin()->second;
    handOver(std::move(next.changes));
    for (auto& job : next.jobs) job->finish();
    waiting_.erase(waiting_.begin());
    ++published_;
  }
}

uint64_t StoreExecutor::groupsCommitted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_;
}

void StoreExecutor::handOver(std::vector<Change>&& changes) {
  if (changes.empty()) return;
  asio::post(publishOn_, [p = publisher_, ch = std::move(changes)]() mutable { (*p)(std::move(ch)); });
}

uint64_t StoreExecutor::groupsRunAgain() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groupsAgain_;
}

void StoreExecutor::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (!loop_) {
      // No loop to wait for: woken at once.
    } else if (wakePosted_) {
      return;
    } else {
      wakePosted_ = true;
    }
  }
  if (!loop_) {
    cv_.notify_one();
    return;
  }
  // Behind the handlers already due in this turn, which may queue more.
  asio::post(loop_, [this] { wake(); });
}

void StoreExecutor::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wakePosted_ = false;
  }
  cv_.notify_one();
}

uint64_t StoreExecutor::keyOf(std::string_view credentialHash) {
  // FNV-1a; a hash is already well mixed.
  uint64_t h = 14695981039346656037ULL;
  for (char c : credentialHash) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h == 0 ? 1 : h;
}

StoreExecutor::Jobs StoreExecutor::takeGroup(std::vector<uint64_t>& mine) {
  Jobs group;
  if (stores_.size() == 1) {
    // One thread: nobody else to leave calls for.
    while (!queue_.empty() && group.size() < settings_.maxGroup) {
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return group;
  }
  // The calls of keys another group holds stay queued, in their order.
  // The look goes no further than a few groups' worth, so a flood of one
  // key held elsewhere costs each look a bounded time.
  const size_t lookAt = std::min(queue_.size(), 4 * settings_.maxGroup);
  size_t kept = 0;
  for (size_t i = 0; i < lookAt; ++i) {
    std::unique_ptr<Job>& job = queue_[i];
    const uint64_t key = job->key;
    bool free = key == 0;
    if (!free && group.size() < settings_.maxGroup) {
      auto [it, added] = claimed_.try_emplace(key, &mine);
      if (added) mine.push_back(key);
      free = it->second == &mine;
    }
    if (!free || group.size() >= settings_.maxGroup) {
      if (kept != i) queue_[kept] = std::move(job);
      ++kept;
      continue;
    }
    group.push_back(std::move(job));
  }
  // Close the gap the taken calls left before the ones not looked at.
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.begin() + static_cast<std::ptrdiff_t>(lookAt));
  return group;
}

void StoreExecutor::release(std::vector<uint64_t>& mine) {
  for (uint64_t key : mine) claimed_.erase(key);
  mine.clear();
}

void StoreExecutor::loop(Store& store) {
  bool wantQuiet = false;
  std::chrono::steady_clock::time_point quietAt;
  std::vector<uint64_t> mine;  // the keys this thread's group holds
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!mine.empty()) {
      release(mine);
      // Calls left for this group's keys may be another thread's now.
      if (!queue_.empty()) cv_.notify_all();
    }
    Jobs group = takeGroup(mine);
    if (group.empty()) {
      // Nothing this thread may take: what is queued belongs to keys the
      // other threads hold, and they take it once their groups end.
      // When stopping, those threads run it.
      if (stopping_) return;
      if (wantQuiet) {
        // One wake-up after the calls stop, for the store's upkeep;
        // nothing periodic while idle.
        if (cv_.wait_until(lock, quietAt) == std::cv_status::timeout) {
          lock.unlock();
          (void)store.upkeep(true);
          lock.lock();
          wantQuiet = false;
        }
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    // More than one group's worth: another thread takes the rest.
    const bool more = !queue_.empty();
    lock.unlock();
    if (more) cv_.notify_one();
    runGroup(store, std::move(group));
    wantQuiet = store.upkeep(false);
    if (wantQuiet) quietAt = std::chrono::steady_clock::now() + settings_.quietAfter;
    lock.lock();
  }
}

Error StoreExecutor::runAgain(Store& store, Jobs& group, const std::vector<int64_t>& users) {
  if (!store.beginBatch()) return newError("database: could not begin the group again");
  if (Error e = store.lockUsersFirst(users)) {
    (void)store.endBatch(false);
    return e;
  }
  for (auto& job : group) job->run(store);
  if (Error e = store.endBatch(true)) return e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++groups_;
    ++groupsAgain_;
  }
  settle(store, std::move(group));
  return nullptr;
}

void StoreExecutor::runGroup(Store& store, Jobs group) {
  if (store.beginBatch()) {
    for (auto& job : group) job->run(store);
    Error err = store.endBatch(true);
    if (!err) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++groups_;
      }
      settle(store, std::move(group));
      return;
    }
    // Undone for a user's lock held by another writer: again, with the
    // locks it met taken first in order (each run meets at least one more).
    std::vector<int64_t> users = store.missedLocks();
    for (int i = 0; i < kRunsAgain && !users.empty(); ++i) {
      err = runAgain(store, group, users);
      if (!err) return;
      users = store.missedLocks();
    }
    // Nothing of the group was kept: each call runs again on its own (a
    // group that kept meeting other writers' locks is no fault).
    const std::string why = "a group of store calls was undone, running them one by one: " + err.message();
    if (users.empty()) {
      log_.warn(why);
    } else {
      log_.debug(why);
    }
  }
  for (auto& job : group) {
    job->run(store);
    Jobs one;
    one.push_back(std::move(job));
    settle(store, std::move(one));
  }
}

}  // namespace qp::server
