// A fake outside world for tests: in-memory streams, a variable map, a
// clock that only sleep and advance move (also the clock of root()'s
// contexts), and the real HTTP client.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/http.h"
#include "base/io.h"
#include "testing/fake_clock.h"

namespace qp::testing {

class FakeEnv {
 public:
  explicit FakeEnv(std::string stdinText = "");

  // Environment variables seen through getenv.
  void setVar(const std::string& name, const std::string& value);
  // Moves the fake clock forward (sleep does this too), waking the waiters
  // of root()'s contexts.
  void advance(Duration d);
  // A root context on the fake clock: its time limits pass by advance().
  ContextPtr root() const { return Context::background(clock_); }
  // Every duration passed to sleep, in order.
  std::vector<Duration> sleeps() const;
  // The time since the fake clock started.
  Duration elapsed() const;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

  // The record; valid while this FakeEnv lives.
  const Env& env() const { return env_; }

 private:
  StringReader in_;
  StringWriter out_;
  StringWriter err_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
  std::vector<Duration> sleeps_;
  std::shared_ptr<FakeClock> clock_;
  TimePoint start_;
  std::unique_ptr<HttpClient> http_;
  Env env_;
};

}  // namespace qp::testing
