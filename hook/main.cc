// quillpost-hook: reads one Claude Code hook event on standard input and
// sends it to the phone (see hook/hook.h).
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/http.h"
#include "base/io.h"
#include "base/signals.h"
#include "hook/hook.h"

namespace {

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Claude Code ends a hook that runs too long; the stop signals cancel the
  // wait so the question is still withdrawn.
  qp::blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  qp::httpGlobalInit();
  qp::ContextPtr root = qp::Context::background();
  qp::watchStopSignals(root);

  static qp::FdReader in(0);
  static qp::FdWriter out(1);
  static qp::FdWriter err(2);
  static qp::HttpClient http(realGetenv);
  qp::Env env;
  env.stdIn = &in;
  env.stdOut = &out;
  env.stdErr = &err;
  env.getenv = realGetenv;
  env.httpClient = &http;
  env.now = [] { return qp::Clock::now(); };
  env.sleep = [](qp::Context& ctx, qp::Duration d) { qp::sleepFor(ctx, d); };
  env.hostname = [] { return std::string("unknown-host"); };
  std::vector<std::string> args(argv + 1, argv + argc);
  std::_Exit(qp::hook::run(root, args, env));
}
