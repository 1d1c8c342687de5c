// A question that expires sends its push, through the API: the service,
// its listener and its push sender in this process on a test clock, a
// stand-in push service, and a subscription made over HTTP. Moving the
// clock past the expiry is all it takes; nothing waits for real time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "server/api/service.h"
#include "server/http/server.h"
#include "server/push/ece.h"
#include "server/push/p256.h"
#include "server/push/sender.h"
#include "server/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/push_service.h"
#include "testing/server_process.h"

namespace qp::server {
namespace {

namespace asio = boost::asio;
using testing::HttpReply;

// The service of quillpost-server serve, wired the same way, on a fake
// clock: wall time follows the fake clock from the real time of the start.
class ExpiryPush : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string db = dir_ / "server.db";
    token_ = testing::makeToken(db, "me@example.com");
    auto store = openSqliteStore(db);
    ASSERT_TRUE(store.ok()) << store.err().message();
    store_ = std::move(store.value());

    const Millis wallStart = ServiceClock::real().wall();
    const TimePoint steadyStart = clock_.now();
    ServiceClock sc;
    sc.wall = [this, wallStart, steadyStart] {
      return wallStart + std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - steadyStart).count();
    };
    sc.steady = [this] { return clock_.now(); };
    sc.jumps = &clock_;
    auto key = push::P256Key::generate();
    ASSERT_TRUE(key.ok());
    pushService_ = std::make_unique<testing::PushService>(base64UrlEncode(key.value().publicPoint()));
    push::PushSenderOptions po;
    po.contact = "mailto:ops@example.com";
    po.allowPrivate = true;
    std::string ca = pushService_->caFile();
    sender_ = std::make_unique<push::PushSender>(
        key.value(), po, [ca](const std::string& name) { return name == "SSL_CERT_FILE" ? ca : std::string(); });

    http_ = std::make_unique<HttpServer>(io_, router_, log_);
    auto port = http_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.err().message();
    port_ = port.value();
    ServiceSetup setup;
    setup.settings.origin = "http://127.0.0.1:" + std::to_string(port_);
    setup.clock = sc;
    setup.push = {sender_.get(), key.value().publicPoint(), true};
    auto service = Service::open(io_.get_executor(), *store_, log_, std::move(setup));
    ASSERT_TRUE(service.ok()) << service.err().message();
    service_ = std::move(service.value());
    service_->addRoutes(router_);
    service_->start();
    http_->start();
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      asio::post(io_, [this] {
        service_->stop();
        http_->stop([] {});
      });
      loop_.join();
    }
    http_.reset();
    service_.reset();
    sender_.reset();
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::apiCall(port_, token_, method, path, body);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  asio::io_context io_{1};
  Logger log_{nullptr, LogLevel::Error};
  std::string token_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<testing::PushService> pushService_;
  std::unique_ptr<push::PushSender> sender_;
  std::unique_ptr<Service> service_;
  Router router_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::thread loop_;
};

TEST_F(ExpiryPush, AnExpiringQuestionSendsItsPush) {
  auto browser = push::P256Key::generate();
  ASSERT_TRUE(browser.ok());
  const std::string auth(16, 'k');
  std::string sub = R"({"endpoint":")" + pushService_->endpoint("phone") + R"(","keys":{"p256dh":")" +
                    base64UrlEncode(browser.value().publicPoint()) + R"(","auth":")" + base64UrlEncode(auth) + R"("}})";
  ASSERT_EQ(call("POST", "/push/subscriptions", sub).status, 201);
  HttpReply r = call("POST", "/questions", R"({"prompt":"Still there?","options":["yes"],"timeoutSeconds":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id;
  ASSERT_FALSE(decodeJsonObject(r.body, {{"id", &id}}));
  ASSERT_TRUE(pushService_->waitForPushes(1, std::chrono::seconds(60)));

  // Pending until T + 60 s; one second later it has expired.
  clock_.advance(std::chrono::seconds(64));
  EXPECT_EQ(call("GET", "/questions/" + id + "/answer").status, 204);
  EXPECT_EQ(pushService_->pushes().size(), 1u);
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(pushService_->waitForPushes(2, std::chrono::seconds(60)));
  HttpReply gone = call("GET", "/questions/" + id + "/answer");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, R"({"message":"the question has expired"})");

  std::vector<testing::ReceivedPush> got = pushService_->pushes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].vapidError, "");
  EXPECT_EQ(got[1].topic, got[0].topic);  // replaces the question's notification
  auto plain = push::decryptPushPayload(got[1].body, browser.value(), auth);
  ASSERT_TRUE(plain.ok()) << plain.err().message();
  std::string kind, pushedId;
  ASSERT_FALSE(decodeJsonObject(plain.value(), {{"kind", &kind}, {"id", &pushedId}})) << plain.value();
  EXPECT_EQ(kind, "expired");
  EXPECT_EQ(pushedId, id);
}

}  // namespace
}  // namespace qp::server
