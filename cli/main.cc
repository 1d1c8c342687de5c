// quillpost: runs one command in the real outside world.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/process.h"

int main(int argc, char** argv) {
  qp::ContextPtr root = qp::startProcess();
  qp::Env env = qp::processEnv();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = qp::run(root, args, env);
  // Exit at once: no destructors, no waiting for the watcher thread.
  std::_Exit(status);
}
