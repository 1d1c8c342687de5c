// The program's wire: posting notifications and questions, and the held
// answer poll.
#include <memory>
#include <utility>

#include "base/json.h"
#include "server/api/service.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"

namespace qp::server {

// Each post is one store call: who it acts for, its rate, then the
// insert.
template <class T, class Work>
asio::awaitable<Result<Service::Posted<T>>> Service::postCall(const Credential& c, bool valid, Millis now, Work work) {
  SteadyTime steadyNow = clock_.steady();
  std::optional<RateDecision> taken;
  co_return co_await db_.call([&](Store& s) -> Result<Posted<T>> {
    Posted<T> p;
    auto who = admitPost(s, c, now, steadyNow, taken);
    if (!who.ok()) return who.err();
    p.who = who.value();
    if (p.who.refused || !valid) return p;
    auto made = work(s, p.who.userId);
    if (!made.ok()) return made.err();
    p.made = std::move(made.value());
    return p;
  });
}

asio::awaitable<Response> Service::postNotification(Request& req, Exchange& /*ex*/) {
  Credential cred = credentialOf(req);
  NotificationInput in;
  std::optional<Rejection> bad = parseNotification(req.body, in);
  Millis now = clock_.wall();
  auto id = timeOrderedId(now);
  if (!id.ok()) co_return storeFailure(id.err());
  auto posted = co_await postCall<Notification>(cred, !bad, now, [&](Store& s, int64_t userId) {
    return s.putNotification(userId, id.value(), in.body, in.tool, in.topic, now);
  });
  if (!posted.ok()) co_return storeFailure(posted.err());
  if (posted.value().who.refused) co_return refusal(posted.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  int64_t userId = posted.value().who.userId;
  const Notification& n = *posted.value().made;
  size_t delivered = hub_.streamsOf(userId);
  hub_.userEvent(userId);
  if (pushSender_ != nullptr) {
    push::PushContent content{"notification", n.id, in.body, in.tool, in.topic, {}, false};
    delivered += co_await pushToUser(userId, content, push::pushTtl(content, 0), std::chrono::seconds(5));
  }
  schedule(now + settings_.retentionDays * 24 * 3600 * 1000);
  JsonWriter w;
  w.beginObject().key("id").string(n.id).key("delivered").integer(static_cast<int64_t>(delivered)).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::postQuestion(Request& req, Exchange& /*ex*/) {
  Credential cred = credentialOf(req);
  NewQuestion q;
  std::optional<Rejection> bad = parseQuestion(req.body, q);
  Millis now = clock_.wall();
  auto id = timeOrderedId(now);
  if (!id.ok()) co_return storeFailure(id.err());
  // T + 60 s leaves the program's last poll time to see the answer.
  Millis expiresAt =
      now + (q.timeoutSeconds > 0 ? (q.timeoutSeconds + 60) * 1000 : settings_.questionTtlSeconds * 1000);
  bool resume = settings_.resume;
  auto posted = co_await postCall<PutQuestion>(cred, !bad, now, [&](Store& s, int64_t userId) {
    return s.putQuestion(userId, id.value(), q, expiresAt, resume, now);
  });
  if (!posted.ok()) co_return storeFailure(posted.err());
  if (posted.value().who.refused) co_return refusal(posted.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  int64_t userId = posted.value().who.userId;
  const Question& stored = posted.value().made->question;
  if (!posted.value().made->resumed) {
    hub_.userEvent(userId);
    pushQuestion(stored, "question");
  }
  if (stored.state == QuestionState::Pending) schedule(stored.expiresAt);
  JsonWriter w;
  w.beginObject().key("id").string(stored.id).endObject();
  co_return jsonResponse(200, w.str());
}

// A held poll's frame lives as long as the poll: what it keeps across
// its waits is kept small (a question only through a pointer).
asio::awaitable<Response> Service::pollAnswer(Request& req, Exchange& ex) {
  Credential cred = credentialOf(req);
  bool present = false;
  std::string waitText = req.queryParam("wait", &present);
  int wait = 0;
  std::optional<Rejection> bad = parseWait(waitText, present, wait);
  const std::string& id = req.params[0];
  if (!bad && !isValidId(id)) bad = Rejection{404, "no such question"};
  SteadyTime deadline = clock_.steady() + std::chrono::seconds(wait);
  Waiter waiter(ex_);
  // The question as the change that woke this poll committed it, when the
  // change came from this instance.
  std::unique_ptr<Question> news;
  // Registered before the first look, so an answer committed while the
  // look is on the store's thread still wakes this poll.
  PollRegistration reg(hub_, id, &waiter, &news);
  // The first look shares its store call with the credential's check.
  Millis now = clock_.wall();
  struct Look {
    Admission who;
    std::unique_ptr<Question> q;
  };
  auto first = co_await db_.call([&](Store& s) -> Result<Look> {
    Look l;
    auto who = admit(s, cred, now);
    if (!who.ok()) return who.err();
    l.who = who.value();
    if (l.who.refused || bad) return l;
    auto got = s.getQuestion(l.who.userId, id);
    if (!got.ok()) return got.err();
    if (got.value()) l.q = std::make_unique<Question>(std::move(*got.value()));
    return l;
  });
  if (!first.ok()) co_return storeFailure(first.err());
  if (first.value().who.refused) co_return refusal(first.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  int64_t userId = first.value().who.userId;
  std::unique_ptr<Question> got = std::move(first.value().q);
  for (;;) {
    if (!got) co_return errorResponse(404, "no such question");
    const Question& q = *got;
    QuestionState st = q.stateAt(clock_.wall());
    if (st == QuestionState::Answered) {
      Response r = jsonResponse(200, answerJson(*q.answer));
      // Only a response that went out counts as received (resume).
      if (!q.received) {
        r.afterWrite = [this, userId, id] {
          db_.post([this, userId, id](Store& s) {
            if (Error e = s.markReceived(userId, id)) log_.error(e.message());
          });
        };
      }
      co_return r;
    }
    if (st == QuestionState::Expired) co_return emptyResponse(410);
    if (ex.stopping() || clock_.steady() >= deadline) co_return emptyResponse(204);
    SteadyTime until = std::min(deadline, steadyAt(q.expiresAt));
    HoldEnd end = co_await ex.hold(waiter, until);
    if (end == HoldEnd::ClientGone) {
      Response gone = emptyResponse(499);
      gone.done = true;
      co_return gone;
    }
    if (end == HoldEnd::Stopping) co_return emptyResponse(204);
    if (news) {
      got = std::exchange(news, nullptr);
      continue;
    }
    auto again = co_await db_.call([&](Store& s) -> Result<std::unique_ptr<Question>> {
      auto found = s.getQuestion(userId, id);
      if (!found.ok()) return found.err();
      if (!found.value()) return std::unique_ptr<Question>();
      return std::make_unique<Question>(std::move(*found.value()));
    });
    if (!again.ok()) co_return storeFailure(again.err());
    got = std::move(again.value());
  }
}

}  // namespace qp::server
