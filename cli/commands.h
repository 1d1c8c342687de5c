// The commands and their helpers: dispatch (run), the error report, the
// waiting loop, and the settings glue (newAPI, loadConfigFile).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/args.h"
#include "cli/client.h"
#include "cli/config.h"

namespace qp {

// "timed out waiting for an answer": status 3, also when wrapped.
extern const Error errAnswerTimeout;
// "not configured: run `quillpost login` (or `quillpost configure --token <token>`)".
extern const Error errNotConfigured;

// The usage text, printed whole by help and after an unknown option.
extern const char* const usageText;

// Dispatches on the first argument and gives the exit status.
int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

// Writes the error line for err (if any) and gives the exit status:
// 0 none, 2 usage, 3 answer timeout, 1 otherwise.
int report(const Error& err, const Env& env);

Error cmdNotify(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);
Error cmdAsk(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);
Error cmdLogin(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);
Error cmdConfigure(const std::vector<std::string>& args, const Env& env);

// The settings of the file alone: environment overrides ignored, and a base
// URL equal to defaultAPIURL given as "".
Result<Settings> loadConfigFile(const Env& env);

// The client from the settings in force; errNotConfigured when a token is
// required and none is set.
Result<API> newAPI(const Env& env, bool requireToken);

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

// The --tool and --topic flags of one flag set.
struct sender {
  std::string tool;
  std::string topic;
  // The final tool and topic (flag trimmed, else the environment variable,
  // trimmed), or a usageError naming the missing one.
  Result<std::pair<std::string, std::string>> resolve(const Env& env) const;
};
// Defines --tool and --topic on fs, bound to s.
void addSenderFlags(FlagSet& fs, sender& s);

// Accepts 0 or 5..86400, else a usageError.
Error checkTimeout(int64_t timeout);

// a unless it is empty, else b.
std::string orDefault(std::string_view a, std::string_view b);

// The display form of a token: "(not set)", "****", or 12 bytes and "…".
std::string maskToken(std::string_view token);

}  // namespace qp
