// Ties SIGINT and SIGTERM to a context: blocked in every thread, taken by
// one watcher thread with sigwait, which cancels the context.
#pragma once

#include "base/context.h"

namespace qp {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts later. Call first thing in main, before any thread exists.
void blockStopSignals();

// Starts the one watcher thread that takes the stop signals and cancels
// root on the first; later signals are taken and have no effect.
void watchStopSignals(const ContextPtr& root);

}  // namespace qp
