// The event stream: what happens to a user's questions and notifications,
// as server-sent events, with replay after Last-Event-ID.
#include "server/api/service.h"
#include "server/api/validate.h"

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

}  // namespace

asio::awaitable<Response> Service::getEvents(Request& req, Exchange& ex) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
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
    auto page = co_await db_.call([&](Store& s) { return s.inbox(userId, 0, std::nullopt); });
    if (!page.ok()) co_return storeFailure(page.err());
    seq = page.value().lastEventSeq;
  }
  Response done = emptyResponse(200);
  done.done = true;
  Waiter waiter(ex_);
  StreamRegistration reg(hub_, userId, &waiter);
  if (!co_await ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n"
                         // A first comment at once: a reverse proxy (nginx)
                         // passes the head on only with the first bytes of
                         // the body, which could be an event or a keep-alive
                         // 25 s away.
                         ": open\n\n")) {
    co_return done;
  }
  for (;;) {
    auto events = co_await db_.call([&](Store& s) { return s.eventsAfter(userId, seq, kBatch); });
    if (!events.ok()) {
      log_.error(events.err().message());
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
    HoldEnd end = co_await ex.hold(waiter, clock_.steady() + kKeepAlive);
    if (end == HoldEnd::ClientGone || end == HoldEnd::Stopping) co_return done;
    if (end == HoldEnd::Deadline && !co_await ex.write(": keep-alive\n\n")) co_return done;
  }
}

}  // namespace qp::server
