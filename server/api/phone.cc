// The calls of the phone and other clients: answering, withdrawing, the
// inbox.
#include "base/json.h"
#include "server/api/service.h"
#include "server/api/validate.h"

namespace qp::server {

asio::awaitable<Response> Service::postAnswer(Request& req, Exchange& /*ex*/) {
  Credential cred = credentialOf(req);
  const std::string& id = req.params[0];
  Answer a;
  std::optional<Rejection> badAnswer = parseAnswer(req.body, a);
  Millis now = clock_.wall();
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
    if (st == QuestionState::Expired) return Rejection{410, "the question has expired"};
    if (st == QuestionState::Answered) return Rejection{409, "the question is already answered"};
    return std::nullopt;
  };
  auto done = co_await db_.call([&](Store& s) -> Result<Answered> {
    Answered out;
    auto who = admit(s, cred, now);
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
    auto answered = s.answerQuestion(out.who.userId, id, a, now);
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
  });
  if (!done.ok()) co_return storeFailure(done.err());
  if (done.value().who.refused) co_return refusal(done.value().who);
  if (done.value().refused) co_return errorResponse(done.value().refused->status, done.value().refused->message);
  const Question& answered = *done.value().q;
  int64_t userId = done.value().who.userId;
  pushQuestion(answered, "answered");
  hub_.questionChanged(answered);
  hub_.userEvent(userId);
  schedule(now + settings_.retentionDays * 24 * 3600 * 1000);
  co_return jsonResponse(200, answerJson(*answered.answer));
}

asio::awaitable<Response> Service::deleteQuestion(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& id = req.params[0];
  if (!isValidId(id)) co_return errorResponse(404, "no such question");
  Millis now = clock_.wall();
  auto withdrawn = co_await db_.call([&](Store& s) { return s.withdrawQuestion(userId, id, now); });
  if (!withdrawn.ok()) co_return storeFailure(withdrawn.err());
  if (withdrawn.value()) {
    pushQuestion(*withdrawn.value(), "expired");
    hub_.questionChanged(*withdrawn.value());
    hub_.userEvent(userId);
    schedule(now + settings_.retentionDays * 24 * 3600 * 1000);
    co_return emptyResponse(204);
  }
  auto got = co_await db_.call([&](Store& s) { return s.getQuestion(userId, id); });
  if (!got.ok()) co_return storeFailure(got.err());
  if (!got.value()) co_return errorResponse(404, "no such question");
  if (got.value()->state == QuestionState::Answered) co_return errorResponse(409, "the question is already answered");
  co_return emptyResponse(204);  // already expired or withdrawn
}

asio::awaitable<Response> Service::getInbox(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  bool present = false;
  std::string limitText = req.queryParam("limit", &present);
  int limit = 50;
  if (auto bad = parseLimit(limitText, present, limit)) co_return errorResponse(bad->status, bad->message);
  std::optional<int64_t> before;
  std::string beforeId = req.queryParam("before", &present);
  if (present) {
    if (!isValidId(beforeId)) co_return errorResponse(400, "before must be the id of a question or notification");
    auto seq = co_await db_.call([&](Store& s) { return s.itemSeq(userId, beforeId); });
    if (!seq.ok()) co_return storeFailure(seq.err());
    if (!seq.value()) co_return errorResponse(404, "no such item");
    before = seq.value();
  }
  auto page = co_await db_.call([&](Store& s) { return s.inbox(userId, limit, before); });
  if (!page.ok()) co_return storeFailure(page.err());
  Millis now = clock_.wall();
  std::string out = "{\"questions\":[";
  for (size_t i = 0; i < page.value().questions.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += questionJson(page.value().questions[i], now);
  }
  out += "],\"notifications\":[";
  for (size_t i = 0; i < page.value().notifications.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += notificationJson(page.value().notifications[i]);
  }
  out += "],\"lastEventId\":";
  appendJsonString(out, std::to_string(page.value().lastEventSeq));
  out += "}";
  co_return jsonResponse(200, out);
}

}  // namespace qp::server
