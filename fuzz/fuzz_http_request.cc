// Raw request bytes through the service's request parser (with the
// listener's limits) and its route table, then the query and body
// decoders the matched route would use: nothing may crash or hang.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/api/service.h"
#include "server/api/validate.h"
#include "server/http/parse.h"
#include "server/store/sqlite_store.h"

namespace {

struct Fixture {
  Fixture()
      : store(std::move(qp::server::openSqliteStore(":memory:").value())),
        log(nullptr, qp::server::LogLevel::Error),
        service(io.get_executor(), *store, log, {}, qp::server::ServiceClock::real()) {
    service.addRoutes(router);
  }
  boost::asio::io_context io;
  std::unique_ptr<qp::server::Store> store;
  qp::server::Logger log;
  qp::server::Service service;
  qp::server::Router router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qp::server::ParsedRequest p = qp::server::parseRequestBytes(bytes, 16 * 1024, 64 * 1024);
  if (p.status != 0) return 0;
  qp::server::Request& req = p.request;
  qp::server::RouteMatch m = f->router.match(req.method, req.path);
  bool present = false;
  int n = 0;
  (void)qp::server::parseWait(req.queryParam("wait", &present), present, n);
  (void)qp::server::parseLimit(req.queryParam("limit", &present), present, n);
  (void)req.header("Authorization");
  if (m.route == nullptr) return 0;
  for (const std::string& param : m.params) (void)qp::server::isValidId(param);
  qp::server::NewQuestion q;
  qp::server::NotificationInput note;
  qp::server::Answer a;
  (void)qp::server::parseQuestion(req.body, q);
  (void)qp::server::parseNotification(req.body, note);
  if (!qp::server::parseAnswer(req.body, a)) (void)qp::server::checkAnswer(q, a);
  return 0;
}
