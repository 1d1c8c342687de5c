#include "cli/wait.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.h"

namespace qp {

const Error errAnswerTimeout = newError("timed out waiting for an answer");

namespace {

// The longest wait a poll asks the service to hold the request for.
constexpr int64_t kMaxPollWait = 25;
// Added to the poll wait to give each poll request its time limit.
constexpr Duration kPollSlack = std::chrono::seconds(15);
// The first back-off pause, and where it returns after a successful poll.
constexpr Duration kFirstBackoff = std::chrono::seconds(2);
// The back-off doubles only while it is below this.
constexpr Duration kBackoffDoubleBelow = std::chrono::seconds(10);
// The least time from the start of one pending poll to the next.
constexpr Duration kPollPacing = std::chrono::milliseconds(500);

// Whether err is (or wraps) an apiError for a client mistake that another
// poll cannot fix: 400 to 499, but not 408 or 429.
bool permanentPollError(const Error& err) {
  const auto* api = errorAs<apiError>(err);
  if (api == nullptr) return false;
  return api->Status >= 400 && api->Status <= 499 && api->Status != 408 && api->Status != 429;
}

}  // namespace

Duration minDuration(Duration a, Duration b) { return a < b ? a : b; }
Duration maxDuration(Duration a, Duration b) { return a > b ? a : b; }

Error printJSON(const Env& env, std::string_view json) {
  std::string line(json);
  line += '\n';
  return env.stdOut->write(line);
}

Error askAndPrint(const ContextPtr& ctx, const Env& env, const API& api, const AskRequest& req) {
  // The deadline counts from before the post: posting uses up the user's time.
  std::optional<TimePoint> deadline;
  if (req.TimeoutSeconds > 0) deadline = env.now() + std::chrono::seconds(req.TimeoutSeconds);

  std::string id;
  {
    ScopedContext postCtx(Context::withTimeout(ctx, kPostLimit));
    Result<std::string> asked = api.Ask(*postCtx, req);
    if (!asked.ok()) return asked.err();
    id = std::move(asked).value();
  }

  Result<Answer> answer = waitForAnswer(ctx, api, id, deadline, env);
  if (!answer.ok()) return answer.err();
  return printJSON(env, encodeAnswer(answer.value()));
}

Result<Answer> waitForAnswer(const ContextPtr& ctx, const API& api, const std::string& id,
                             std::optional<TimePoint> deadline, const Env& env) {
  Duration backoff = kFirstBackoff;
  for (;;) {
    int64_t wait = kMaxPollWait;
    if (deadline) {
      Duration remaining = *deadline - env.now();
      if (remaining <= Duration::zero()) return errAnswerTimeout;
      int64_t secs = (static_cast<int64_t>(remaining.count()) + 999999999) / 1000000000;
      wait = std::min(secs, kMaxPollWait);
    }
    if (ctx->done()) return newError("interrupted");

    TimePoint start = env.now();
    PollResult polled;
    {
      ScopedContext pollCtx(Context::withTimeout(ctx, std::chrono::seconds(wait) + kPollSlack));
      polled = api.PollAnswer(*pollCtx, id, wait);
    }

    if (polled.err) {
      if (permanentPollError(polled.err)) return polled.err;
      if (ctx->done()) return newError("interrupted");
      Duration pause = backoff;
      if (deadline) pause = minDuration(backoff, maxDuration(*deadline - env.now(), Duration::zero()));
      env.sleep(*ctx, pause);
      if (backoff < kBackoffDoubleBelow) backoff *= 2;
      continue;
    }

    backoff = kFirstBackoff;
    if (polled.outcome == pollOutcome::pollAnswered) return std::move(polled.answer);
    if (polled.outcome == pollOutcome::pollExpired) return errAnswerTimeout;

    Duration elapsed = env.now() - start;
    if (elapsed < kPollPacing) env.sleep(*ctx, kPollPacing - elapsed);
  }
}

}  // namespace qp
