#include "mcp/mcp_server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "cli/version.h"
#include "mcp/tools.h"

namespace qp::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The longest message line kept; a longer one is answered with a parse
// error and skipped.
constexpr size_t kMaxLine = 4 << 20;

// The first revision with structured tool output (outputSchema).
constexpr const char* kStructuredSince = "2025-06-18";

const char* const kInstructions =
    "quillpost reaches the user on their phone. Use notify to tell them something (a long task finished, "
    "something failed) and ask when you need a decision or an answer from them while they may be away.";

}  // namespace

// One running tools/call.
struct Server::Call {
  JsonValue id;
  std::string key;  // id as JSON text, to match notifications/cancelled
  ContextPtr ctx;
  std::atomic<bool> byClient{false};
  std::atomic<bool> finished{false};
  std::thread th;
};

Server::Server(const Env& env, ServerOptions opts) : env_(env), opts_(std::move(opts)) {}

Server::~Server() { reapCalls(true); }

Error Server::serve(const ContextPtr& ctx, int fd) {
  root_ = Context::withCancel(ctx);
  int wake[2];
  if (pipe(wake) != 0) return errnoError("pipe", errno);
  Error result;
  {
    // Cancelling ctx (a stop signal) wakes the poll below through the pipe.
    WakerRegistration waker = ctx->addWaker([w = wake[1]] { (void)!write(w, "x", 1); });
    std::string buf;
    char chunk[65536];
    bool skipping = false;  // inside a line that was too long
    while (!ctx->done()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        result = errnoError("poll", errno);
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        result = errnoError("read standard input", errno);
        break;
      }
      if (n == 0) break;  // end of input: the client has gone
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (skipping) {
          skipping = false;
          continue;
        }
        handleLine(std::string_view(buf).substr(start, lf - start));
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        if (!skipping) {
          log("message longer than 4 MiB skipped");
          sendError(JsonValue(), kParseError, "Parse error: message too long");
        }
        skipping = true;
        buf.clear();
      }
      reapCalls(false);
    }
    if (!result && !skipping && !buf.empty()) handleLine(buf);  // a last line without line feed
  }
  close(wake[0]);
  close(wake[1]);
  // The calls still running end now; their questions stay on the service.
  root_->cancel();
  reapCalls(true);
  return result;
}

void Server::handleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Result<JsonValue> parsed = parseJson(line);
  if (!parsed.ok()) {
    sendError(JsonValue(), kParseError, "Parse error: " + parsed.err().message());
    return;
  }
  const JsonValue& msg = parsed.value();
  if (!msg.isObject()) {
    sendError(JsonValue(), kInvalidRequest, "Invalid Request: expected one JSON-RPC message object");
    return;
  }
  const JsonValue* id = msg.get("id");
  bool hasId = id != nullptr && (id->isString() || id->isNumber());
  const JsonValue* method = msg.get("method");
  if (method == nullptr) return;  // a response to us: we send no requests
  if (msg.getString("jsonrpc") != "2.0" || !method->isString() || (id != nullptr && !id->isNull() && !hasId)) {
    sendError(hasId ? *id : JsonValue(), kInvalidRequest, "Invalid Request");
    return;
  }
  const JsonValue* params = msg.get("params");
  JsonValue none = JsonValue::object();
  const JsonValue& p = params != nullptr && params->isObject() ? *params : none;
  if (hasId) {
    handleRequest(*id, method->text(), p);
  } else {
    handleNotification(method->text(), p);
  }
}

void Server::handleRequest(const JsonValue& id, const std::string& method, const JsonValue& params) {
  if (method == "initialize") {
    std::string asked = params.getString("protocolVersion").value_or("");
    std::string chosen = kProtocolVersions.front();
    for (const std::string& v : kProtocolVersions) {
      if (v == asked) chosen = v;
    }
    std::string name;
    if (const JsonValue* info = params.get("clientInfo")) {
      name = info->getString("title").value_or(info->getString("name").value_or(""));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      protocol_ = chosen;
      clientName_ = name;
    }
    sendResult(id, JsonValue::object()
                       .set("protocolVersion", JsonValue::string(chosen))
                       .set("capabilities", JsonValue::object().set(
                                                "tools", JsonValue::object().set("listChanged", JsonValue::boolean(false))))
                       .set("serverInfo", JsonValue::object()
                                              .set("name", JsonValue::string("quillpost-mcp"))
                                              .set("title", JsonValue::string("quillpost"))
                                              .set("version", JsonValue::string(version)))
                       .set("instructions", JsonValue::string(kInstructions)));
    return;
  }
  if (method == "ping") {
    sendResult(id, JsonValue::object());
    return;
  }
  if (method == "tools/list") {
    bool withOutput = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      withOutput = protocol_.empty() || protocol_ >= kStructuredSince;
    }
    sendResult(id, JsonValue::object().set("tools", toolList(withOutput)));
    return;
  }
  if (method == "tools/call") {
    startCall(id, params);
    return;
  }
  sendError(id, kMethodNotFound, "Method not found: " + method);
}

void Server::handleNotification(const std::string& method, const JsonValue& params) {
  if (method != "notifications/cancelled") return;  // initialized and the rest need nothing
  const JsonValue* rid = params.get("requestId");
  if (rid == nullptr) return;
  std::string key = rid->dump();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : calls_) {
    if (c->key == key && !c->finished) {
      c->byClient = true;
      c->ctx->cancel();
    }
  }
}

void Server::startCall(const JsonValue& id, const JsonValue& params) {
  std::string name = params.getString("name").value_or("");
  if (!knownTool(name)) {
    sendError(id, kInvalidParams, "Unknown tool: " + name);
    return;
  }
  JsonValue args;
  if (const JsonValue* a = params.get("arguments")) args = *a;
  JsonValue token;
  if (const JsonValue* meta = params.get("_meta")) {
    if (const JsonValue* t = meta->get("progressToken"); t != nullptr && (t->isString() || t->isNumber())) token = *t;
  }

  std::lock_guard<std::mutex> lock(mu_);
  std::string key = id.dump();
  for (auto& c : calls_) {
    if (c->key == key && !c->finished) {
      sendError(id, kInvalidRequest, "Invalid Request: request id already in use");
      return;
    }
  }
  auto call = std::make_unique<Call>();
  call->id = id;
  call->key = key;
  call->ctx = Context::withCancel(root_);
  Call* c = call.get();

  CallScope scope;
  scope.env = &env_;
  scope.server = root_;
  scope.call = c->ctx;
  scope.cancelledByClient = &c->byClient;
  scope.clientName = clientName_;
  scope.dirName = opts_.dirName;
  scope.progressInterval = opts_.progressInterval;
  scope.log = [this](const std::string& line) { log(line); };
  if (!token.isNull()) {
    scope.progress = [this, c, token](int64_t tick) {
      if (c->byClient) return;  // cancelled: the client has forgotten the token
      send(JsonValue::object()
               .set("jsonrpc", JsonValue::string("2.0"))
               .set("method", JsonValue::string("notifications/progress"))
               .set("params", JsonValue::object()
                                  .set("progressToken", token)
                                  .set("progress", JsonValue::integer(tick))
                                  .set("message", JsonValue::string("waiting for the user's answer"))));
    };
  }
  c->th = std::thread([this, c, scope = std::move(scope), name, args = std::move(args)] {
    ToolResult r = callTool(scope, name, args);
    // A call the client cancelled gets no response.
    if (!c->byClient) {
      JsonValue result = JsonValue::object().set(
          "content", JsonValue::array({JsonValue::object()
                                           .set("type", JsonValue::string("text"))
                                           .set("text", JsonValue::string(r.text))}));
      bool structured = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        structured = protocol_.empty() || protocol_ >= kStructuredSince;
      }
      if (structured && !r.structured.isNull()) result.set("structuredContent", r.structured);
      if (r.isError) result.set("isError", JsonValue::boolean(true));
      sendResult(c->id, std::move(result));
    }
    c->finished = true;
  });
  calls_.push_back(std::move(call));
}

void Server::reapCalls(bool all) {
  std::list<std::unique_ptr<Call>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->th.joinable()) c->th.join();
  }
}

void Server::send(const JsonValue& msg) {
  std::string line = msg.dump();
  line += '\n';
  std::lock_guard<std::mutex> lock(outMu_);
  if (Error err = env_.stdOut->write(line)) log("cannot write standard output: " + err.message());
}

void Server::sendResult(const JsonValue& id, JsonValue result) {
  send(JsonValue::object().set("jsonrpc", JsonValue::string("2.0")).set("id", id).set("result", std::move(result)));
}

void Server::sendError(const JsonValue& id, int code, const std::string& message) {
  send(JsonValue::object()
           .set("jsonrpc", JsonValue::string("2.0"))
           .set("id", id)
           .set("error", JsonValue::object().set("code", JsonValue::integer(code)).set("message", JsonValue::string(message))));
}

void Server::log(const std::string& line) { (void)env_.stdErr->write("quillpost-mcp: " + line + "\n"); }

}  // namespace qp::mcp
