#include "base/context.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signals.h"
#include "testing/fake_clock.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  ContextPtr root = Context::background();
  ContextPtr child = Context::withCancel(root);
  ContextPtr grandchild = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->err());
  child->cancel();
  EXPECT_EQ(grandchild->err(), errCanceled);
  EXPECT_EQ(grandchild->err().message(), "context canceled");
  EXPECT_FALSE(root->err());
}

TEST(Context, DeadlineExceeded) {
  ContextPtr root = Context::background();
  ContextPtr past = Context::withDeadline(root, Clock::now() - 1s);
  EXPECT_EQ(past->err(), errDeadlineExceeded);
  EXPECT_EQ(past->err().message(), "context deadline exceeded");
  // A cancel after the deadline passed does not change the cause.
  past->cancel();
  EXPECT_EQ(past->err(), errDeadlineExceeded);
  // A child's deadline never extends its parent's.
  ContextPtr later = Context::withTimeout(past, 1h);
  EXPECT_EQ(later->err(), errDeadlineExceeded);
  EXPECT_EQ(later->deadline(), past->deadline());
}

TEST(Context, CancelWakesSleeper) {
  ContextPtr root = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    root->cancel();
  });
  sleepFor(*root, 1h);  // returns only because of the cancel
  canceller.join();
  EXPECT_EQ(root->err(), errCanceled);
  sleepFor(*root, 1h);  // an ended context returns at once
}

TEST(Context, SleepEndsAtDeadline) {
  ContextPtr ctx = Context::withTimeout(Context::background(), 10ms);
  sleepFor(*ctx, 1h);
  EXPECT_EQ(ctx->err(), errDeadlineExceeded);
}

TEST(Context, WakerUnregistersWithItsRegistration) {
  ContextPtr root = Context::background();
  int calls = 0;
  {
    WakerRegistration reg = root->addWaker([&] { calls++; });
  }
  root->cancel();
  root->cancel();
  EXPECT_EQ(calls, 0);
}

// The rule of WakerRegistration: destroying it while a cancel on another
// thread runs the waker waits for the waker to return, so the waker never
// outlives what it uses.
TEST(Context, RemovingARunningWakerWaitsForIt) {
  ContextPtr root = Context::background();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> removed{false};
  auto reg = std::make_unique<WakerRegistration>(root->addWaker([&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  std::thread canceller([&] { root->cancel(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::thread remover([&] {
    reg.reset();
    removed = true;
  });
  std::this_thread::sleep_for(50ms);  // a chance to return too early
  EXPECT_FALSE(removed) << "the registration went while its waker ran";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  remover.join();
  canceller.join();
  EXPECT_TRUE(removed);
}

// A waker may drop its own registration without waiting for itself.
TEST(Context, WakerMayRemoveItself) {
  ContextPtr root = Context::background();
  std::optional<WakerRegistration> reg;
  int calls = 0;
  reg = root->addWaker([&] {
    calls++;
    reg.reset();
  });
  root->cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reg.has_value());
}

// On a test clock, time limits pass when the clock is moved, and a sleeper
// wakes at once.
TEST(Context, FakeClockDrivesDeadlinesAndSleeps) {
  auto clock = std::make_shared<testing::FakeClock>();
  ContextPtr root = Context::background(clock);
  ContextPtr limited = Context::withTimeout(root, 30s);
  EXPECT_EQ(limited->deadline(), clock->now() + 30s);
  EXPECT_FALSE(limited->err());

  std::thread sleeper([&] { sleepFor(*limited, 1h); });  // ends at the deadline
  clock->advance(29s);
  EXPECT_FALSE(limited->err());
  clock->advance(1s);
  sleeper.join();
  EXPECT_EQ(limited->err(), errDeadlineExceeded);
  EXPECT_FALSE(root->err());

  // A jump runs the wakers too, so a waiter in a poll looks again.
  int pings = 0;
  {
    WakerRegistration reg = root->addWaker([&] { pings++; });
    clock->advance(1s);
  }
  clock->advance(1s);
  EXPECT_EQ(pings, 1);
}

// A real child process: SIGINT cancels its root context, a second signal
// does nothing, and the process decides its own exit status.
TEST(Signals, InterruptCancelsRootInChildProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    blockStopSignals();
    ContextPtr root = Context::background();
    watchStopSignals(root);
    (void)!write(ready[1], "r", 1);
    sleepFor(*root, 60s);
    if (root->err() != errCanceled) _exit(10);
    // A second signal is taken by the watcher and changes nothing.
    kill(getpid(), SIGTERM);
    sleepFor(*Context::withTimeout(Context::background(), 50ms), 1h);
    _exit(42);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace qp
