// The SQLite store with times passed in: tokens, codes, sessions, the
// first answer winning, resume, expiry, retention, the inbox and events,
// and the database file itself.
#include "server/store/sqlite_store.h"

#include <gtest/gtest.h>

#include "testing/files.h"

namespace qp::server {
namespace {

constexpr Millis kT0 = 1'800'000'000'000;
constexpr Millis kMinute = 60'000;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openSqliteStore(dir_ / "data/server.db");
    ASSERT_TRUE(s.ok()) << s.err().message();
    store_ = std::move(s.value());
    user_ = store_->addUser("me@example.com", kT0).value().first.id;
    other_ = store_->addUser("other@example.com", kT0).value().first.id;
  }

  NewQuestion question(const std::string& prompt) {
    NewQuestion q;
    q.prompt = prompt;
    q.options = {"yes", "no"};
    q.tool = "tool";
    q.topic = "topic";
    return q;
  }

  Question put(const std::string& id, const NewQuestion& q, Millis expires = kT0 + 10 * kMinute, bool resume = true,
               Millis now = kT0) {
    auto r = store_->putQuestion(user_, id, q, expires, resume, now);
    EXPECT_TRUE(r.ok()) << r.err().message();
    return r.value().question;
  }

  qp::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  int64_t user_ = 0;
  int64_t other_ = 0;
};

TEST_F(SqliteStoreTest, TheFileAndItsDirectoryArePrivateAndReopenWithTheirData) {
  EXPECT_EQ(qp::testing::fileMode(dir_ / "data"), 0700U);
  EXPECT_EQ(qp::testing::fileMode(dir_ / "data/server.db"), 0600U);
  std::string secret = store_->serverSecret("first").value();
  store_.reset();
  auto again = openSqliteStore(dir_ / "data/server.db");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->serverSecret("second").value(), secret);
  EXPECT_EQ(again.value()->listUsers().value().size(), 2U);
}

TEST_F(SqliteStoreTest, ATokenNameInUseIsReplacedAndRevokedTokensFail) {
  ASSERT_FALSE(store_->putToken(user_, "laptop", "hash1", kT0));
  ASSERT_FALSE(store_->putToken(user_, "laptop", "hash2", kT0 + 1));
  EXPECT_FALSE(store_->authenticate("hash1", kT0).value());
  EXPECT_EQ(store_->authenticate("hash2", kT0 + 2 * kMinute).value(), user_);
  auto tokens = store_->listTokens(user_).value();
  ASSERT_EQ(tokens.size(), 1U);
  EXPECT_EQ(tokens[0].lastUsedAt, kT0 + 2 * kMinute);
  EXPECT_FALSE(store_->revokeToken(other_, "laptop").value());
  EXPECT_TRUE(store_->revokeToken(user_, "laptop").value());
  EXPECT_FALSE(store_->authenticate("hash2", kT0).value());
}

TEST_F(SqliteStoreTest, ACodeWorksOnceAndDiesAfterFiveWrongTriesOrTenMinutes) {
  ASSERT_FALSE(store_->putCode("me@example.com", "good", kT0 + 10 * kMinute));
  EXPECT_EQ(store_->checkCode("me@example.com", "good", kT0, 5).value(), CodeCheck::Valid);
  EXPECT_EQ(store_->checkCode("me@example.com", "good", kT0, 5).value(), CodeCheck::Invalid);

  ASSERT_FALSE(store_->putCode("me@example.com", "good", kT0 + 10 * kMinute));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store_->checkCode("me@example.com", "bad", kT0, 5).value(), CodeCheck::Invalid);
  EXPECT_EQ(store_->checkCode("me@example.com", "good", kT0, 5).value(), CodeCheck::Invalid);

  ASSERT_FALSE(store_->putCode("me@example.com", "old", kT0 + 10 * kMinute));
  ASSERT_FALSE(store_->putCode("me@example.com", "new", kT0 + 10 * kMinute));
  EXPECT_EQ(store_->checkCode("me@example.com", "old", kT0, 5).value(), CodeCheck::Invalid);
  EXPECT_EQ(store_->checkCode("me@example.com", "new", kT0 + 10 * kMinute, 5).value(), CodeCheck::Invalid);
}

TEST_F(SqliteStoreTest, ASessionMakesOneTokenWhileItLives) {
  ASSERT_FALSE(store_->putSession("s1", user_, kT0 + 10 * kMinute));
  EXPECT_TRUE(store_->redeemSession("s1", "cli", "t1", kT0).value());
  EXPECT_FALSE(store_->redeemSession("s1", "cli", "t2", kT0).value());
  EXPECT_EQ(store_->authenticate("t1", kT0).value(), user_);
  ASSERT_FALSE(store_->putSession("s2", user_, kT0 + 10 * kMinute));
  EXPECT_FALSE(store_->redeemSession("s2", "cli", "t3", kT0 + 10 * kMinute).value());
  EXPECT_FALSE(store_->redeemSession("unknown", "cli", "t4", kT0).value());
}

TEST_F(SqliteStoreTest, TheFirstAnswerWins) {
  put("q1", question("Deploy?"));
  auto first = store_->answerQuestion(user_, "q1", Answer{{"yes"}, ""}, kT0 + 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value());
  EXPECT_EQ(first.value()->answer->selected, std::vector<std::string>{"yes"});
  EXPECT_FALSE(store_->answerQuestion(user_, "q1", Answer{{"no"}, ""}, kT0 + 2).value());
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answer->selected, std::vector<std::string>{"yes"});
  // Another user's question, an expired one: no answer taken.
  EXPECT_FALSE(store_->answerQuestion(other_, "q1", Answer{{"no"}, ""}, kT0 + 2).value());
  put("q2", question("Late?"), kT0 + kMinute);
  EXPECT_FALSE(store_->answerQuestion(user_, "q2", Answer{{"no"}, ""}, kT0 + kMinute).value());
}

TEST_F(SqliteStoreTest, AnEqualQuestionResumesUntilItsAnswerWasReceived) {
  Question a = put("q1", question("Merge?"), kT0 + 5 * kMinute);
  // Equal and pending: the same question, with the later expiry.
  auto again = store_->putQuestion(user_, "q2", question("Merge?"), kT0 + 9 * kMinute, true, kT0 + 1).value();
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.question.id, a.id);
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->expiresAt, kT0 + 9 * kMinute);
  // Not equal: options in another order, another tool, another user.
  NewQuestion reordered = question("Merge?");
  reordered.options = {"no", "yes"};
  EXPECT_FALSE(store_->putQuestion(user_, "q3", reordered, kT0 + kMinute, true, kT0).value().resumed);
  NewQuestion tool = question("Merge?");
  tool.tool = "other";
  EXPECT_FALSE(store_->putQuestion(user_, "q4", tool, kT0 + kMinute, true, kT0).value().resumed);
  EXPECT_FALSE(store_->putQuestion(other_, "q5", question("Merge?"), kT0 + kMinute, true, kT0).value().resumed);
  // Answered but not received: still resumed; received: a new one.
  ASSERT_TRUE(store_->answerQuestion(user_, "q1", Answer{{"yes"}, ""}, kT0 + 2).value());
  EXPECT_EQ(store_->putQuestion(user_, "q6", question("Merge?"), kT0 + kMinute, true, kT0 + 3).value().question.id,
            "q1");
  ASSERT_FALSE(store_->markReceived(user_, "q1"));
  EXPECT_EQ(store_->putQuestion(user_, "q7", question("Merge?"), kT0 + kMinute, true, kT0 + 4).value().question.id,
            "q7");
  // With resume off, always a new one.
  EXPECT_EQ(store_->putQuestion(user_, "q8", question("Merge?"), kT0 + kMinute, false, kT0 + 5).value().question.id,
            "q8");
}

TEST_F(SqliteStoreTest, WithdrawingAndExpiringCloseOnlyPendingQuestions) {
  put("q1", question("a"), kT0 + kMinute);
  put("q2", question("b"), kT0 + 2 * kMinute);
  put("q3", question("c"), kT0 + 3 * kMinute);
  EXPECT_EQ(store_->nextExpiry().value(), kT0 + kMinute);
  ASSERT_TRUE(store_->withdrawQuestion(user_, "q3", kT0).value());
  EXPECT_FALSE(store_->withdrawQuestion(user_, "q3", kT0).value());
  EXPECT_EQ(store_->getQuestion(user_, "q3").value()->stateAt(kT0), QuestionState::Expired);
  auto expired = store_->expireDue(kT0 + 2 * kMinute).value();
  ASSERT_EQ(expired.size(), 2U);
  EXPECT_EQ(expired[0].id, "q1");
  EXPECT_FALSE(store_->nextExpiry().value());
  auto counts = store_->questionCounts(kT0 + 2 * kMinute).value();
  EXPECT_EQ(counts["expired"], 3);
  EXPECT_EQ(counts["pending"], 0);
}

TEST_F(SqliteStoreTest, RetentionDeletesClosedItemsOnly) {
  put("q1", question("open"), kT0 + 1000 * kMinute);
  put("q2", question("closed"), kT0 + kMinute);
  ASSERT_TRUE(store_->answerQuestion(user_, "q2", Answer{{}, "x"}, kT0 + 10).value());
  ASSERT_TRUE(store_->putNotification(user_, "n1", "hi", "", "", kT0).ok());
  EXPECT_EQ(store_->oldestClosed().value(), kT0);
  EXPECT_GT(store_->deleteOlderThan(kT0 + 100).value(), 0);
  EXPECT_TRUE(store_->getQuestion(user_, "q1").value());
  EXPECT_FALSE(store_->getQuestion(user_, "q2").value());
  EXPECT_TRUE(store_->inbox(user_, 50, std::nullopt).value().notifications.empty());
}

TEST_F(SqliteStoreTest, TheInboxPagesNewestFirstAndEventsReplayInOrder) {
  for (int i = 0; i < 5; ++i) {
    put("q" + std::to_string(i), question("q" + std::to_string(i)));
    ASSERT_TRUE(store_->putNotification(user_, "n" + std::to_string(i), "n", "", "", kT0).ok());
  }
  auto page = store_->inbox(user_, 2, std::nullopt).value();
  ASSERT_EQ(page.questions.size(), 2U);
  EXPECT_EQ(page.questions[0].id, "q4");
  EXPECT_EQ(page.notifications[0].id, "n4");
  auto before = store_->itemSeq(user_, "q3").value();
  ASSERT_TRUE(before);
  auto next = store_->inbox(user_, 10, before).value();
  EXPECT_EQ(next.questions.size(), 3U);  // q2, q1, q0
  EXPECT_EQ(next.notifications.size(), 3U);  // n2, n1, n0
  EXPECT_EQ(next.questions[0].id, "q2");
  EXPECT_FALSE(store_->itemSeq(other_, "q3").value());

  auto events = store_->eventsAfter(user_, 0, 100).value();
  ASSERT_EQ(events.size(), 10U);
  EXPECT_EQ(events[0].kind, "question");
  EXPECT_EQ(events[1].kind, "notification");
  EXPECT_EQ(events.back().seq, page.lastEventSeq);
  ASSERT_TRUE(store_->answerQuestion(user_, "q4", Answer{{"no"}, ""}, kT0 + 1).value());
  auto later = store_->eventsAfter(user_, page.lastEventSeq, 100).value();
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0].kind, "answered");
  EXPECT_NE(later[0].data.find(R"("state":"answered","answer":{"selected":["no"],"text":""})"), std::string::npos)
      << later[0].data;
}

TEST_F(SqliteStoreTest, RemovingAUserRemovesEverythingOfTheirs) {
  put("q1", question("a"));
  ASSERT_TRUE(store_->putNotification(user_, "n1", "hi", "", "", kT0).ok());
  ASSERT_FALSE(store_->putToken(user_, "cli", "h", kT0));
  ASSERT_FALSE(store_->putCode("me@example.com", "d", kT0 + kMinute));
  EXPECT_TRUE(store_->removeUser("me@example.com").value());
  EXPECT_FALSE(store_->removeUser("me@example.com").value());
  EXPECT_FALSE(store_->authenticate("h", kT0).value());
  EXPECT_FALSE(store_->getQuestion(user_, "q1").value());
  EXPECT_TRUE(store_->eventsAfter(user_, 0, 100).value().empty());
  EXPECT_EQ(store_->checkCode("me@example.com", "d", kT0, 5).value(), CodeCheck::Invalid);
  EXPECT_EQ(store_->listUsers().value().size(), 1U);
}

}  // namespace
}  // namespace qp::server
