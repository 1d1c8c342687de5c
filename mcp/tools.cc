#include "mcp/tools.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/notify_ask.h"
#include "cli/wait.h"

namespace qp::mcp {
namespace {

// Time limit of the request that withdraws a question.
constexpr Duration kWithdrawLimit = std::chrono::seconds(10);
constexpr int64_t kMinTimeout = 5;
constexpr int64_t kMaxTimeout = 86400;
// The service's limits on what it is sent, in bytes (JSON Schema counts
// characters, so a text within the byte limit is within both).
constexpr int64_t kMaxText = 4096;
constexpr int64_t kMaxLabel = 200;
constexpr int64_t kMaxOptions = 20;

JsonValue str(const char* s) { return JsonValue::string(s); }

JsonValue stringProp(const char* description) {
  return JsonValue::object().set("type", str("string")).set("description", str(description));
}

// A string property with a length limit.
JsonValue limitedString(const char* description, int64_t minLength, int64_t maxLength) {
  return stringProp(description)
      .set("minLength", JsonValue::integer(minLength))
      .set("maxLength", JsonValue::integer(maxLength));
}

const char* const kToolDescription =
    "Who is asking, e.g. \"Claude Code\" (default: $QUILLPOST_TOOL, else this client's name).";
const char* const kTopicDescription =
    "What it is about, e.g. the project name (default: $QUILLPOST_TOPIC, else the working directory's name).";

JsonValue notifyTool(bool withOutput) {
  JsonValue input = JsonValue::object()
                        .set("type", str("object"))
                        .set("properties", JsonValue::object()
                                               .set("message", limitedString("The text to show, one or two short sentences "
                                                                             "(at most 4096 bytes).",
                                                                             1, kMaxText))
                                               .set("tool", limitedString(kToolDescription, 0, kMaxLabel))
                                               .set("topic", limitedString(kTopicDescription, 0, kMaxLabel)))
                        .set("required", JsonValue::stringList({"message"}));
  JsonValue tool = JsonValue::object()
                       .set("name", str("notify"))
                       .set("title", str("Notify the user's phone"))
                       .set("description",
                            str("Send a one-way notification to the user's phone, e.g. when a long task has finished "
                                "or failed. Returns at once; it does not wait for a reply (use ask for that)."))
                       .set("inputSchema", std::move(input));
  if (withOutput) {
    tool.set("outputSchema",
             JsonValue::object()
                 .set("type", str("object"))
                 .set("properties", JsonValue::object()
                                        .set("id", JsonValue::object().set("type", str("string")))
                                        .set("delivered", JsonValue::object().set("type", str("integer"))))
                 .set("required", JsonValue::stringList({"id", "delivered"})));
  }
  return tool;
}

JsonValue askTool(bool withOutput) {
  JsonValue props =
      JsonValue::object()
          .set("question", limitedString("The question, self-contained: the user reads it on the phone without "
                                         "seeing the terminal. At most 4096 bytes.",
                                         1, kMaxText))
          .set("options", JsonValue::object()
                              .set("type", str("array"))
                              .set("items", JsonValue::object()
                                                .set("type", str("string"))
                                                .set("minLength", JsonValue::integer(1))
                                                .set("maxLength", JsonValue::integer(kMaxLabel)))
                              .set("maxItems", JsonValue::integer(kMaxOptions))
                              .set("uniqueItems", JsonValue::boolean(true))
                              .set("description", str("Answers to choose from: at most 20, each 1 to 200 bytes, no "
                                                      "two equal. Without options the user answers in free text.")))
          .set("multiple", JsonValue::object()
                               .set("type", str("boolean"))
                               .set("description", str("Let the user pick several options (needs options).")))
          .set("timeout_seconds",
               JsonValue::object()
                   .set("type", str("integer"))
                   .set("minimum", JsonValue::integer(kMinTimeout))
                   .set("maximum", JsonValue::integer(kMaxTimeout))
                   .set("description", str("Return after at most this many seconds, whatever the service does "
                                           "(default: wait without limit). The question stays open on the phone; "
                                           "asking the same question again goes on waiting for it.")))
          .set("tool", limitedString(kToolDescription, 0, kMaxLabel))
          .set("topic", limitedString(kTopicDescription, 0, kMaxLabel));
  JsonValue tool =
      JsonValue::object()
          .set("name", str("ask"))
          .set("title", str("Ask the user on their phone"))
          .set("description",
               str("Ask the user a question on their phone and wait for the answer: a decision, a choice among "
                   "options, or free text. Use it when you need the user and they may be away from the "
                   "terminal. Returns {\"selected\":[...],\"text\":\"...\"}. If the call fails or times out, the "
                   "question stays open and asking the same question again picks it up instead of sending a "
                   "second one."))
          .set("inputSchema", JsonValue::object()
                                  .set("type", str("object"))
                                  .set("properties", std::move(props))
                                  .set("required", JsonValue::stringList({"question"})));
  if (withOutput) {
    tool.set("outputSchema",
             JsonValue::object()
                 .set("type", str("object"))
                 .set("properties",
                      JsonValue::object()
                          .set("selected", JsonValue::object()
                                               .set("type", str("array"))
                                               .set("items", JsonValue::object().set("type", str("string"))))
                          .set("text", JsonValue::object().set("type", str("string"))))
                 .set("required", JsonValue::stringList({"selected", "text"})));
  }
  return tool;
}

ToolResult failure(const Error& err) { return ToolResult{err.message(), JsonValue(), true}; }
ToolResult failure(const std::string& text) { return ToolResult{text, JsonValue(), true}; }

// Reads optional string argument key into out; an error text when it is
// there but not a string.
std::optional<std::string> readString(const JsonValue& args, const char* key, std::string& out) {
  const JsonValue* v = args.get(key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  if (!v->isString()) return formatf("invalid arguments: %s must be a string", {key});
  out = v->text();
  return std::nullopt;
}

// The final tool and topic: the argument, else the variable, else the
// client's and the directory's names; the program's own words when one is
// still missing.
Result<std::pair<std::string, std::string>> resolveSender(const CallScope& scope, const std::string& tool,
                                                          const std::string& topic) {
  Env env = *scope.env;
  env.getenv = [inner = scope.env->getenv, &scope](const std::string& name) {
    std::string v = inner(name);
    if (!trimSpace(v).empty()) return v;
    if (name == "QUILLPOST_TOOL") return scope.clientName;
    if (name == "QUILLPOST_TOPIC") return scope.dirName;
    return v;
  };
  return sender{tool, topic}.resolve(env);
}

ToolResult callNotify(const CallScope& scope, const JsonValue& args) {
  std::string message, tool, topic;
  for (auto [key, out] : {std::pair{"message", &message}, std::pair{"tool", &tool}, std::pair{"topic", &topic}}) {
    if (auto bad = readString(args, key, *out)) return failure(*bad);
  }
  std::string summary(trimSpace(message));
  if (summary.empty()) return failure("invalid arguments: message is required");
  auto who = resolveSender(scope, tool, topic);
  if (!who.ok()) return failure(who.err());

  Result<API> api = newAPI(*scope.env, true);
  if (!api.ok()) return failure(api.err());
  ScopedContext postCtx(Context::withTimeout(scope.call, kPostLimit));
  Result<NotifyResult> sent = api.value().Notify(*postCtx, summary, who.value().first, who.value().second);
  if (!sent.ok()) return failure(sent.err());
  ToolResult r;
  r.text = encodeJsonMap({{"delivered", sent.value().delivered}, {"id", sent.value().id}});
  r.structured = JsonValue::object()
                     .set("id", JsonValue::string(sent.value().id))
                     .set("delivered", JsonValue::integer(sent.value().delivered));
  return r;
}

// Calls scope.progress every interval on a thread of its own until stopped.
class progressTicker {
 public:
  explicit progressTicker(const CallScope& scope) {
    if (!scope.progress) return;
    th_ = std::thread([this, fn = scope.progress, every = scope.progressInterval] {
      std::unique_lock<std::mutex> lock(mu_);
      for (int64_t tick = 1;; tick++) {
        if (cv_.wait_for(lock, every, [this] { return stop_; })) return;
        lock.unlock();
        fn(tick);
        lock.lock();
      }
    });
  }
  progressTicker(const progressTicker&) = delete;
  progressTicker& operator=(const progressTicker&) = delete;
  // Stops the ticker; no progress is sent once this returns.
  ~progressTicker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// The result of an answered question: its JSON line and the same fields.
ToolResult answered(const Answer& a) {
  ToolResult r;
  r.text = encodeAnswer(a);
  r.structured =
      JsonValue::object().set("selected", JsonValue::stringList(a.Selected)).set("text", JsonValue::string(a.Text));
  return r;
}

// The result text of an ask that ran out of time; posted says whether the
// question reached the service.
std::string timeoutText(int64_t seconds, bool posted) {
  std::string head = formatf("No answer within %d seconds (timeout_seconds). ", {seconds});
  if (!posted) {
    return head + "The service did not take the question in time; it may not have reached the phone. Call ask "
                  "again later with the same question, or go on without the answer.";
  }
  return head + "The question is still open on the user's phone. To keep waiting, call ask again with the same "
                "question and options: it picks up the same question, with any answer given meanwhile. Otherwise "
                "go on without the answer.";
}

// The result text of a question the service no longer offers (410): a new
// poll reads its message, which says whether it expired or was withdrawn.
std::string goneText(const API& api, Context& ctx, const std::string& id) {
  const QueryValues query{{"wait", {"0"}}};
  DoResult r = api.doRequest(ctx, "GET", "/questions/" + escapePathSegment(id) + "/answer", &query, api.Token,
                             std::nullopt);
  std::string message;
  if (!r.err && r.status == 410 && decodeJsonObject(r.body, {{"message", &message}})) message.clear();
  if (message.find("withdrawn") != std::string::npos) {
    return "The question was withdrawn before anyone answered it, so there is no answer. Do not take this as a "
           "yes or a no: ask again only if you still need the user's decision, otherwise go on without it.";
  }
  return "The question expired on the service before the user answered it, so there is no answer. Do not take "
         "this as a yes or a no: call ask again to send it anew if you still need the answer, otherwise go on "
         "without it.";
}

ToolResult callAsk(const CallScope& scope, const JsonValue& args) {
  std::string question, tool, topic;
  for (auto [key, out] : {std::pair{"question", &question}, std::pair{"tool", &tool}, std::pair{"topic", &topic}}) {
    if (auto bad = readString(args, key, *out)) return failure(*bad);
  }
  AskRequest req;
  req.Prompt = std::string(trimSpace(question));
  if (req.Prompt.empty()) return failure("invalid arguments: question is required");
  if (const JsonValue* o = args.get("options"); o != nullptr && !o->isNull()) {
    if (!o->isArray()) return failure("invalid arguments: options must be a list of strings");
    for (const JsonValue& item : o->items()) {
      if (!item.isString()) return failure("invalid arguments: options must be a list of strings");
      std::string_view opt = trimSpace(item.text());
      if (!opt.empty()) req.Options.emplace_back(opt);
    }
  }
  if (const JsonValue* m = args.get("multiple"); m != nullptr && !m->isNull()) {
    if (!m->isBool()) return failure("invalid arguments: multiple must be true or false");
    req.AllowMultiple = m->boolValue();
  }
  if (req.AllowMultiple && req.Options.empty()) return failure("invalid arguments: multiple needs options");
  if (const JsonValue* t = args.get("timeout_seconds"); t != nullptr && !t->isNull()) {
    std::optional<int64_t> secs = t->asInt64();
    if (!secs || (*secs != 0 && (*secs < kMinTimeout || *secs > kMaxTimeout))) {
      return failure(formatf("invalid arguments: timeout_seconds must be between %d and %d (omit it to wait "
                             "without limit)",
                             {kMinTimeout, kMaxTimeout}));
    }
    req.TimeoutSeconds = *secs;
  }
  auto who = resolveSender(scope, tool, topic);
  if (!who.ok()) return failure(who.err());
  req.Tool = who.value().first;
  req.Topic = who.value().second;

  Result<API> api = newAPI(*scope.env, true);
  if (!api.ok()) return failure(api.err());
  const Env& env = *scope.env;
  // timeout_seconds bounds the whole call, the post included, and counts
  // from before it; the wait runs under a context that ends with it, so
  // that a service which never answers cannot hold the call longer.
  std::optional<TimePoint> deadline;
  ContextPtr waitCtx = scope.call;
  Duration postLimit = kPostLimit;
  if (req.TimeoutSeconds > 0) {
    Duration limit = std::chrono::seconds(req.TimeoutSeconds);
    deadline = env.now() + limit;
    waitCtx = Context::withTimeout(scope.call, limit);
    postLimit = minDuration(postLimit, limit);
  }
  ScopedContext waitScope(waitCtx);
  auto timedOut = [&] { return deadline && env.now() >= *deadline && !scope.call->done(); };

  // The post is bounded by the server, not by the call: a question whose
  // call is cancelled meanwhile still gets its id, and so is withdrawn.
  std::string id;
  {
    ScopedContext postCtx(Context::withTimeout(scope.server, postLimit));
    Result<std::string> asked = api.value().Ask(*postCtx, req);
    if (!asked.ok()) {
      if (timedOut()) return failure(timeoutText(req.TimeoutSeconds, false));
      return failure(asked.err());
    }
    id = std::move(asked).value();
  }

  Result<Answer> answer = newError("interrupted");
  if (!scope.call->done()) {
    progressTicker ticker(scope);
    answer = waitForAnswer(waitCtx, api.value(), id, deadline, env);
  }
  if (answer.ok()) return answered(answer.value());
  bool cancelled = scope.cancelledByClient != nullptr && scope.cancelledByClient->load();
  if (cancelled) {
    // Cancelled by the client: take the question back so the phone does
    // not offer a stale one.
    ScopedContext withdrawCtx(Context::withTimeout(Context::background(), kWithdrawLimit));
    Error err = api.value().Withdraw(*withdrawCtx, id);
    if (err && scope.log) scope.log(formatf("could not withdraw question %s: %v", {id, err}));
    return failure(answer.err());
  }
  // Out of time: the question stays open, to be picked up by the same ask.
  if (timedOut()) return failure(timeoutText(req.TimeoutSeconds, true));
  // The wait ended early with the program's timeout: the service said 410.
  if (errorIs(answer.err(), errAnswerTimeout)) {
    ScopedContext goneCtx(Context::withTimeout(scope.server, kWithdrawLimit));
    return failure(goneText(api.value(), *goneCtx, id));
  }
  return failure(answer.err());
}

}  // namespace

JsonValue toolList(bool withOutput) { return JsonValue::array({notifyTool(withOutput), askTool(withOutput)}); }

bool knownTool(const std::string& name) { return name == "notify" || name == "ask"; }

ToolResult callTool(const CallScope& scope, const std::string& name, const JsonValue& args) {
  if (!args.isNull() && !args.isObject()) return failure("invalid arguments: expected an object");
  if (name == "notify") return callNotify(scope, args);
  if (name == "ask") return callAsk(scope, args);
  return failure(formatf("unknown tool %q", {name}));
}

}  // namespace qp::mcp
