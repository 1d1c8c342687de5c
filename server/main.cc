// quillpost-server: the self-hosted service the program talks to.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/io.h"
#include "server/commands.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  qp::FdWriter out(1);
  qp::FdWriter err(2);
  qp::server::CommandEnv env;
  env.out = &out;
  env.err = &err;
  env.outIsTerminal = isatty(1) == 1;
  env.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v != nullptr ? v : "");
  };
  return qp::server::runCommand(std::vector<std::string>(argv + 1, argv + argc), env);
}
