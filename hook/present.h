// What the phone shows for a hook event: a tool call in readable words (a
// command as code, an edit as a short before and after), Claude's own
// questions and plan, and the terminal's "always allow" choices in words;
// every text cut at a character boundary to the service's limits.
#pragma once

#include <cstddef>
#include <string>

#include "base/json_value.h"

namespace qp::hook {

// The service's limit on a question's prompt, in bytes.
constexpr size_t kPromptLimit = 4096;
// The service's limit on one option, in bytes.
constexpr size_t kOptionLimit = 200;

// s if it has at most limit bytes, else its longest prefix ending at a
// UTF-8 character boundary that fits with "…" after it.
std::string cutToFit(const std::string& s, size_t limit);

// The question for a tool call: "Allow <tool>?", then its input shown for
// the tool (Bash's command between ``` lines, Edit's old and new text,
// Write's path and content, else one "key: value" line per field), at
// most limit bytes.
std::string permissionQuestion(const std::string& toolName, const JsonValue& input, size_t limit = kPromptLimit);

// The question for ExitPlanMode: "Approve Claude's plan?" and the plan,
// cut to fit.
std::string planQuestion(const JsonValue& input, size_t limit = kPromptLimit);

// The prompt for question `index` (from 0) of `count` in an AskUserQuestion
// call: its header, its text and each option's description.
std::string userQuestionPrompt(const JsonValue& question, size_t index, size_t count, size_t limit = kPromptLimit);

// A permission update entry (one of permission_suggestions) in words, such
// as "Always allow `npm test` in this project", at most kOptionLimit bytes;
// "" for an entry it cannot describe.
std::string suggestionLabel(const JsonValue& entry);

}  // namespace qp::hook
