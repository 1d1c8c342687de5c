#include "hook/phone.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/result.h"
#include "cli/wait.h"

namespace qp::hook {

const char* const kTerminalChoice = "Answer on the terminal";

namespace {

// The limit of each withdrawal, also after a stop signal.
constexpr Duration kWithdrawLimit = std::chrono::seconds(5);

bool choseTerminal(const Answer& a) {
  return std::find(a.Selected.begin(), a.Selected.end(), kTerminalChoice) != a.Selected.end();
}

// What one wait found.
struct Waited {
  bool answered = false;
  Answer answer;
  Error err;  // errAnswerTimeout when the time ran out
};

// Takes question id back; gives an answer that came just before, if any.
Waited withdraw(const ContextPtr& ctx, const Env& env, const API& api, const std::string& id) {
  Waited out;
  ScopedContext withdrawCtx(Context::withTimeout(Context::background(), kWithdrawLimit));
  Error err = api.Withdraw(*withdrawCtx, id);
  const auto* status = errorAs<apiError>(err);
  if (status != nullptr && status->Status == 409 && !ctx->done()) {
    PollResult late = api.PollAnswer(*withdrawCtx, id, 0);
    if (!late.err && late.outcome == pollOutcome::pollAnswered) {
      out.answered = true;
      out.answer = std::move(late.answer);
      return out;
    }
  }
  if (err) (void)env.stdErr->write("quillpost-hook: could not withdraw the question: " + err.message() + "\n");
  return out;
}

}  // namespace

PhoneResult askPhone(const ContextPtr& ctx, const Env& env, const API& api, const std::vector<PhoneQuestion>& questions,
                     TimePoint deadline, bool keepOpen) {
  PhoneResult result;
  std::vector<std::string> ids;
  for (const PhoneQuestion& q : questions) {
    ScopedContext postCtx(Context::withTimeout(ctx, minDuration(kPostLimit, deadline - env.now())));
    Result<std::string> asked = api.Ask(*postCtx, q.req, q.key);
    if (!asked.ok()) {
      for (const std::string& id : ids) (void)withdraw(ctx, env, api, id);
      result.err = asked.err();
      return result;
    }
    ids.push_back(std::move(asked).value());
  }

  // All waits end together when one of them brings the terminal choice.
  ContextPtr group = Context::withCancel(ctx);
  std::vector<Waited> waited(ids.size());
  auto waitOne = [&](size_t i) {
    Result<Answer> a = waitForAnswer(group, api, ids[i], deadline, env);
    if (a.ok()) {
      waited[i].answered = true;
      waited[i].answer = std::move(a).value();
      if (choseTerminal(waited[i].answer)) group->cancel();
    } else {
      waited[i].err = a.err();
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ids.size(); i++) threads.emplace_back(waitOne, i);
  if (!ids.empty()) waitOne(0);
  for (std::thread& t : threads) t.join();
  group->cancel();

  bool terminal = false;
  Error failure;
  for (size_t i = 0; i < ids.size(); i++) {
    Waited& w = waited[i];
    if (!w.answered) {
      bool timeUp = errorIs(w.err, errAnswerTimeout);
      if (!(keepOpen && timeUp)) {
        Waited late = withdraw(ctx, env, api, ids[i]);
        if (late.answered) w = std::move(late);
      }
    }
    if (w.answered && choseTerminal(w.answer)) terminal = true;
    if (!w.answered && w.err && !errorIs(w.err, errAnswerTimeout) && !failure) failure = w.err;
    result.answers.push_back(w.answer);
    result.answered.push_back(w.answered);
  }
  bool all = std::all_of(result.answered.begin(), result.answered.end(), [](bool b) { return b; });
  if (terminal) {
    result.outcome = PhoneOutcome::terminal;
  } else if (all) {
    result.outcome = PhoneOutcome::answered;
  } else if (failure) {
    result.outcome = PhoneOutcome::failed;
    result.err = failure;
  } else {
    result.outcome = PhoneOutcome::timedOut;
  }
  return result;
}

}  // namespace qp::hook
