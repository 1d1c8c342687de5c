#include "server/api/questions.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "server/api/gate.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"
#include "server/hub.h"

namespace qp::server {

void QuestionsApi::addRoutes(Router& router) {
  router.add("POST", "/questions", bindRoute(this, &QuestionsApi::postQuestion));
  router.add("GET", "/questions/{id}/answer", bindRoute(this, &QuestionsApi::pollAnswer));
  router.add("POST", "/questions/{id}/answer", bindRoute(this, &QuestionsApi::postAnswer));
  router.add("DELETE", "/questions/{id}", bindRoute(this, &QuestionsApi::deleteQuestion));
}

asio::awaitable<Response> QuestionsApi::postQuestion(Request& req, Exchange& /*ex*/) {
  Credential cred = ctx_.gate.credentialOf(req, Scope::Agent);
  NewQuestion q;
  std::optional<Rejection> bad = parseQuestion(req.body, q);
  Millis now = ctx_.clock.wall();
  auto id = timeOrderedId(now);
  if (!id.ok()) co_return ctx_.storeFailure(id.err());
  // T + 60 s leaves the program's last poll time to see the answer.
  Millis expiresAt =
      now + (q.timeoutSeconds > 0 ? (q.timeoutSeconds + 60) * 1000 : ctx_.settings.questionTtlSeconds * 1000);
  // Resume by content: on in the service and not turned off by the client
  // (a keyed question is found by its key alone either way).
  bool resume = ctx_.settings.resume && q.resume;
  auto posted = co_await ctx_.gate.postCall<PutQuestion>(cred, !bad, now, [&](Store& s, int64_t userId) {
    return s.putQuestion(userId, id.value(), q, expiresAt, resume, now);
  });
  if (!posted.ok()) co_return ctx_.storeFailure(posted.err());
  if (posted.value().who.refused) co_return Gate::refusal(posted.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  const Question& stored = posted.value().made->question;
  JsonWriter w;
  w.beginObject().key("id").string(stored.id).endObject();
  co_return jsonResponse(200, w.str());
}

// A held poll's frame lives as long as the poll: what it keeps across
// its waits is kept small (a question only through a pointer).
asio::awaitable<Response> QuestionsApi::pollAnswer(Request& req, Exchange& ex) {
  Credential cred = ctx_.gate.credentialOf(req, Scope::Agent);
  bool present = false;
  std::string waitText = req.queryParam("wait", &present);
  int wait = 0;
  std::optional<Rejection> bad = parseWait(waitText, present, wait);
  const std::string& id = req.params[0];
  if (!bad && !isValidId(id)) bad = Rejection{404, "no such question"};
  SteadyTime deadline = ctx_.clock.steady() + std::chrono::seconds(wait);
  Waiter waiter(ctx_.ex);
  // The question as the change that woke this poll committed it, when the
  // change came from this instance.
  std::unique_ptr<Question> news;
  // Registered before the first look, so an answer committed while the
  // look is on the store's thread still wakes this poll.
  PollRegistration reg(ctx_.hub, id, &waiter, &news);
  // The first look shares its store call with the credential's check.
  Millis now = ctx_.clock.wall();
  const uint64_t epoch = ctx_.hub.credentialEpoch();
  struct Look {
    Admission who;
    std::unique_ptr<Question> q;
  };
  auto first = co_await ctx_.db.call([&](Store& s) -> Result<Look> {
    Look l;
    auto who = Gate::admit(s, cred, now);
    if (!who.ok()) return who.err();
    l.who = who.value();
    if (l.who.refused || bad) return l;
    auto got = s.getQuestion(l.who.userId, id);
    if (!got.ok()) return got.err();
    if (got.value()) l.q = std::make_unique<Question>(std::move(*got.value()));
    return l;
  });
  if (!first.ok()) co_return ctx_.storeFailure(first.err());
  if (first.value().who.refused) co_return Gate::refusal(first.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  int64_t userId = first.value().who.userId;
  // A browser session that expires while the poll is held ends it as a
  // logout would.
  const CredentialExpiry credentialEnds{first.value().who.expiresAt};
  std::unique_ptr<Question> got = std::move(first.value().q);
  // Tracked by its credential: once that ends the poll answers 401, and
  // nothing of the question. An end that came while the credential was
  // being checked moved the epoch: then the user is checked again.
  HoldRegistration hold(ctx_.hub, Hold::Kind::Poll, ctx_.gate.holder(req, cred, userId), &waiter);
  if (hold.admission() != HoldAdmission::Admitted) co_return Gate::tooManyHeld(hold.admission());
  if (ctx_.hub.credentialEpoch() != epoch) ctx_.hub.checkCredentials(userId);
  for (;;) {
    if (hold.ended() || credentialEnds.passed(ctx_.clock.wall())) co_return Gate::credentialEnded();
    if (!got) co_return errorResponse(404, "no such question");
    const Question& q = *got;
    QuestionState st = q.stateAt(ctx_.clock.wall());
    if (st == QuestionState::Answered) {
      Response r = jsonResponse(200, answerJson(*q.answer));
      // Only a response that went out counts as received (resume).
      if (!q.received) {
        r.afterWrite = [this, userId, id] {
          ctx_.db.post([this, userId, id](Store& s) {
            if (Error e = s.markReceived(userId, id)) ctx_.log.error(e.message());
          });
        };
      }
      co_return r;
    }
    if (st == QuestionState::Expired) co_return errorResponse(410, q.goneMessage());
    if (ex.stopping() || ctx_.clock.steady() >= deadline) co_return emptyResponse(204);
    SteadyTime until = credentialEnds.bound(ctx_.clock, std::min(deadline, ctx_.clock.steadyAt(q.expiresAt)));
    HoldEnd end = co_await ex.hold(waiter, until);
    if (end == HoldEnd::ClientGone) {
      Response gone = emptyResponse(499);
      gone.done = true;
      co_return gone;
    }
    if (end == HoldEnd::Stopping) co_return emptyResponse(204);
    if (hold.ended() || credentialEnds.passed(ctx_.clock.wall())) co_return Gate::credentialEnded();
    if (news) {
      got = std::exchange(news, nullptr);
      continue;
    }
    auto again = co_await ctx_.db.call([&](Store& s) -> Result<std::unique_ptr<Question>> {
      auto found = s.getQuestion(userId, id);
      if (!found.ok()) return found.err();
      if (!found.value()) return std::unique_ptr<Question>();
      return std::make_unique<Question>(std::move(*found.value()));
    });
    if (!again.ok()) co_return ctx_.storeFailure(again.err());
    got = std::move(again.value());
  }
}

asio::awaitable<Response> QuestionsApi::postAnswer(Request& req, Exchange& /*ex*/) {
  Credential cred = ctx_.gate.credentialOf(req);
  const std::string& id = req.params[0];
  Answer a;
  std::optional<Rejection> badAnswer = parseAnswer(req.body, a);
  Millis now = ctx_.clock.wall();
  // One store call: who answers, the question, the answer itself.
  // Checked in this order: 404, 410, 409, then the answer.
  struct Answered {
    Admission who;
    std::optional<Rejection> refused;
    std::optional<Question> q;
  };
  auto judge = [now](const std::optional<Question>& q) -> std::optional<Rejection> {
    if (!q) return Rejection{404, "no such question"};
    QuestionState st = q->stateAt(now);
    if (st == QuestionState::Expired) return Rejection{410, q->goneMessage()};
    if (st == QuestionState::Answered) return Rejection{409, "the question is already answered"};
    return std::nullopt;
  };
  auto done = co_await ctx_.db.call([&](Store& s) -> Result<Answered> {
    Answered out;
    auto who = Gate::admit(s, cred, now);
    if (!who.ok()) return who.err();
    out.who = who.value();
    if (out.who.refused) return out;
    if (!isValidId(id)) {
      out.refused = Rejection{404, "no such question"};
      return out;
    }
    auto got = s.getQuestion(out.who.userId, id);
    if (!got.ok()) return got.err();
    if ((out.refused = judge(got.value()))) return out;
    if (badAnswer) {
      out.refused = badAnswer;
      return out;
    }
    if ((out.refused = checkAnswer(got.value()->q, a))) return out;
    auto answered = s.answerQuestion(out.who.userId, id, a, out.who.label, now);
    if (!answered.ok()) return answered.err();
    if (answered.value()) {
      out.q = std::move(answered.value());
      return out;
    }
    // Another answer (or the expiry) came first.
    auto again = s.getQuestion(out.who.userId, id);
    if (!again.ok()) return again.err();
    out.refused = judge(again.value());
    if (!out.refused) out.refused = Rejection{409, "the question is already answered"};
    return out;
  }, Gate::callKey(cred));
  if (!done.ok()) co_return ctx_.storeFailure(done.err());
  if (done.value().who.refused) co_return Gate::refusal(done.value().who);
  if (done.value().refused) co_return errorResponse(done.value().refused->status, done.value().refused->message);
  co_return jsonResponse(200, answerJson(*done.value().q->answer));
}

asio::awaitable<Response> QuestionsApi::deleteQuestion(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req, Scope::Agent);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& id = req.params[0];
  if (!isValidId(id)) co_return errorResponse(404, "no such question");
  Millis now = ctx_.clock.wall();
  auto withdrawn = co_await ctx_.db.call([&](Store& s) { return s.withdrawQuestion(userId, id, now); });
  if (!withdrawn.ok()) co_return ctx_.storeFailure(withdrawn.err());
  if (withdrawn.value()) co_return emptyResponse(204);
  auto got = co_await ctx_.db.call([&](Store& s) { return s.getQuestion(userId, id); });
  if (!got.ok()) co_return ctx_.storeFailure(got.err());
  if (!got.value()) co_return errorResponse(404, "no such question");
  if (got.value()->state == QuestionState::Answered) co_return errorResponse(409, "the question is already answered");
  co_return emptyResponse(204);  // already expired or withdrawn
}

}  // namespace qp::server
