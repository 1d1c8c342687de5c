// The program's wire: posting notifications and questions, and the held
// answer poll.
#include "base/json.h"
#include "server/api/service.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"

namespace qp::server {

asio::awaitable<Response> Service::postNotification(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  if (auto r = co_await limitPosts(req)) co_return std::move(*r);
  NotificationInput in;
  if (auto bad = parseNotification(req.body, in)) co_return errorResponse(bad->status, bad->message);
  auto id = randomToken(16);
  if (!id.ok()) co_return storeFailure(id.err());
  Millis now = clock_.wall();
  auto n = co_await db_.call([&](Store& s) { return s.putNotification(userId, id.value(), in.body, in.tool, in.topic, now); });
  if (!n.ok()) co_return storeFailure(n.err());
  size_t delivered = hub_.streamsOf(userId);
  hub_.userEvent(userId);
  push::PushContent content{"notification", n.value().id, in.body, in.tool, in.topic, {}, false};
  delivered += co_await pushToUser(userId, content, push::pushTtl(content, 0), std::chrono::seconds(5));
  schedule(now + settings_.retentionDays * 24 * 3600 * 1000);
  JsonWriter w;
  w.beginObject().key("id").string(n.value().id).key("delivered").integer(static_cast<int64_t>(delivered)).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::postQuestion(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  if (auto r = co_await limitPosts(req)) co_return std::move(*r);
  NewQuestion q;
  if (auto bad = parseQuestion(req.body, q)) co_return errorResponse(bad->status, bad->message);
  auto id = randomToken(16);
  if (!id.ok()) co_return storeFailure(id.err());
  Millis now = clock_.wall();
  // T + 60 s leaves the program's last poll time to see the answer.
  Millis expiresAt =
      now + (q.timeoutSeconds > 0 ? (q.timeoutSeconds + 60) * 1000 : settings_.questionTtlSeconds * 1000);
  bool resume = settings_.resume;
  auto put = co_await db_.call([&](Store& s) { return s.putQuestion(userId, id.value(), q, expiresAt, resume, now); });
  if (!put.ok()) co_return storeFailure(put.err());
  const Question& stored = put.value().question;
  if (!put.value().resumed) {
    hub_.userEvent(userId);
    pushQuestion(stored, "question");
  }
  if (stored.state == QuestionState::Pending) schedule(stored.expiresAt);
  JsonWriter w;
  w.beginObject().key("id").string(stored.id).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::pollAnswer(Request& req, Exchange& ex) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  bool present = false;
  std::string waitText = req.queryParam("wait", &present);
  int wait = 0;
  if (auto bad = parseWait(waitText, present, wait)) co_return errorResponse(bad->status, bad->message);
  const std::string& id = req.params[0];
  if (!isValidId(id)) co_return errorResponse(404, "no such question");
  SteadyTime deadline = clock_.steady() + std::chrono::seconds(wait);
  Waiter waiter(ex_);
  // Registered before the first look, so an answer committed while the
  // look is on the store's thread still wakes this poll.
  PollRegistration reg(hub_, id, &waiter);
  for (;;) {
    auto got = co_await db_.call([&](Store& s) { return s.getQuestion(userId, id); });
    if (!got.ok()) co_return storeFailure(got.err());
    if (!got.value()) co_return errorResponse(404, "no such question");
    const Question& q = *got.value();
    Millis now = clock_.wall();
    QuestionState st = q.stateAt(now);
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
  }
}

}  // namespace qp::server
