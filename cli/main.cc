// Process entry: ties SIGINT and SIGTERM to the root context, builds the
// real outside world and runs one command.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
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

std::string realHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
  return buf;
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
  env.now = [] { return Clock::now(); };
  env.sleep = [](Context& ctx, Duration d) { sleepFor(ctx, d); };
  env.hostname = realHostname;
  return env;
}

}  // namespace
}  // namespace qp

int main(int argc, char** argv) {
  // Blocked before any thread exists, the stop signals stay blocked in
  // every thread, so only the watcher's sigwait ever takes them.
  qp::blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  qp::ContextPtr root = qp::Context::background();
  qp::watchStopSignals(root);
  qp::Env env = qp::defaultEnv();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = qp::run(root, args, env);
  // Exit at once: no destructors, no waiting for the watcher thread.
  std::_Exit(status);
}
