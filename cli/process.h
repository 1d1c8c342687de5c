// The process around a command: its root context and the record of the
// real outside world, shared by the entry points of quillpost,
// quillpost-mcp and quillpost-hook.
#pragma once

#include "base/context.h"
#include "base/env.h"

namespace qp {

// Blocks SIGINT and SIGTERM (call it before any thread starts), ignores
// SIGPIPE and returns the root context, which the first stop signal
// cancels.
ContextPtr startProcess();

// The record of the real outside world: the standard streams, the
// environment, the one HTTP client, the real clock and the host name. Its
// parts live for the process.
Env processEnv();

}  // namespace qp
