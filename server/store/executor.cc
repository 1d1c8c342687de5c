#include "server/store/executor.h"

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

}  // namespace

StoreExecutor::StoreExecutor(Store& store, const Logger& log, asio::any_io_executor loop,
                             StoreExecutorSettings settings)
    : store_(store), log_(log), loop_(std::move(loop)), settings_(settings) {}

StoreExecutor::~StoreExecutor() {
  try {
    stop();
  } catch (...) {
    // stop() runs what is still queued when the thread never started; a
    // failure there has no caller left to tell.
  }
}

void StoreExecutor::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void StoreExecutor::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  // Never started: what was queued runs here, so no caller waits forever.
  std::deque<std::unique_ptr<Job>> rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(queue_);
  }
  while (!rest.empty()) runGroup(rest);
}

void StoreExecutor::post(std::function<void(Store&)> fn) { enqueue(std::make_unique<DetachedJob>(std::move(fn))); }

void StoreExecutor::setPublisher(asio::any_io_executor ex, Publisher publish) {
  publishOn_ = std::move(ex);
  publisher_ = std::make_shared<Publisher>(std::move(publish));
  store_.recordChanges(true);
}

void StoreExecutor::publish() {
  if (!publisher_) return;
  std::vector<Change> changes = store_.takeChanges();
  if (changes.empty()) return;
  asio::post(publishOn_, [p = publisher_, c = std::move(changes)]() mutable { (*p)(std::move(c)); });
}

uint64_t StoreExecutor::groupsCommitted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_;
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

void StoreExecutor::loop() {
  bool wantQuiet = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      if (wantQuiet) {
        // One wake-up after the calls stop, for the store's upkeep;
        // nothing periodic while idle.
        if (!cv_.wait_for(lock, settings_.quietAfter, [this] { return !queue_.empty() || stopping_; })) {
          lock.unlock();
          (void)store_.upkeep(true);
          lock.lock();
          wantQuiet = false;
        }
      } else {
        cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      }
      continue;
    }
    std::deque<std::unique_ptr<Job>> group;
    while (!queue_.empty() && group.size() < settings_.maxGroup) {
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    runGroup(group);
    group.clear();
    wantQuiet = store_.upkeep(false);
    lock.lock();
  }
}

// Runs the calls of group and hands each its result once its work is
// committed; group is left empty.
void StoreExecutor::runGroup(std::deque<std::unique_ptr<Job>>& group) {
  if (store_.beginBatch()) {
    for (auto& job : group) job->run(store_);
    Error err = store_.endBatch(true);
    if (!err) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++groups_;
      }
      publish();
      for (auto& job : group) job->finish();
      group.clear();
      return;
    }
    // Nothing of the group was kept: each call runs again on its own.
    log_.warn("a group of store calls was undone, running them one by one: " + err.message());
  }
  for (auto& job : group) {
    job->run(store_);
    publish();
    job->finish();
    job.reset();
  }
  group.clear();
}

}  // namespace qp::server
