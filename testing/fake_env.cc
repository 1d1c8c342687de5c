#include "testing/fake_env.h"

namespace qp::testing {

FakeEnv::FakeEnv(std::string stdinText)
    : in_(std::move(stdinText)), clock_(std::make_shared<FakeClock>()), start_(clock_->now()) {
  httpGlobalInit();
  http_ = std::make_unique<HttpClient>([this](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
  });
  env_.stdIn = &in_;
  env_.stdOut = &out_;
  env_.stdErr = &err_;
  env_.getenv = [this](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
  };
  env_.httpClient = http_.get();
  env_.now = [clock = clock_] { return clock->now(); };
  // Records the pause and moves the clock, unless ctx has ended.
  env_.sleep = [this](Context& ctx, Duration d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    if (d > Duration::zero() && !ctx.done()) clock_->advance(d);
  };
  env_.hostname = [] { return std::string("test-host"); };
}

void FakeEnv::setVar(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  vars_[name] = value;
}

void FakeEnv::advance(Duration d) { clock_->advance(d); }

std::vector<Duration> FakeEnv::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

Duration FakeEnv::elapsed() const { return clock_->now() - start_; }

}  // namespace qp::testing
