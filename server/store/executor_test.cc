// The store's threads: calls queued together commit as one group, a
// failing call undoes only its own work, the first answer still wins
// inside a group, results come back on the event loop, and what a group
// changed is published once after its commit; on PostgreSQL several
// groups at once on the pool's connections, published in commit order.
#include "server/store/executor.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <map>
#include <set>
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

// Several pool connections committing groups for the same users at once:
// every call's notification is published once, each user's in the order
// of their event ids, and a reader that follows each user's events from
// its last id after every wake (as a stream does) misses none.
TEST(StorePoolTest, GroupsOnSeveralConnectionsKeepEachUsersOrderAndPublishOnce) {
  const std::string db = qp::testing::sharedPostgres().createDatabase();
  auto opened = openStore(db);
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  constexpr int kUsers = 6;
  constexpr int kCallers = 48;
  constexpr int kEach = 15;
  std::vector<int64_t> users;
  for (int u = 0; u < kUsers; u++) {
    users.push_back(store.addUser("u" + std::to_string(u) + "@example.com", kT0).value().first.id);
  }
  Logger log{nullptr, LogLevel::Error};
  asio::io_context io;
  StoreExecutor exec(store, log);  // woken at each call: groups form while others run
  ASSERT_FALSE(exec.openPool(4));
  EXPECT_EQ(exec.connections(), 4U);

  std::map<int64_t, std::vector<int64_t>> publishedSeqs;  // by user, in the order published
  std::set<std::string> published;
  size_t duplicates = 0;
  std::map<int64_t, int64_t> cursor;                     // the reader's last event id, by user
  std::map<int64_t, std::vector<int64_t>> read;          // the event ids it read, by user
  std::map<int64_t, bool> reading;
  std::map<int64_t, bool> woken;  // a wake came since the reader's last look
  auto spawn = [&](auto body) { asio::co_spawn(io, std::move(body), asio::detached); };
  // Reads the user's events after the cursor while wakes come (a stream
  // after a wake).
  std::function<void(int64_t)> follow = [&](int64_t user) {
    woken[user] = true;
    if (reading[user]) return;
    reading[user] = true;
    spawn([&, user]() -> asio::awaitable<void> {
      while (woken[user]) {
        woken[user] = false;
        const int64_t after = cursor[user];
        auto events = co_await exec.call([&](Store& s) { return s.eventsAfter(user, after, 1000); });
        EXPECT_TRUE(events.ok());
        if (!events.ok()) break;
        for (const Event& e : events.value()) read[user].push_back(e.seq);
        if (!events.value().empty()) {
          cursor[user] = events.value().back().seq;
          woken[user] = true;  // perhaps more than one page
        }
      }
      reading[user] = false;
    });
  };
  exec.setPublisher(io.get_executor(), [&](std::vector<Change>&& changes) {
    for (const Change& c : changes) {
      ASSERT_EQ(c.kind, Change::Kind::NotificationPut);
      if (!published.insert(c.notification->id).second) ++duplicates;
      publishedSeqs[c.userId].push_back(c.notification->seq);
      // What a change announces is in the store for a reader it wakes.
      follow(c.userId);
    }
  });
  std::set<std::thread::id> threads;
  std::mutex threadsMu;
  int failed = 0;
  for (int c = 0; c < kCallers; c++) {
    spawn([&, c]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; i++) {
        const int64_t user = users[static_cast<size_t>((c + i) % kUsers)];
        const std::string id = "n" + std::to_string(c) + "-" + std::to_string(i);
        auto n = co_await exec.call([&](Store& s) {
          {
            std::lock_guard<std::mutex> lock(threadsMu);
            threads.insert(std::this_thread::get_id());
          }
          return s.putNotification(user, id, "body", "tool", "topic", kT0);
        });
        if (!n.ok()) ++failed;
        // A call made between turns of the loop, so that calls arrive
        // while groups are running.
        co_await asio::post(io, asio::use_awaitable);
      }
    });
  }
  exec.start();
  io.run();
  exec.stop();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(duplicates, 0U);
  EXPECT_EQ(published.size(), static_cast<size_t>(kCallers * kEach));
  EXPECT_GT(threads.size(), 1U);  // groups ran on more than one connection
  EXPECT_GT(exec.groupsCommitted(), 0U);
  for (int64_t user : users) {
    auto all = store.eventsAfter(user, 0, 100000).value();
    std::vector<int64_t> ids;
    for (const Event& e : all) ids.push_back(e.seq);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kCallers * kEach / kUsers));
    EXPECT_TRUE(std::is_sorted(publishedSeqs[user].begin(), publishedSeqs[user].end())) << "user " << user;
    EXPECT_EQ(publishedSeqs[user], ids) << "user " << user;
    EXPECT_EQ(read[user], ids) << "user " << user;
  }
}

// Two groups at once on two connections: one holds a call that fails,
// the other commits as a group meanwhile; then the failing group is
// undone and its other call commits alone. And a group that met a lock
// held by the first runs again with its locks taken first, in order.
TEST(StorePoolTest, AFailingCallInOneGroupLeavesAnotherGroupsWork) {
  qp::testing::PostgresServer& pg = qp::testing::sharedPostgres();
  const std::string db = pg.createDatabase();
  const std::string dbName = db.substr(db.rfind('/') + 1);
  auto opened = openStore(db);
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  const int64_t low = store.addUser("low@example.com", kT0).value().first.id;
  const int64_t high = store.addUser("high@example.com", kT0).value().first.id;
  const int64_t other = store.addUser("other@example.com", kT0).value().first.id;
  ASSERT_LT(low, high);
  const int64_t nobody = other + 1000;  // no such user: the token's insert breaks a foreign key
  Logger log{nullptr, LogLevel::Error};
  asio::io_context io;
  StoreExecutor exec(store, log);
  ASSERT_FALSE(exec.openPool(3));
  std::vector<std::string> published;
  exec.setPublisher(io.get_executor(), [&](std::vector<Change>&& changes) {
    for (const Change& c : changes) {
      if (c.kind == Change::Kind::NotificationPut) published.push_back(c.notification->id);
    }
  });
  auto spawn = [&](auto body) { asio::co_spawn(io, std::move(body), asio::detached); };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<bool> first;
  std::optional<Error> bad;
  // Group 1: a notification of `low` that holds its lock until released,
  // then the failing call.
  spawn([&]() -> asio::awaitable<void> {
    auto n = co_await exec.call([&](Store& s) {
      auto r = s.putNotification(low, "held", "body", "tool", "topic", kT0);
      released.wait();
      return r;
    });
    first = n.ok();
  });
  spawn([&]() -> asio::awaitable<void> {
    bad = co_await exec.call([&](Store& s) { return s.putToken(nobody, "ghost", "hash-2", Scope::Agent, kT0); });
  });
  io.poll();  // both queued before the threads start: one group
  exec.start();
  // Wait (bounded) until group 1 holds low's lock on its connection.
  auto waitFor = [&](const std::string& sql) {
    for (int i = 0; i < 3000 && pg.query(dbName, sql) == "0"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pg.query(dbName, sql) != "0";
  };
  ASSERT_TRUE(waitFor("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"));
  // Group 2, on another connection: other's notification commits at once.
  std::optional<bool> second;
  spawn([&]() -> asio::awaitable<void> {
    auto n = co_await exec.call([&](Store& s) { return s.putNotification(other, "beside", "body", "", "", kT0); });
    second = n.ok();
  });
  while (!second) io.run_one();
  EXPECT_TRUE(*second);
  EXPECT_EQ(exec.groupsCommitted(), 1U);
  EXPECT_EQ(published, std::vector<std::string>{"beside"});
  // Group 3: high's lock waited for, then low's only tried: held by group
  // 1, so the group is undone and runs again waiting for both in order.
  std::optional<bool> third;
  spawn([&]() -> asio::awaitable<void> {
    auto both = co_await exec.call([&](Store& s) {
      return s.putNotification(high, "after-high", "b", "", "", kT0).ok() &&
             s.putNotification(low, "after-low", "b", "", "", kT0).ok();
    });
    third = both;
  });
  io.poll();
  ASSERT_TRUE(waitFor("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"));
  release.set_value();
  io.run();
  exec.stop();

  ASSERT_TRUE(first && bad && third);
  EXPECT_TRUE(*first);
  ASSERT_TRUE(*bad);
  EXPECT_NE(bad->message().find("foreign key"), std::string::npos) << bad->message();
  EXPECT_TRUE(*third);
  EXPECT_EQ(exec.groupsCommitted(), 2U);  // group 2, and group 3 run again; group 1 undone
  EXPECT_EQ(exec.groupsRunAgain(), 1U);
  // Each committed once, in commit order: group 1's undoing freed low's
  // lock for group 3, queued for it first; group 1's call ran alone after.
  EXPECT_EQ(published, (std::vector<std::string>{"beside", "after-high", "after-low", "held"}));
  auto lowEvents = store.eventsAfter(low, 0, 10).value();
  ASSERT_EQ(lowEvents.size(), 2U);
  EXPECT_EQ(store.inbox(low, 10, std::nullopt).value().notifications.size(), 2U);
  EXPECT_EQ(store.inbox(other, 10, std::nullopt).value().notifications.size(), 1U);
  EXPECT_EQ(store.authenticate("hash-2", kT0).value(), std::nullopt);
}

// A group whose commit is still on its way holds back the publication of
// a group that sent its commit later, even another user's, and that
// group's callers: changes are published in the order commits were sent.
TEST(StorePoolTest, AGroupCommittedLaterWaitsForOneStillCommitting) {
  qp::testing::PostgresServer& pg = qp::testing::sharedPostgres();
  const std::string db = pg.createDatabase();
  const std::string dbName = db.substr(db.rfind('/') + 1);
  auto opened = openStore(db);
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  const int64_t a = store.addUser("a@example.com", kT0).value().first.id;
  const int64_t b = store.addUser("b@example.com", kT0).value().first.id;
  // The commit of the notification "slow" waits for a lock the test holds
  // (a deferred trigger runs at the commit).
  pg.query(dbName,
           "CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.id = 'slow' THEN PERFORM pg_advisory_lock(7, 7); PERFORM pg_advisory_unlock(7, 7); END IF; "
           "RETURN NULL; END $$");
  pg.query(dbName,
           "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON notifications DEFERRABLE INITIALLY DEFERRED "
           "FOR EACH ROW EXECUTE FUNCTION wait_at_commit()");
  PGconn* holder = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "SELECT pg_advisory_lock(7, 7)"));

  Logger log{nullptr, LogLevel::Error};
  asio::io_context io;
  StoreExecutor exec(store, log);
  ASSERT_FALSE(exec.openPool(2));
  std::vector<std::string> published;
  exec.setPublisher(io.get_executor(), [&](std::vector<Change>&& changes) {
    for (const Change& c : changes) published.push_back(c.notification->id);
  });
  auto spawn = [&](auto body) { asio::co_spawn(io, std::move(body), asio::detached); };
  std::vector<std::string> resumed;
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await exec.call([&](Store& s) { return s.putNotification(a, "slow", "b", "", "", kT0); })).ok());
    resumed.emplace_back("slow");
  });
  io.poll();
  exec.start();
  auto waitFor = [&](const std::string& sql) {
    for (int i = 0; i < 3000 && pg.query(dbName, sql) == "0"; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pg.query(dbName, sql) != "0";
  };
  ASSERT_TRUE(waitFor("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"));
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await exec.call([&](Store& s) { return s.putNotification(b, "quick", "b", "", "", kT0); })).ok());
    resumed.emplace_back("quick");
  });
  io.poll();
  ASSERT_TRUE(waitFor("SELECT count(*) FROM notifications WHERE id = 'quick'"));  // committed
  // Time for its thread to hand it over, if it were to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  io.poll();
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(resumed.empty());

  PQclear(PQexec(holder, "SELECT pg_advisory_unlock(7, 7)"));
  PQfinish(holder);
  io.run();
  exec.stop();
  EXPECT_EQ(published, (std::vector<std::string>{"slow", "quick"}));
  EXPECT_EQ(resumed, (std::vector<std::string>{"slow", "quick"}));
}

// While one thread's group holds a credential's calls, another thread
// leaves that credential's next call queued for it and takes the rest: the
// pool's groups never wait for each other on one user's lock.
TEST(StorePoolTest, ACredentialsCallsWaitForTheThreadThatHoldsThem) {
  qp::testing::PostgresServer& pg = qp::testing::sharedPostgres();
  auto opened = openStore(pg.createDatabase());
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  const int64_t a = store.addUser("a@example.com", kT0).value().first.id;
  const int64_t b = store.addUser("b@example.com", kT0).value().first.id;
  Logger log{nullptr, LogLevel::Error};
  asio::io_context io;
  StoreExecutor exec(store, log, io.get_executor());
  ASSERT_FALSE(exec.openPool(2));
  const uint64_t keyA = StoreExecutor::keyOf("token-of-a");
  const uint64_t keyB = StoreExecutor::keyOf("token-of-b");
  std::promise<void> go;
  std::shared_future<void> goSeen = go.get_future().share();
  std::atomic<bool> firstRunning{false};
  std::atomic<bool> secondRan{false};
  std::vector<std::string> resumed;
  auto spawn = [&](auto body) { asio::co_spawn(io, std::move(body), asio::detached); };
  spawn([&]() -> asio::awaitable<void> {
    auto r = co_await exec.call(
        [&](Store& s) {
          firstRunning = true;
          goSeen.wait();
          return s.putNotification(a, "a1", "b", "", "", kT0);
        },
        keyA);
    EXPECT_TRUE(r.ok());
    resumed.emplace_back("a1");
  });
  exec.start();
  while (!firstRunning) io.run_one_for(std::chrono::milliseconds(5));
  spawn([&]() -> asio::awaitable<void> {
    auto r = co_await exec.call(
        [&](Store& s) {
          secondRan = true;
          return s.putNotification(a, "a2", "b", "", "", kT0);
        },
        keyA);
    EXPECT_TRUE(r.ok());
    resumed.emplace_back("a2");
  });
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await exec.call([&](Store& s) { return s.putNotification(b, "b1", "b", "", "", kT0); }, keyB))
                    .ok());
    resumed.emplace_back("b1");
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resumed.empty() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
  EXPECT_EQ(resumed, (std::vector<std::string>{"b1"}));
  EXPECT_FALSE(secondRan);
  go.set_value();
  while (resumed.size() < 3 && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
  exec.stop();
  EXPECT_EQ(resumed, (std::vector<std::string>{"b1", "a1", "a2"}));
  EXPECT_EQ(exec.groupsRunAgain(), 0U);
}

}  // namespace
}  // namespace qp::server
