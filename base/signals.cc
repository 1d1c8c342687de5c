#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace qp {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(const ContextPtr& root) {
  std::thread([root] {
    sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root->cancel();
    }
  }).detach();
}

}  // namespace qp
