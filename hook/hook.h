// quillpost-hook: Claude Code's hooks on the phone. Notification and Stop
// send a notification (or, with --ask-on-stop, Stop asks what to do
// next); PermissionRequest and PreToolUse ask Allow or Deny, answer
// Claude's own questions (AskUserQuestion) and approve its plan
// (ExitPlanMode), and print the decision in Claude Code's hook-output
// format. No answer in time, or any failure, never allows: the decision
// is left to the terminal.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"

namespace qp::hook {

// The default wait for an answer, in seconds: below Claude Code's default
// limit of 600 s for a command hook, with room to take the question back.
constexpr int64_t kDefaultTimeout = 540;

// Reads one hook event (JSON) from env.stdIn, acts on it and writes what
// Claude Code reads to env.stdOut. Gives the exit status: 0 when it ran
// (a fall-back to the terminal included), 1 for bad usage, an unusable
// input or a notification that failed; never 2, which Claude Code reads
// as "block" for PreToolUse and "keep going" for Stop.
int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace qp::hook
