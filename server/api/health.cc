#include "server/api/health.h"

#include <boost/asio/ip/address.hpp>

#include "server/hub.h"

namespace qp::server {

void HealthApi::addRoutes(Router& router) {
  router.add("GET", "/healthz", bindRoute(this, &HealthApi::health));
  router.add("GET", "/metrics", bindRoute(this, &HealthApi::metrics));
}

void HealthApi::countRequest(std::string_view route, int status) { ++requestCounts_[{std::string(route), status}]; }

asio::awaitable<Response> HealthApi::health(Request& /*req*/, Exchange& /*ex*/) {
  co_return jsonResponse(200, R"({"status":"ok"})");
}

namespace {

// Whether the request comes from this machine and not through a proxy:
// the metrics are for the operator, not for whoever reaches the service.
bool fromThisMachine(const Request& req) {
  if (req.hasHeader("X-Forwarded-For") || req.hasHeader("Forwarded") || req.hasHeader("X-Real-IP")) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(req.remoteAddress, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace

asio::awaitable<Response> HealthApi::metrics(Request& req, Exchange& /*ex*/) {
  if (!fromThisMachine(req)) co_return errorResponse(404, "not found");
  std::string out;
  auto gauge = [&out](const char* name, const char* help, size_t v) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
           std::to_string(v) + "\n";
  };
  gauge("quillpost_held_polls", "Answer polls held open.", ctx_.hub.heldPolls());
  gauge("quillpost_open_streams", "Event streams open.", ctx_.hub.openStreams());
  gauge("quillpost_connections", "Client connections open.", connections_ ? connections_() : 0);
  out +=
      "# HELP quillpost_requests_total Requests answered, by route and status.\n"
      "# TYPE quillpost_requests_total counter\n";
  for (const auto& [key, n] : requestCounts_) {
    out += "quillpost_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) + "\"} " +
           std::to_string(n) + "\n";
  }
  Millis now = ctx_.clock.wall();
  auto counts = co_await ctx_.db.call([&](Store& s) { return s.questionCounts(now); });
  if (counts.ok()) {
    out += "# HELP quillpost_questions Questions stored, by state.\n# TYPE quillpost_questions gauge\n";
    for (const auto& [state, n] : counts.value()) {
      out += "quillpost_questions{state=\"" + state + "\"} " + std::to_string(n) + "\n";
    }
  }
  Response r = jsonResponse(200, std::move(out));
  r.contentType = "text/plain; version=0.0.4";
  co_return r;
}

}  // namespace qp::server
