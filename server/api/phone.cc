// The calls of the phone and other clients: answering, withdrawing, the
// inbox.
#include "base/json.h"
#include "server/api/service.h"
#include "server/api/validate.h"

namespace qp::server {

asio::awaitable<Response> Service::postAnswer(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& id = req.params[0];
  if (!isValidId(id)) co_return errorResponse(404, "no such question");
  // Checked in this order: 404, 410, 409, then the answer itself.
  auto judge = [&](const std::optional<Question>& q) -> std::optional<Response> {
    if (!q) return errorResponse(404, "no such question");
    QuestionState st = q->stateAt(clock_.wall());
    if (st == QuestionState::Expired) return errorResponse(410, "the question has expired");
    if (st == QuestionState::Answered) return errorResponse(409, "the question is already answered");
    return std::nullopt;
  };
  auto got = co_await db_.call([&](Store& s) { return s.getQuestion(userId, id); });
  if (!got.ok()) co_return storeFailure(got.err());
  if (auto r = judge(got.value())) co_return std::move(*r);
  Answer a;
  if (auto bad = parseAnswer(req.body, a)) co_return errorResponse(bad->status, bad->message);
  if (auto bad = checkAnswer(got.value()->q, a)) co_return errorResponse(bad->status, bad->message);
  Millis now = clock_.wall();
  auto answered = co_await db_.call([&](Store& s) { return s.answerQuestion(userId, id, a, now); });
  if (!answered.ok()) co_return storeFailure(answered.err());
  if (!answered.value()) {
    // Another answer (or the expiry) came first.
    auto again = co_await db_.call([&](Store& s) { return s.getQuestion(userId, id); });
    if (!again.ok()) co_return storeFailure(again.err());
    if (auto r = judge(again.value())) co_return std::move(*r);
    co_return errorResponse(409, "the question is already answered");
  }
  pushQuestion(*answered.value(), "answered");
  hub_.questionChanged(id);
  hub_.userEvent(userId);
  schedule(now + settings_.retentionDays * 24 * 3600 * 1000);
  co_return jsonResponse(200, answerJson(*answered.value()->answer));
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
    hub_.questionChanged(id);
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
