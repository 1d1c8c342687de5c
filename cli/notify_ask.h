// The notify and ask commands: their flags, the sender (--tool, --topic),
// the timeout range, and the request each one sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/result.h"

namespace qp {

Error cmdNotify(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);
Error cmdAsk(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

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

// The flags of notify, parsed by parse(): gives the positional words, or
// the flag-parse error.
struct NotifyFlags {
  sender who;
  bool reply = false;
  int64_t timeout = 0;
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
};

// The flags of ask, parsed by parse() as those of notify are.
struct AskFlags {
  sender who;
  std::string options;
  stringList option;
  bool multiple = false;
  int64_t timeout = 0;
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
};

// Accepts 0 or 5..86400, else a usageError.
Error checkTimeout(int64_t timeout);

// a unless it is empty, else b.
std::string orDefault(std::string_view a, std::string_view b);

}  // namespace qp
