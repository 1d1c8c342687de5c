#include "cli/process.h"

#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/host.h"
#include "base/http.h"
#include "base/io.h"
#include "base/signals.h"

namespace qp {
namespace {

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

ContextPtr startProcess() {
  // Blocked before any thread exists, the stop signals stay blocked in
  // every thread, so only the watcher's sigwait ever takes them.
  blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  ContextPtr root = Context::background(realTime());
  watchStopSignals(root);
  return root;
}

Env processEnv() {
  // The program's errors are its requests' own: the crypto library's texts
  // of deeper reasons are not worth their load on every call.
  httpSkipCryptoErrorTexts();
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

}  // namespace qp
