// The waiting loop: posting a question, long-polling its answer with
// back-off and pacing, and printing the answer as one JSON line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/client.h"

namespace qp {

// "timed out waiting for an answer": status 3, also when wrapped.
extern const Error errAnswerTimeout;

// Time limit of the request that posts a question or a notification.
constexpr Duration kPostLimit = std::chrono::seconds(30);

// The smaller and the larger of two durations.
Duration minDuration(Duration a, Duration b);
Duration maxDuration(Duration a, Duration b);

// Posts the question, waits for the answer and prints it as one JSON line.
Error askAndPrint(const ContextPtr& ctx, const Env& env, const API& api, const AskRequest& req);

// Long-polls the answer until it comes, the question expires, the deadline
// passes (errAnswerTimeout), a permanent client error, or "interrupted".
Result<Answer> waitForAnswer(const ContextPtr& ctx, const API& api, const std::string& id,
                             std::optional<TimePoint> deadline, const Env& env);

// Writes json and a line feed to stdout in one write.
Error printJSON(const Env& env, std::string_view json);

}  // namespace qp
