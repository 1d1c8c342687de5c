#include "server/api/inbox.h"

#include "base/json.h"
#include "server/api/gate.h"
#include "server/api/validate.h"
#include "server/hub.h"

namespace qp::server {
namespace {

constexpr auto kKeepAlive = std::chrono::seconds(25);
constexpr int kBatch = 100;

std::string eventText(const Event& e) {
  std::string out = "event: " + e.kind + "\nid: " + std::to_string(e.seq) + "\ndata: ";
  out += e.data;  // compact JSON: one line
  out += "\n\n";
  return out;
}

// An item's JSON (an object) with whether it has been seen added.
std::string withSeen(std::string json, bool seen) {
  json.pop_back();
  json += seen ? ",\"seen\":true}" : ",\"seen\":false}";
  return json;
}

}  // namespace

void InboxApi::addRoutes(Router& router) {
  router.add("GET", "/inbox", bindRoute(this, &InboxApi::getInbox));
  router.add("GET", "/events", bindRoute(this, &InboxApi::getEvents));
  router.add("POST", "/inbox/seen", bindRoute(this, &InboxApi::postSeen));
  router.add("POST", "/inbox/dismiss", bindRoute(this, &InboxApi::postDismiss));
}

asio::awaitable<Response> InboxApi::postSeen(Request& req, Exchange& /*ex*/) {
  co_return co_await mark(req, ItemMark::Seen);
}

asio::awaitable<Response> InboxApi::postDismiss(Request& req, Exchange& /*ex*/) {
  co_return co_await mark(req, ItemMark::Dismissed);
}

asio::awaitable<Response> InboxApi::mark(const Request& req, ItemMark mark) {
  Credential cred = ctx_.gate.credentialOf(req);
  ItemSelection which;
  std::optional<Rejection> bad = parseItemSelection(req.body, which);
  Millis now = ctx_.clock.wall();
  struct Done {
    Admission who;
    Marked marked;
  };
  auto done = co_await ctx_.db.call([&](Store& s) -> Result<Done> {
    Done out;
    auto who = Gate::admit(s, cred, now);
    if (!who.ok()) return who.err();
    out.who = who.value();
    if (out.who.refused || bad) return out;
    auto marked = s.markItems(out.who.userId, mark, which, now);
    if (!marked.ok()) return marked.err();
    out.marked = std::move(marked.value());
    return out;
  });
  if (!done.ok()) co_return ctx_.storeFailure(done.err());
  if (done.value().who.refused) co_return Gate::refusal(done.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  const Marked& m = done.value().marked;
  JsonWriter w;
  w.beginObject().key("marked").stringList(m.ids).key("unseen").integer(m.unseen).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> InboxApi::getInbox(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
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
    auto seq = co_await ctx_.db.call([&](Store& s) { return s.itemSeq(userId, beforeId); });
    if (!seq.ok()) co_return ctx_.storeFailure(seq.err());
    if (!seq.value()) co_return errorResponse(404, "no such item");
    before = seq.value();
  }
  auto page = co_await ctx_.db.call([&](Store& s) { return s.inbox(userId, limit, before); });
  if (!page.ok()) co_return ctx_.storeFailure(page.err());
  Millis now = ctx_.clock.wall();
  std::string out = "{\"questions\":[";
  for (size_t i = 0; i < page.value().questions.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += withSeen(questionJson(page.value().questions[i], now), page.value().questions[i].seen);
  }
  out += "],\"notifications\":[";
  for (size_t i = 0; i < page.value().notifications.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += withSeen(notificationJson(page.value().notifications[i]), page.value().notifications[i].seen);
  }
  out += "],\"lastEventId\":";
  appendJsonString(out, std::to_string(page.value().lastEventSeq));
  out += ",\"unseen\":" + std::to_string(page.value().unseen) + "}";
  co_return jsonResponse(200, out);
}

asio::awaitable<Response> InboxApi::getEvents(Request& req, Exchange& ex) {
  Credential cred = ctx_.gate.credentialOf(req);
  const uint64_t epoch = ctx_.hub.credentialEpoch();
  auto who = co_await ctx_.gate.require(cred);
  if (auto* r = std::get_if<Response>(&who)) co_return std::move(*r);
  const int64_t userId = std::get<Admission>(who).userId;
  // A browser session that expires while the stream is open closes it as
  // a logout would.
  const CredentialExpiry credentialEnds{std::get<Admission>(who).expiresAt};
  bool present = false;
  std::string last = req.header("Last-Event-ID");
  if (last.empty()) last = req.queryParam("lastEventId", &present);
  int64_t seq = 0;
  if (!last.empty()) {
    auto v = parseCount(last);
    if (!v) co_return errorResponse(400, "Last-Event-ID must be an event id");
    seq = *v;
  } else {
    // Without one, the stream starts with what happens from now on.
    auto page = co_await ctx_.db.call([&](Store& s) { return s.inbox(userId, 0, std::nullopt); });
    if (!page.ok()) co_return ctx_.storeFailure(page.err());
    seq = page.value().lastEventSeq;
  }
  Response done = emptyResponse(200);
  done.done = true;
  Waiter waiter(ctx_.ex);
  // Tracked by its credential from here on: once that ends, nothing more
  // is written. An end that came while the credential was being checked
  // moved the epoch: then the user's credentials are checked again.
  HoldRegistration hold(ctx_.hub, Hold::Kind::Stream, ctx_.gate.holder(req, cred, userId), &waiter);
  if (hold.admission() != HoldAdmission::Admitted) co_return Gate::tooManyHeld(hold.admission());
  if (ctx_.hub.credentialEpoch() != epoch) ctx_.hub.checkCredentials(userId);
  StreamRegistration reg(ctx_.hub, userId, &waiter);
  if (!co_await ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n"
                         // A first comment at once: a reverse proxy (nginx)
                         // passes the head on only with the first bytes of
                         // the body, which could be an event or a keep-alive
                         // 25 s away.
                         ": open\n\n")) {
    co_return done;
  }
  for (;;) {
    auto events = co_await ctx_.db.call([&](Store& s) { return s.eventsAfter(userId, seq, kBatch); });
    if (hold.ended() || credentialEnds.passed(ctx_.clock.wall())) co_return done;
    if (!events.ok()) {
      ctx_.log.error(events.err().message());
      co_return done;
    }
    if (!events.value().empty()) {
      std::string out;
      for (const Event& e : events.value()) {
        out += eventText(e);
        seq = e.seq;
      }
      if (!co_await ex.write(std::move(out))) co_return done;
      continue;
    }
    HoldEnd end = co_await ex.hold(waiter, credentialEnds.bound(ctx_.clock, ctx_.clock.steady() + kKeepAlive));
    if (end == HoldEnd::ClientGone || end == HoldEnd::Stopping || hold.ended()) co_return done;
    if (credentialEnds.passed(ctx_.clock.wall())) co_return done;
    if (end == HoldEnd::Deadline && !co_await ex.write(": keep-alive\n\n")) co_return done;
  }
}

}  // namespace qp::server
