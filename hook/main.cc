// quillpost-hook: reads one Claude Code hook event on standard input and
// sends it to the phone (see hook/hook.h).
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http.h"
#include "cli/process.h"
#include "hook/hook.h"

int main(int argc, char** argv) {
  // Claude Code ends a hook that runs too long; the stop signals cancel the
  // wait so the question is still withdrawn.
  qp::ContextPtr root = qp::startProcess();
  qp::httpGlobalInit();
  qp::Env env = qp::processEnv();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::_Exit(qp::hook::run(root, args, env));
}
