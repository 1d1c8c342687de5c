// Wakers: callbacks that wake a blocked waiter (a sleeping thread, an HTTP
// poll) when something it waits for may have happened. The list runs them
// from any thread and keeps one rule: once remove() returns, the waker is
// neither running nor will it run again, so it may refer to the waiter's
// own frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qp {

class WakerList {
 public:
  // Adds fn and gives its id for remove().
  uint64_t add(std::function<void()> fn);
  // Removes the waker. If another thread is running it at that moment,
  // waits until it has returned; a waker may remove itself (then nothing
  // waits). An unknown id does nothing.
  void remove(uint64_t id);
  // Runs every waker present when called, each outside the lock; one
  // removed meanwhile is skipped. A waker must be quick and must not block.
  void runAll();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> wakers_;
  // The wakers running now, and the thread running each.
  std::vector<std::pair<uint64_t, std::thread::id>> running_;
};

}  // namespace qp
