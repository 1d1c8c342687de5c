// Raw bytes of one connection through the service's request parser (with
// the listener's limits), one pipelined request after another as the
// listener reads them, each through the route table and the query and
// body decoders its route would use: nothing may crash or hang, and the
// requests never take more bytes than were sent.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/api/service.h"
#include "server/api/validate.h"
#include "server/http/parse.h"
#include "server/store/sqlite_store.h"

namespace {

struct Fixture {
  Fixture()
      : store(std::move(qp::server::openSqliteStore(":memory:").value())),
        log(nullptr, qp::server::LogLevel::Error),
        service(std::move(qp::server::Service::open(io.get_executor(), *store, log, {}).value())) {
    service->addRoutes(router);
  }
  boost::asio::io_context io;
  std::unique_ptr<qp::server::Store> store;
  qp::server::Logger log;
  std::unique_ptr<qp::server::Service> service;
  qp::server::Router router;
};

// What the handlers would decode from one parsed request.
void routeOne(Fixture& f, qp::server::Request& req) {
  qp::server::RouteMatch m = f.router.match(req.method, req.path);
  bool present = false;
  int n = 0;
  (void)qp::server::parseWait(req.queryParam("wait", &present), present, n);
  (void)qp::server::parseLimit(req.queryParam("limit", &present), present, n);
  (void)req.header("Authorization");
  if (m.route == nullptr) return;
  for (const std::string& param : m.params) (void)qp::server::isValidId(param);
  qp::server::NewQuestion q;
  qp::server::NotificationInput note;
  qp::server::Answer a;
  (void)qp::server::parseQuestion(req.body, q);
  (void)qp::server::parseNotification(req.body, note);
  if (!qp::server::parseAnswer(req.body, a)) (void)qp::server::checkAnswer(q, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<qp::server::ParsedRequest> seq = qp::server::parseRequestSequence(bytes, 16 * 1024, 64 * 1024, 16);
  size_t used = 0;
  for (size_t i = 0; i < seq.size(); ++i) {
    qp::server::ParsedRequest& p = seq[i];
    // Only the last one may be refused or cut short: the listener closes
    // the connection after it.
    if (p.status != 0 && i + 1 != seq.size()) abort();
    if (p.status != 0) break;
    used += p.used;
    if (p.used == 0 || used > size) abort();
    routeOne(*f, p.request);
  }
  return 0;
}
