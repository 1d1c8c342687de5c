// Asking the phone from a hook: one to several questions posted at once,
// their answers awaited together until one deadline, and what is left
// unanswered taken back (or kept open for a resumed session).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "cli/client.h"

namespace qp::hook {

// The option that ends the wait at once and leaves the decision to the
// terminal.
extern const char* const kTerminalChoice;

// One question to ask: its body and the hook's key or resume rule.
struct PhoneQuestion {
  AskRequest req;
  QuestionKey key;
};

// How the asking ended, for all the questions together.
enum class PhoneOutcome {
  answered,  // every question has its answer
  terminal,  // kTerminalChoice was chosen on one of them
  timedOut,  // the deadline passed (or a question expired) first
  failed,    // a post or a wait failed; see err
};

struct PhoneResult {
  PhoneOutcome outcome = PhoneOutcome::failed;
  std::vector<Answer> answers;  // one per question; empty ones were not answered
  std::vector<bool> answered;   // whether each question got its answer
  Error err;
};

// Posts every question, then waits for all answers until deadline (each
// on its own thread when there are several). kTerminalChoice in any
// answer ends every wait. Questions left unanswered are withdrawn, unless
// keepOpen and the deadline passed; an answer given just before its
// withdrawal still counts. A post that fails withdraws those posted
// before it. Never throws; ctx's cancel (a stop signal) ends the waits
// and still withdraws.
PhoneResult askPhone(const ContextPtr& ctx, const Env& env, const API& api, const std::vector<PhoneQuestion>& questions,
                     TimePoint deadline, bool keepOpen);

}  // namespace qp::hook
