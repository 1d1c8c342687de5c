// The store's thread: calls queued together commit as one group, a failing
// call undoes only its own work, the first answer still wins inside a
// group, results come back on the event loop, and what a group changed is
// published once after its commit.
#include "server/store/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/store/open_store.h"
#include "server/store/sqlite_store.h"
#include "testing/files.h"
#include "testing/postgres_server.h"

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
    tokenOk = co_await db.call([&](Store& s) { return s.putToken(user_, "laptop", "hash-1", Scope::Agent, kT0); });
  });
  spawn([&]() -> asio::awaitable<void> {
    tokenBad = co_await db.call([&](Store& s) { return s.putToken(nobody, "ghost", "hash-2", Scope::Agent, kT0); });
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
  EXPECT_EQ(other.value()->authenticate("hash-1", kT0).value(), (Bearer{user_, Scope::Agent, "laptop"}));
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
      auto r = co_await db.call([&](Store& s) { return s.answerQuestion(user_, "q1", a, "laptop", kT0 + 1); });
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

// A group undone around a post, on both stores: the calls run again
// alone, and each committed change reaches the publisher once, on the
// loop, before its caller resumes; the post left one row and one event,
// not two.
class UndoneGroupTest : public ::testing::TestWithParam<bool> {};

TEST_P(UndoneGroupTest, PublishesEachChangeOnceAndWritesEachRowOnce) {
  qp::testing::TempDir dir;
  const std::string db = GetParam() ? qp::testing::sharedPostgres().createDatabase() : dir / "server.db";
  auto opened = openStore(db);
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  const int64_t user = store.addUser("me@example.com", kT0).value().first.id;
  NewQuestion q;
  q.prompt = "Deploy?";
  ASSERT_TRUE(store.putQuestion(user, "q0", q, kT0 + 60'000, false, kT0).ok());
  ASSERT_FALSE(store.putToken(user, "laptop", "hash-old", Scope::Agent, kT0));
  Logger log{nullptr, LogLevel::Error};
  asio::io_context io;
  StoreExecutor exec(store, log, io.get_executor());
  std::vector<Change> published;
  const auto loopThread = std::this_thread::get_id();
  exec.setPublisher(io.get_executor(), [&](std::vector<Change>&& changes) {
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
    for (Change& c : changes) published.push_back(std::move(c));
  });
  size_t seenByPoster = 0;
  const int64_t nobody = user + 1000;  // no such user: the token's insert breaks a foreign key
  auto spawn = [&](auto body) { asio::co_spawn(io, std::move(body), asio::detached); };
  spawn([&]() -> asio::awaitable<void> {
    auto n = co_await exec.call([&](Store& s) { return s.putNotification(user, "n1", "body", "tool", "topic", kT0); });
    EXPECT_TRUE(n.ok());
    seenByPoster = published.size();
  });
  spawn([&]() -> asio::awaitable<void> {
    auto a = co_await exec.call(
        [&](Store& s) { return s.answerQuestion(user, "q0", Answer{{}, "yes"}, "laptop", kT0 + 1); });
    EXPECT_TRUE(a.ok() && a.value());
  });
  spawn([&]() -> asio::awaitable<void> {
    // Replaces the token of that name: the old one's end is a change.
    EXPECT_FALSE(co_await exec.call([&](Store& s) { return s.putToken(user, "laptop", "hash-new", Scope::Agent, kT0); }));
  });
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await exec.call([&](Store& s) { return s.putToken(nobody, "ghost", "hash-2", Scope::Agent, kT0); }));
  });
  io.poll();  // every call is queued before the thread starts: one group
  exec.start();
  io.run();
  exec.stop();
  EXPECT_EQ(exec.groupsCommitted(), 0U);  // undone, then call by call

  ASSERT_EQ(published.size(), 3U);
  EXPECT_EQ(published[0].kind, Change::Kind::NotificationPut);
  ASSERT_TRUE(published[0].notification);
  EXPECT_EQ(published[0].notification->id, "n1");
  EXPECT_EQ(published[1].kind, Change::Kind::QuestionAnswered);
  ASSERT_TRUE(published[1].question);
  EXPECT_EQ(published[1].question->state, QuestionState::Answered);
  EXPECT_EQ(published[2].kind, Change::Kind::TokenRevoked);
  EXPECT_EQ(published[2].credentialHash, "hash-old");
  EXPECT_EQ(published[2].userId, user);
  EXPECT_GE(seenByPoster, 1U);

  auto other = openStore(db);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->inbox(user, 10, std::nullopt).value().notifications.size(), 1U);
  EXPECT_EQ(other.value()->eventsAfter(user, 0, 10).value().size(), 3U);  // q0, n1, its answer
  EXPECT_EQ(other.value()->authenticate("hash-new", kT0).value(), (Bearer{user, Scope::Agent, "laptop"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, UndoneGroupTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace qp::server
