// The wake listener against a real PostgreSQL: a NOTIFY committed by
// another connection wakes exactly the waiters it names, a rolled-back one
// wakes nobody, and after the database restarts the listener listens again
// and wakes every waiter once so each looks at the store again.
#include "server/wake_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "testing/postgres_server.h"

namespace qp::server {
namespace {

using qp::testing::PostgresServer;

struct Rig {
  explicit Rig(const std::string& url, WakeListenerOptions options = {})
      : listener(io.get_executor(), url, hub, log, options) {}

  // Runs the loop until cond holds (true) or 30 s pass (false).
  bool runUntil(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  asio::io_context io;
  Hub hub;
  Logger log{nullptr, LogLevel::Error};
  WakeListener listener;
};

TEST(ApplyWake, DecodesPayloads) {
  struct Case {
    std::string payload;
    bool ok;
    bool poll;    // the poll of question "q1" is woken
    bool stream;  // the stream of user 42 is woken
  };
  const Case cases[] = {
      {"q:q1", true, true, false},   {"u:42", true, false, true},  {"q:q2", true, false, false},
      {"u:43", true, false, false},  {"u:4x", false, false, false}, {"u:", false, false, false},
      {"q:", false, false, false},   {"x:q1", false, false, false}, {"", false, false, false},
      {"q1", false, false, false},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    Hub hub;
    Waiter poll(io.get_executor());
    Waiter stream(io.get_executor());
    hub.addPoll("q1", &poll);
    hub.addStream(42, &stream);
    EXPECT_EQ(applyWake(hub, c.payload), c.ok) << c.payload;
    EXPECT_EQ(poll.woken, c.poll) << c.payload;
    EXPECT_EQ(stream.woken, c.stream) << c.payload;
    hub.removePoll("q1", &poll);
    hub.removeStream(42, &stream);
  }
}

TEST(WakeListener, CommittedNotificationsWakeTheirWaitersOnly) {
  PostgresServer& pg = qp::testing::sharedPostgres();
  Rig rig(pg.url("postgres"));
  rig.listener.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.listener.listening(); }));
  Waiter poll(rig.io.get_executor());
  Waiter other(rig.io.get_executor());
  Waiter stream(rig.io.get_executor());
  Waiter rolledBack(rig.io.get_executor());
  rig.hub.addPoll("abc", &poll);
  rig.hub.addPoll("abd", &other);
  rig.hub.addStream(8, &stream);
  rig.hub.addStream(7, &rolledBack);
  pg.query("postgres", "BEGIN; SELECT pg_notify('quillpost', 'u:7'); ROLLBACK");
  pg.query("postgres", "SELECT pg_notify('quillpost', 'q:abc')");
  pg.query("postgres", "NOTIFY quillpost, 'u:8'");
  // Notifications arrive in commit order: once the last is in, so are the others.
  EXPECT_TRUE(rig.runUntil([&] { return stream.woken; }));
  EXPECT_TRUE(poll.woken);
  EXPECT_FALSE(other.woken);
  EXPECT_FALSE(rolledBack.woken);
  EXPECT_EQ(rig.listener.sessions(), 1);
  rig.hub.removePoll("abc", &poll);
  rig.hub.removePoll("abd", &other);
  rig.hub.removeStream(8, &stream);
  rig.hub.removeStream(7, &rolledBack);
  rig.listener.stop();
}

class Restart : public ::testing::TestWithParam<PostgresServer::StopMode> {};

TEST_P(Restart, ListensAgainAndEveryWaiterLooksAgain) {
  PostgresServer pg;
  WakeListenerOptions fast;
  fast.firstBackoff = std::chrono::milliseconds(20);
  fast.maxBackoff = std::chrono::milliseconds(200);
  Rig rig(pg.url("postgres"), fast);
  rig.listener.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.listener.listening(); }));
  Waiter poll(rig.io.get_executor());
  Waiter stream(rig.io.get_executor());
  rig.hub.addPoll("abc", &poll);
  rig.hub.addStream(1, &stream);

  pg.stop(GetParam());
  ASSERT_TRUE(rig.runUntil([&] { return !rig.listener.listening(); }));
  // Down, the waiters stay as they are: a held poll is not ended.
  rig.io.restart();
  rig.io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(poll.woken);
  EXPECT_FALSE(stream.woken);
  pg.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.listener.sessions() == 2; })) << pg.log();
  EXPECT_TRUE(poll.woken);
  EXPECT_TRUE(stream.woken);

  poll.woken = false;
  pg.query("postgres", "NOTIFY quillpost, 'q:abc'");
  EXPECT_TRUE(rig.runUntil([&] { return poll.woken; }));
  rig.hub.removePoll("abc", &poll);
  rig.hub.removeStream(1, &stream);
  rig.listener.stop();
}

INSTANTIATE_TEST_SUITE_P(StopModes, Restart,
                         ::testing::Values(PostgresServer::StopMode::Fast, PostgresServer::StopMode::Immediate),
                         [](const ::testing::TestParamInfo<PostgresServer::StopMode>& p) {
                           return p.param == PostgresServer::StopMode::Fast ? "Fast" : "Immediate";
                         });

}  // namespace
}  // namespace qp::server
