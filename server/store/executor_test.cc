// The store's thread with the SQLite store: calls queued together commit
// as one group, a failing call undoes only its own work, the first answer
// still wins inside a group, and results come back on the event loop.
#include "server/store/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/store/sqlite_store.h"
#include "testing/files.h"

namespace qp::server {
namespace {

constexpr Millis kT0 = 1'800'000'000'000;

class StoreExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openSqliteStore(path());
    ASSERT_TRUE(s.ok()) << s.err().message();
    store_ = std::move(s.value());
    user_ = store_->addUser("me@example.com", kT0).value().first.id;
  }

  std::string path() const { return dir_ / "server.db"; }

  // Spawns body on the loop; it runs up to its first store call.
  template <class Body>
  void spawn(Body body) {
    asio::co_spawn(io_, std::move(body), asio::detached);
  }

  qp::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  Logger log_{nullptr, LogLevel::Error};
  asio::io_context io_;
  int64_t user_ = 0;
};

TEST_F(StoreExecutorTest, AFailingCallInAGroupFailsAloneAndTheOthersCommit) {
  StoreExecutor db(*store_, log_);
  std::optional<Error> tokenOk;
  std::optional<Error> tokenBad;
  std::optional<bool> noteOk;
  std::optional<Error> codeOk;
  const int64_t nobody = user_ + 1000;  // no such user: the token's insert breaks a foreign key
  spawn([&]() -> asio::awaitable<void> {
    tokenOk = co_await db.call([&](Store& s) { return s.putToken(user_, "laptop", "hash-1", kT0); });
  });
  spawn([&]() -> asio::awaitable<void> {
    tokenBad = co_await db.call([&](Store& s) { return s.putToken(nobody, "ghost", "hash-2", kT0); });
  });
  spawn([&]() -> asio::awaitable<void> {
    auto n = co_await db.call([&](Store& s) { return s.putNotification(user_, "n1", "body", "tool", "topic", kT0); });
    noteOk = n.ok();
  });
  spawn([&]() -> asio::awaitable<void> {
    codeOk = co_await db.call([&](Store& s) { return s.putCode("me@example.com", "digest", kT0 + 1000); });
  });
  io_.poll();  // every call is queued before the thread starts: one group
  db.start();
  io_.run();
  db.stop();
  // The failing call undid the group; each call then ran on its own.
  EXPECT_EQ(db.groupsCommitted(), 0U);

  ASSERT_TRUE(tokenOk && tokenBad && noteOk && codeOk);
  EXPECT_FALSE(*tokenOk) << tokenOk->message();
  ASSERT_TRUE(*tokenBad);
  EXPECT_NE(tokenBad->message().find("FOREIGN KEY"), std::string::npos) << tokenBad->message();
  EXPECT_TRUE(*noteOk);
  EXPECT_FALSE(*codeOk);

  // What the others wrote is in the file, seen from another connection;
  // the failing call left nothing.
  auto other = openSqliteStore(path());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->authenticate("hash-1", kT0).value(), std::optional<int64_t>(user_));
  EXPECT_EQ(other.value()->authenticate("hash-2", kT0).value(), std::nullopt);
  EXPECT_EQ(other.value()->inbox(user_, 10, std::nullopt).value().notifications.size(), 1U);
  EXPECT_EQ(other.value()->checkCode("me@example.com", "digest", kT0, 5).value(), CodeCheck::Valid);
}

TEST_F(StoreExecutorTest, TwoAnswersInOneGroupStillLetOnlyTheFirstWin) {
  NewQuestion q;
  q.prompt = "Deploy?";
  q.options = {"yes", "no"};
  ASSERT_TRUE(store_->putQuestion(user_, "q1", q, kT0 + 60'000, true, kT0).ok());
  StoreExecutor db(*store_, log_);
  int won = 0;
  int lost = 0;
  for (const char* choice : {"yes", "no"}) {
    spawn([&, choice]() -> asio::awaitable<void> {
      Answer a{{choice}, ""};
      auto r = co_await db.call([&](Store& s) { return s.answerQuestion(user_, "q1", a, kT0 + 1); });
      EXPECT_TRUE(r.ok());
      if (r.ok() && r.value()) {
        ++won;
      } else {
        ++lost;
      }
    });
  }
  io_.poll();
  db.start();
  io_.run();
  db.stop();
  EXPECT_EQ(db.groupsCommitted(), 1U);
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, 1);
  auto other = openSqliteStore(path());
  ASSERT_TRUE(other.ok());
  auto stored = other.value()->getQuestion(user_, "q1").value();
  ASSERT_TRUE(stored && stored->answer);
  EXPECT_EQ(stored->answer->selected, std::vector<std::string>{"yes"});
}

TEST_F(StoreExecutorTest, ResultsComeBackOnTheLoopAndCallsRunOnTheStoresThread) {
  StoreExecutor db(*store_, log_, io_.get_executor());  // woken once per turn of the loop
  db.start();
  const auto loopThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread::id resumedOn;
  int calls = 0;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto users = co_await db.call([&](Store& s) {
        ranOn = std::this_thread::get_id();
        return s.listUsers();
      });
      EXPECT_TRUE(users.ok());
      resumedOn = std::this_thread::get_id();
      ++calls;
    }
    db.post([](Store& s) { (void)s.upkeep(true); });
  });
  io_.run();
  db.stop();
  EXPECT_EQ(calls, 3);
  EXPECT_NE(ranOn, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
}

TEST_F(StoreExecutorTest, CallsQueuedOnAnExecutorNeverStartedStillFinish) {
  auto db = std::make_unique<StoreExecutor>(*store_, log_);
  bool done = false;
  spawn([&]() -> asio::awaitable<void> {
    auto users = co_await db->call([](Store& s) { return s.listUsers(); });
    done = users.ok();
  });
  io_.poll();
  db.reset();
  io_.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qp::server
