#include "mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/json_value.h"
#include "cli/notify_ask.h"
#include "cli/wait.h"
#include "testing/fake_env.h"
#include "testing/files.h"
#include "testing/test_service.h"

namespace qp::mcp {
namespace {

using qp::testing::FakeEnv;
using qp::testing::RecordedRequest;
using qp::testing::Reply;
using qp::testing::TempDir;
using qp::testing::TestService;
using namespace std::chrono_literals;

// Collects what the server writes, line by line, for a test to wait on.
class LineSink final : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    partial_.append(data);
    for (size_t lf; (lf = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, lf));
      partial_.erase(0, lf + 1);
    }
    cv_.notify_all();
    return nullptr;
  }
  // The next whole line, or "" after 20 s without one.
  std::string next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 20s, [this] { return !lines_.empty(); })) return "";
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  std::string partial() {
    std::lock_guard<std::mutex> lock(mu_);
    return partial_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
};

// A stand-in service: notifications, questions answered when the test says
// so (polls are held 300 ms, then 204), withdrawals.
class Service {
 public:
  Service() {
    svc.handle([this](const RecordedRequest& r) {
      Reply reply;
      if (r.method == "POST" && r.path == "/notifications") {
        reply.body = R"({"id":"n1","delivered":2})";
      } else if (r.method == "POST" && r.path == "/questions") {
        std::lock_guard<std::mutex> lock(mu_);
        std::string id = "q" + std::to_string(++asked_);
        idOf_[r.body] = id;
        reply.body = R"({"id":")" + id + R"("})";
      } else if (r.method == "GET") {
        std::string id = r.path.substr(11, r.path.find("/answer") - 11);  // /questions/<id>/answer
        std::lock_guard<std::mutex> lock(mu_);
        if (pollReply_) {
          reply = *pollReply_;
        } else if (answers_.count(id) != 0) {
          reply.body = answers_[id];
        } else {
          reply.status = 204;
          reply.delay = 300ms;
        }
      } else if (r.method == "DELETE") {
        reply.status = 204;
      } else {
        reply.status = 404;
      }
      return reply;
    });
  }
  // Every poll from now on gets r.
  void replyToPolls(Reply r) {
    std::lock_guard<std::mutex> lock(mu_);
    pollReply_ = std::move(r);
  }
  void answer(const std::string& id, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[id] = body;
  }
  // The id given to the question whose body contains text.
  std::string idOf(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [body, id] : idOf_) {
      if (body.find(text) != std::string::npos) return id;
    }
    return "";
  }
  // The requests with this method so far.
  std::vector<RecordedRequest> with(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : svc.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // Waits until n requests with this method have come.
  bool waitFor(const std::string& method, size_t n) const {
    for (int i = 0; i < 400; i++) {
      if (with(method).size() >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TestService svc;

 private:
  std::mutex mu_;
  int asked_ = 0;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::string> idOf_;
  std::optional<Reply> pollReply_;
};

// One server serving a pipe on a thread of its own, with the service's
// address and a token in its environment.
class McpTest : public ::testing::Test {
 protected:
  McpTest() {
    fake.setVar("QUILLPOST_CONFIG", dir / "config");
    fake.setVar("QUILLPOST_API_URL", service.svc.url());
    fake.setVar("QUILLPOST_TOKEN", "tok-1");
    env = fake.env();
    env.stdOut = &out;
    env.now = [] { return Clock::now(); };
    env.sleep = [](Context& ctx, Duration d) { sleepFor(ctx, d); };
  }
  ~McpTest() override { stop(); }

  void start() {
    if (pipe(in) != 0) FAIL() << "pipe";
    ServerOptions opts;
    opts.progressInterval = 50ms;
    opts.dirName = "my-project";
    server = std::make_unique<Server>(env, opts);
    serving = std::thread([this] { served = server->serve(root, in[0]); });
  }
  // Ends the input and waits for the server to return.
  void stop() {
    if (in[1] >= 0) close(in[1]);
    in[1] = -1;
    if (serving.joinable()) serving.join();
    if (in[0] >= 0) close(in[0]);
    in[0] = -1;
  }
  void send(const std::string& line) { ASSERT_EQ(writeFull(in[1], line + "\n"), 0); }
  JsonValue next() {
    std::string line = out.next();
    Result<JsonValue> v = parseJson(line);
    EXPECT_TRUE(v.ok()) << "not JSON: " << line;
    return v.ok() ? v.value() : JsonValue();
  }
  // Sends a request and gives the next message (its response, unless
  // something else came first).
  JsonValue request(const std::string& line) {
    send(line);
    return next();
  }
  void initialize(const std::string& version = "2025-11-25", const std::string& client = "test-client") {
    JsonValue r = request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
                          R"(","capabilities":{},"clientInfo":{"name":")" + client + R"(","version":"1"}}})");
    ASSERT_EQ(r.get("result")->getString("protocolVersion").value_or(""), version == "x" ? "2025-11-25" : version);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  static std::string callLine(int id, const std::string& tool, const std::string& args, const std::string& meta = "") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}";
  }
  // The text of a tool result's one content item.
  static std::string text(const JsonValue& response) {
    const JsonValue* content = response.get("result")->get("content");
    return content->items().at(0).getString("text").value_or("?");
  }
  static bool isError(const JsonValue& response) {
    const JsonValue* e = response.get("result")->get("isError");
    return e != nullptr && e->boolValue();
  }

  TempDir dir;
  FakeEnv fake;
  Env env;
  LineSink out;
  Service service;
  ContextPtr root = Context::background();
  std::unique_ptr<Server> server;
  std::thread serving;
  int in[2] = {-1, -1};
  Error served;
};

TEST_F(McpTest, NegotiatesTheProtocolRevision) {
  start();
  struct Case {
    std::string asked, given;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    JsonValue r = request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"initialize","params":{"protocolVersion":")" + c.asked + R"("}})");
    EXPECT_EQ(r.get("id")->asInt64(), id);
    const JsonValue* result = r.get("result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getString("protocolVersion"), c.given);
    EXPECT_EQ(result->get("serverInfo")->getString("name"), "quillpost-mcp");
    EXPECT_NE(result->get("capabilities")->get("tools"), nullptr);
    // Structured output only from 2025-06-18 on.
    JsonValue list = request(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
    const auto& tools = list.get("result")->get("tools")->items();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[1].getString("name"), "ask");
    EXPECT_EQ(tools[1].get("inputSchema")->get("required")->dump(), R"(["question"])");
    EXPECT_EQ(tools[1].get("outputSchema") != nullptr, c.given >= "2025-06-18");
    id++;
  }
}

TEST_F(McpTest, AnswersProtocolErrorsAndKeepsServing) {
  start();
  struct Case {
    std::string line, want;
  } cases[] = {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid character \"n\" looking for beginning of value"}})"},
      {"[1]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: expected one JSON-RPC message object"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"rm"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: rm"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      // A notification nobody knows, and a response: no answer; the ping after them is next.
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})" "\n" R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":8,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":8,"result":{}})"},
  };
  for (const Case& c : cases) {
    send(c.line);
    EXPECT_EQ(out.next(), c.want) << c.line;
  }
}

TEST_F(McpTest, NotifyNamesTheSenderFromArgumentsEnvironmentOrClient) {
  start();
  initialize("2025-11-25", "claude-code");
  struct Case {
    std::string args, envTool, envTopic, wantBody;
  } cases[] = {
      {R"({"message":" Build done "})", "", "", R"({"body":"Build done","tool":"claude-code","topic":"my-project"})"},
      {R"({"message":"m"})", "Junie", "site", R"({"body":"m","tool":"Junie","topic":"site"})"},
      {R"({"message":"m","tool":"T","topic":"P"})", "Junie", "site", R"({"body":"m","tool":"T","topic":"P"})"},
  };
  int id = 1;
  for (const Case& c : cases) {
    fake.setVar("QUILLPOST_TOOL", c.envTool);
    fake.setVar("QUILLPOST_TOPIC", c.envTopic);
    JsonValue r = request(callLine(id, "notify", c.args));
    EXPECT_EQ(text(r), R"({"delivered":2,"id":"n1"})");
    EXPECT_FALSE(isError(r));
    EXPECT_EQ(r.get("result")->get("structuredContent")->dump(), R"({"id":"n1","delivered":2})");
    auto posts = service.with("POST");
    ASSERT_EQ(posts.size(), static_cast<size_t>(id));
    EXPECT_EQ(posts.back().body, c.wantBody);
    EXPECT_EQ(posts.back().header("Authorization"), "Bearer tok-1");
    id++;
  }
}

TEST_F(McpTest, FailedCallsAreErrorResultsInTheProgramsWords) {
  start();
  initialize();
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"notify", "{}", "invalid arguments: message is required"},
      {"notify", R"({"message":7})", "invalid arguments: message must be a string"},
      {"ask", R"({"question":"  "})", "invalid arguments: question is required"},
      {"ask", R"({"question":"q","options":"a,b"})", "invalid arguments: options must be a list of strings"},
      {"ask", R"({"question":"q","multiple":true})", "invalid arguments: multiple needs options"},
      {"ask", R"({"question":"q","timeout_seconds":3})",
       "invalid arguments: timeout_seconds must be between 5 and 86400 (omit it to wait without limit)"},
      {"ask", R"({"question":"q","timeout_seconds":7.5})",
       "invalid arguments: timeout_seconds must be between 5 and 86400 (omit it to wait without limit)"},
      {"ask", "[]", "invalid arguments: expected an object"},
  };
  int id = 1;
  for (const Case& c : cases) {
    JsonValue r = request(callLine(id++, c.tool, c.args));
    EXPECT_TRUE(isError(r)) << c.args;
    EXPECT_EQ(text(r), c.want);
    EXPECT_EQ(r.get("result")->get("structuredContent"), nullptr);
  }
  // Not configured: the program's own message, and the server goes on.
  fake.setVar("QUILLPOST_TOKEN", "");
  JsonValue r = request(callLine(id++, "notify", R"({"message":"m"})"));
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(text(r), errNotConfigured.message());
  EXPECT_TRUE(service.svc.requests().empty());
  EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":99,"method":"ping"})").dump(), R"({"jsonrpc":"2.0","id":99,"result":{}})");
}

TEST_F(McpTest, AskWaitsWithProgressAndGivesTheAnswer) {
  start();
  initialize();
  send(callLine(1, "ask", R"({"question":"Deploy?","options":["yes","no"],"timeout_seconds":600})",
                R"({"progressToken":"p-1"})"));
  ASSERT_TRUE(service.waitFor("GET", 1));
  // Progress comes while the question waits, numbered upwards.
  for (int64_t want = 1; want <= 2; want++) {
    JsonValue p = next();
    EXPECT_EQ(p.getString("method"), "notifications/progress");
    EXPECT_EQ(p.get("params")->getString("progressToken"), "p-1");
    EXPECT_EQ(p.get("params")->get("progress")->asInt64(), want);
  }
  service.answer("q1", R"({"selected":["yes"],"text":"go"})");
  JsonValue r;
  do {
    r = next();
  } while (r.get("method") != nullptr);
  EXPECT_EQ(r.get("id")->asInt64(), 1);
  EXPECT_FALSE(isError(r));
  EXPECT_EQ(text(r), R"({"selected":["yes"],"text":"go"})");
  EXPECT_EQ(r.get("result")->get("structuredContent")->dump(), R"({"selected":["yes"],"text":"go"})");
  auto posts = service.with("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"prompt":"Deploy?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":600,)"
            R"("tool":"test-client","topic":"my-project"})");
  EXPECT_TRUE(service.with("DELETE").empty());
  // No progress after the response.
  EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(McpTest, TimeoutBoundsTheCallAndLeavesTheQuestionOpen) {
  // Polls that the service holds and never answers, and polls it answers
  // "pending" at once: either way the call ends at timeout_seconds.
  struct Case {
    const char* name;
    Reply poll;
  } cases[] = {
      {"held", qp::testing::heldFor(qp::testing::reply(204), std::chrono::hours(1))},
      {"pending", qp::testing::reply(204)},
  };
  start();
  initialize();
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.replyToPolls(c.poll);
    auto begun = std::chrono::steady_clock::now();
    JsonValue r = request(callLine(id++, "ask", R"({"question":"Ship it?","timeout_seconds":5})"));
    auto took = std::chrono::steady_clock::now() - begun;
    // The bound, with room for a slow machine; a post or a poll that
    // outlived it would take 30 s or more.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(isError(r));
    EXPECT_EQ(text(r),
              "No answer within 5 seconds (timeout_seconds). The question is still open on the user's phone. To "
              "keep waiting, call ask again with the same question and options: it picks up the same question, "
              "with any answer given meanwhile. Otherwise go on without the answer.");
  }
  EXPECT_TRUE(service.with("DELETE").empty());
}

TEST_F(McpTest, AQuestionGoneFromTheServiceIsReportedAsWithdrawnOrExpired) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"message":"the question was withdrawn"})", "The question was withdrawn before anyone answered it"},
      {R"({"message":"the question has expired"})", "The question expired on the service"},
      {"", "The question expired on the service"},  // a service that does not say
  };
  start();
  initialize();
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service.replyToPolls(qp::testing::reply(410, c.body));
    JsonValue r = request(callLine(id++, "ask", R"({"question":"Gone?","timeout_seconds":600})"));
    EXPECT_TRUE(isError(r));
    EXPECT_EQ(text(r).rfind(c.want, 0), 0u) << text(r);
  }
  EXPECT_TRUE(service.with("DELETE").empty());
}

TEST_F(McpTest, CancelledAskStopsAtOnceAndWithdrawsTheQuestion) {
  start();
  initialize();
  send(callLine(1, "ask", R"({"question":"Wait?"})"));
  ASSERT_TRUE(service.waitFor("GET", 1));
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user stop"}})");
  ASSERT_TRUE(service.waitFor("DELETE", 1));
  EXPECT_EQ(service.with("DELETE")[0].path, "/questions/q1");
  // The cancelled call gets no response: the ping's comes next.
  EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(McpTest, ConcurrentAsksEachGetTheirOwnAnswer) {
  start();
  initialize();
  send(callLine(1, "ask", R"({"question":"First?"})"));
  send(callLine(2, "ask", R"({"question":"Second?"})"));
  ASSERT_TRUE(service.waitFor("POST", 2));
  // Which call posted first depends on timing: answer by the prompt.
  service.answer(service.idOf("Second?"), R"({"selected":[],"text":"two"})");
  JsonValue r = next();
  EXPECT_EQ(r.get("id")->asInt64(), 2);
  EXPECT_EQ(text(r), R"({"selected":[],"text":"two"})");
  service.answer(service.idOf("First?"), R"({"selected":[],"text":"one"})");
  r = next();
  EXPECT_EQ(r.get("id")->asInt64(), 1);
  EXPECT_EQ(text(r), R"({"selected":[],"text":"one"})");
}

TEST_F(McpTest, EndOfInputEndsWaitingCallsAndLeavesTheirQuestions) {
  start();
  initialize();
  send(callLine(1, "ask", R"({"question":"Still there?"})"));
  ASSERT_TRUE(service.waitFor("GET", 1));
  stop();
  EXPECT_FALSE(served);
  // The question stays on the service, so asking again resumes it.
  EXPECT_TRUE(service.with("DELETE").empty());
}

TEST_F(McpTest, StopSignalEndsServing) {
  start();
  initialize();
  send(callLine(1, "ask", R"({"question":"Still there?"})"));
  ASSERT_TRUE(service.waitFor("GET", 1));
  root->cancel();  // what SIGINT or SIGTERM does
  serving.join();
  EXPECT_FALSE(served);
  EXPECT_TRUE(service.with("DELETE").empty());
}

}  // namespace
}  // namespace qp::mcp
