#include "base/wakers.h"

#include <algorithm>

namespace qp {

uint64_t WakerList::add(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = nextId_++;
  wakers_.emplace(id, std::move(fn));
  return id;
}

void WakerList::remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  wakers_.erase(id);
  const std::thread::id self = std::this_thread::get_id();
  done_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const auto& r) { return r.first == id && r.second != self; });
  });
}

void WakerList::runAll() {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<uint64_t> ids;
  ids.reserve(wakers_.size());
  for (const auto& [id, fn] : wakers_) ids.push_back(id);
  const std::thread::id self = std::this_thread::get_id();
  for (uint64_t id : ids) {
    auto it = wakers_.find(id);
    if (it == wakers_.end()) continue;  // removed meanwhile
    // A copy, so that remove() may erase the entry while it runs.
    std::function<void()> fn = it->second;
    running_.emplace_back(id, self);
    lock.unlock();
    fn();
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), std::make_pair(id, self)));
    done_.notify_all();
  }
}

}  // namespace qp
