// The outside world of one run: standard streams, environment, HTTP
// client, clock, sleep and host name. Built once at start-up, read-only
// afterwards; tests build their own with fakes.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace qp {

class HttpClient;

struct Env {
  Reader* stdIn = nullptr;
  Writer* stdOut = nullptr;
  Writer* stdErr = nullptr;
  // The value of an environment variable; unset reads as "".
  std::function<std::string(const std::string&)> getenv;
  // The one HTTP client of the process, shared by every call.
  HttpClient* httpClient = nullptr;
  // The current time on a monotonic clock.
  std::function<TimePoint()> now;
  // Waits for the duration or until ctx is cancelled, whichever is first.
  std::function<void(Context& ctx, Duration d)> sleep;
  // The machine's host name, or "unknown-host".
  std::function<std::string()> hostname;
};

}  // namespace qp
