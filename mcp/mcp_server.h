// The MCP server of quillpost-mcp: JSON-RPC 2.0 messages, one per line, on
// a file descriptor in and the Env's stdout out; version negotiation,
// tools/list, tools/call on a thread per call, progress, cancellation,
// ping. Nothing but protocol messages is written to stdout.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json_value.h"

namespace qp::mcp {

// The protocol revisions this server speaks, newest first. A client asking
// for one of them gets it; any other request gets the newest.
extern const std::vector<std::string> kProtocolVersions;

// How a server is set up.
struct ServerOptions {
  // The pause between two progress notifications of a waiting ask.
  Duration progressInterval = std::chrono::seconds(15);
  // The working directory's name: the topic when nothing else names one.
  std::string dirName;
};

class Server {
 public:
  Server(const Env& env, ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Reads and answers messages from fd until its end or until ctx ends,
  // then cancels the calls still running (their questions stay on the
  // service, to be resumed) and returns once they have finished. Fails
  // only when fd cannot be read.
  Error serve(const ContextPtr& ctx, int fd);

 private:
  struct Call;
  void handleLine(std::string_view line);
  void handleRequest(const JsonValue& id, const std::string& method, const JsonValue& params);
  void handleNotification(const std::string& method, const JsonValue& params);
  void startCall(const JsonValue& id, const JsonValue& params);
  void reapCalls(bool all);
  void send(const JsonValue& msg);
  void sendResult(const JsonValue& id, JsonValue result);
  void sendError(const JsonValue& id, int code, const std::string& message);
  void log(const std::string& line);

  const Env& env_;
  ServerOptions opts_;
  ContextPtr root_;
  std::mutex outMu_;  // one message at a time on stdout
  std::mutex mu_;     // guards the fields below
  std::string protocol_;
  std::string clientName_;
  std::list<std::unique_ptr<Call>> calls_;
};

}  // namespace qp::mcp
