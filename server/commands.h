// The command line of quillpost-server: serve, user, token, version and
// help. Flags may stand anywhere among the words. Exit statuses: 0, 1 on
// an error, 2 on bad usage; serve gives 0 after SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"

namespace qp::server {

// The process's surroundings for a command.
struct CommandEnv {
  Writer* out = nullptr;
  Writer* err = nullptr;
  bool outIsTerminal = false;  // out is a terminal (a QR code is worth drawing)
  std::function<std::string(const std::string&)> getenv;
};

// Runs the command in args (the words after the program name) and gives
// the exit status. Errors are printed as "quillpost-server: <message>".
int runCommand(const std::vector<std::string>& args, const CommandEnv& env);

}  // namespace qp::server
