// The tools quillpost-mcp offers (notify and ask): their descriptions and
// schemas for tools/list, and their calls over the program's own client,
// settings and waiting loop.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/json_value.h"

namespace qp::mcp {

// What one tool call gives back: the text for the model, the same answer
// as structured content (null when the tool has none or it failed), and
// whether it is an error result.
struct ToolResult {
  std::string text;
  JsonValue structured;
  bool isError = false;
};

// What a call knows of its surroundings.
struct CallScope {
  const Env* env = nullptr;
  // Ends with the server (end of input, SIGINT, SIGTERM): bounds posting.
  ContextPtr server;
  // Ends with the server or when the client cancels this call.
  ContextPtr call;
  // Set before `call` is cancelled when the client cancelled the call (its
  // question is then withdrawn); a server that stops leaves questions be,
  // so that asking again resumes them.
  const std::atomic<bool>* cancelledByClient = nullptr;
  // Fallbacks for the sender when neither the arguments nor
  // QUILLPOST_TOOL / QUILLPOST_TOPIC name one: the client's name and the
  // working directory's name.
  std::string clientName;
  std::string dirName;
  // Runs on a thread of its own every progressInterval while ask waits,
  // with the tick number (1, 2, ...); empty for none.
  std::function<void(int64_t tick)> progress;
  Duration progressInterval = std::chrono::seconds(15);
  // Error lines (withdrawals that failed) go here.
  std::function<void(const std::string&)> log;
};

// The tools/list entry of every tool; withOutput adds each outputSchema
// (protocol revisions from 2025-06-18 on).
JsonValue toolList(bool withOutput);

// Whether name is one of the tools.
bool knownTool(const std::string& name);

// Runs tool name with arguments (an object, or null for none). Failures
// are error results carrying the program's own words; it never throws.
ToolResult callTool(const CallScope& scope, const std::string& name, const JsonValue& args);

}  // namespace qp::mcp
