#include "cli/notify_ask.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/wait.h"

namespace qp {

namespace {

constexpr int64_t kMinTimeout = 5;
constexpr int64_t kMaxTimeout = 86400;

// The positional words joined with single spaces and trimmed.
std::string joinWords(const std::vector<std::string>& words) {
  return std::string(trimSpace(joinStrings(words, " ")));
}

}  // namespace

std::string orDefault(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

void addSenderFlags(FlagSet& fs, sender& s) {
  fs.stringVar(&s.tool, "tool");
  fs.stringVar(&s.topic, "topic");
}

Result<std::pair<std::string, std::string>> sender::resolve(const Env& env) const {
  std::string envTool = env.getenv("QUILLPOST_TOOL");
  std::string envTopic = env.getenv("QUILLPOST_TOPIC");
  std::string finalTool(trimSpace(orDefault(trimSpace(tool), envTool)));
  std::string finalTopic(trimSpace(orDefault(trimSpace(topic), envTopic)));
  if (finalTool.empty()) {
    return usagef("--tool is required: say which tool is notifying, e.g. --tool \"Claude Code\" (or set %s)",
                  {"QUILLPOST_TOOL"});
  }
  if (finalTopic.empty()) {
    return usagef("--topic is required: say what this is about, e.g. --topic \"my-project\" (or set %s)",
                  {"QUILLPOST_TOPIC"});
  }
  return std::make_pair(finalTool, finalTopic);
}

Error checkTimeout(int64_t timeout) {
  if (timeout == 0 || (timeout >= kMinTimeout && timeout <= kMaxTimeout)) return nullptr;
  return usagef("--timeout must be between %d and %d seconds (omit it to wait without limit)",
                {kMinTimeout, kMaxTimeout});
}

Result<std::vector<std::string>> NotifyFlags::parse(const std::vector<std::string>& args) {
  FlagSet fs;
  addSenderFlags(fs, who);
  fs.boolVar(&reply, "reply");
  fs.int64Var(&timeout, "timeout");
  return parseArgs(fs, args, {"reply"});
}

Result<std::vector<std::string>> AskFlags::parse(const std::vector<std::string>& args) {
  FlagSet fs;
  addSenderFlags(fs, who);
  fs.stringVar(&options, "options");
  fs.listVar(&option, "option");
  fs.boolVar(&multiple, "multiple");
  fs.int64Var(&timeout, "timeout");
  return parseArgs(fs, args, {"multiple"});
}

Error cmdNotify(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  NotifyFlags flags;
  const sender& who = flags.who;
  const bool& reply = flags.reply;
  const int64_t& timeout = flags.timeout;
  Result<std::vector<std::string>> words = flags.parse(args);
  if (!words.ok()) return usagef("%v", {words.err()});
  std::string summary = joinWords(words.value());
  if (summary.empty()) {
    return usagef(R"(notify needs a summary: quillpost notify "<summary>" --tool "<tool>" --topic "<topic>")");
  }
  auto resolved = who.resolve(env);
  if (!resolved.ok()) return resolved.err();
  const auto& [tool, topic] = resolved.value();
  if (Error err = checkTimeout(timeout)) return err;
  if (timeout != 0 && !reply) return usagef("--timeout only applies together with --reply");

  Result<API> api = newAPI(env, true);
  if (!api.ok()) return api.err();

  if (reply) {
    AskRequest req;
    req.Prompt = summary;
    req.TimeoutSeconds = timeout;
    req.Tool = tool;
    req.Topic = topic;
    return askAndPrint(ctx, env, api.value(), req);
  }

  ScopedContext notifyCtx(Context::withTimeout(ctx, kPostLimit));
  Result<NotifyResult> sent = api.value().Notify(*notifyCtx, summary, tool, topic);
  if (!sent.ok()) return sent.err();
  return printJSON(env, encodeJsonMap({{"delivered", sent.value().delivered}, {"id", sent.value().id}}));
}

Error cmdAsk(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  AskFlags flags;
  const sender& who = flags.who;
  const bool& multiple = flags.multiple;
  const int64_t& timeout = flags.timeout;
  Result<std::vector<std::string>> words = flags.parse(args);
  if (!words.ok()) return usagef("%v", {words.err()});
  std::string question = joinWords(words.value());
  if (question.empty()) {
    return usagef(
        R"(ask needs a question: quillpost ask "<question>" --tool "<tool>" --topic "<topic>" [--options a,b,c])");
  }
  auto resolved = who.resolve(env);
  if (!resolved.ok()) return resolved.err();
  const auto& [tool, topic] = resolved.value();
  if (Error err = checkTimeout(timeout)) return err;
  std::vector<std::string> choices = splitOptions(flags.options, flags.option.items);
  if (multiple && choices.empty()) return usagef("--multiple needs --options");

  Result<API> api = newAPI(env, true);
  if (!api.ok()) return api.err();

  AskRequest req;
  req.Prompt = question;
  req.Options = std::move(choices);
  req.AllowMultiple = multiple;
  req.TimeoutSeconds = timeout;
  req.Tool = tool;
  req.Topic = topic;
  return askAndPrint(ctx, env, api.value(), req);
}

}  // namespace qp
