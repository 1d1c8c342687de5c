// quillpost-hook: Claude Code's hooks on the phone. Notification and Stop
// send a notification; PermissionRequest and PreToolUse ask Allow or Deny
// and print the decision in Claude Code's hook-output format. No answer
// in time, or any error, never allows: the hook then leaves the decision
// to the usual prompt on the terminal and withdraws its question.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json_value.h"

namespace qp::hook {

// The service's limit on a question's prompt, in bytes.
constexpr size_t kPromptLimit = 4096;

// Reads one hook event (JSON) from env.stdIn, acts on it and writes what
// Claude Code reads to env.stdOut. Gives the exit status: 0 when it ran
// (a fall-back included), 2 for bad usage, 1 when the input is unusable
// or a notification failed (Claude Code then goes on as without the hook).
int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

// The question for a permission prompt: the tool's name, then its input
// (one "key: value" line per field, texts as they are), cut at a
// character boundary with "…" to at most limit bytes.
std::string permissionQuestion(const std::string& toolName, const JsonValue& input, size_t limit = kPromptLimit);

// s if it has at most limit bytes, else its longest prefix ending at a
// UTF-8 character boundary that fits with "…" after it.
std::string cutToFit(const std::string& s, size_t limit);

}  // namespace qp::hook
