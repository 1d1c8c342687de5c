// Process entry: ties SIGINT and SIGTERM to the root context, builds the
// real outside world and runs one command.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/host.h"
#include "base/http.h"
#include "base/io.h"
#include "base/signals.h"
#include "cli/dispatch.h"

namespace qp {
namespace {

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The record of the real outside world; its parts live for the process.
Env defaultEnv() {
  static FdReader in(0);
  static FdWriter out(1);
  static FdWriter err(2);
  static HttpClient http(realGetenv);
  Env env;
  env.stdIn = &in;
  env.stdOut = &out;
  env.stdErr = &err;
  env.getenv = realGetenv;
  env.httpClient = &http;
  env.now = [clock = realTime()] { return clock->now(); };
  env.sleep = [](Context& ctx, Duration d) { sleepFor(ctx, d); };
  env.hostname = machineHostname;
  return env;
}

}  // namespace
}  // namespace qp

int main(int argc, char** argv) {
  // Blocked before any thread exists, the stop signals stay blocked in
  // every thread, so only the watcher's sigwait ever takes them.
  qp::blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  qp::ContextPtr root = qp::Context::background(qp::realTime());
  qp::watchStopSignals(root);
  qp::Env env = qp::defaultEnv();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = qp::run(root, args, env);
  // Exit at once: no destructors, no waiting for the watcher thread.
  std::_Exit(status);
}
