// Both stores, SQLite and PostgreSQL, through the same cases with times
// passed in: tokens, codes, sessions, the first answer winning, resume,
// expiry, retention, the inbox and events, texts kept byte for byte, and
// the database itself. PostgreSQL runs in a real server of the test's
// own (testing/postgres_server), one fresh database per case.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "server/store/migrate.h"
#include "server/store/open_store.h"
#include "server/store/schema.h"
#include "server/store/wake.h"
#include "testing/files.h"
#include "testing/postgres_server.h"

namespace qp::server {
namespace {

constexpr Millis kT0 = 1'800'000'000'000;
constexpr Millis kMinute = 60'000;

enum class Kind { Sqlite, Postgres };

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    db_ = GetParam() == Kind::Sqlite ? dir_ / "data/server.db" : qp::testing::sharedPostgres().createDatabase();
    auto s = openStore(db_);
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
  std::string db_;
  std::unique_ptr<Store> store_;
  int64_t user_ = 0;
  int64_t other_ = 0;
};

TEST_P(StoreTest, ReopensWithItsDataAndTheFirstSecretsKept) {
  if (GetParam() == Kind::Sqlite) {
    EXPECT_EQ(qp::testing::fileMode(dir_ / "data"), 0700U);
    EXPECT_EQ(qp::testing::fileMode(dir_ / "data/server.db"), 0600U);
  }
  std::string secret = store_->serverSecret("first").value();
  EXPECT_EQ(secret, "first");
  std::string key = store_->vapidKey(std::string("k\0\xff", 3)).value();
  store_.reset();
  auto again = openStore(db_);
  ASSERT_TRUE(again.ok()) << again.err().message();
  EXPECT_EQ(again.value()->serverSecret("second").value(), secret);
  EXPECT_EQ(again.value()->vapidKey("other").value(), key);
  EXPECT_EQ(again.value()->listUsers().value().size(), 2U);
}

// Clients' texts may hold any bytes (NUL, invalid UTF-8): they come back
// as they went in, in records, lists and events alike.
TEST_P(StoreTest, TextsAreKeptByteForByte) {
  const std::string odd("a\0b\xff\xfe'\"\\;--", 11);
  NewQuestion q = question(odd);
  q.options = {odd, "", "x:y"};
  q.tool = odd;
  q.topic = odd;
  put("q1", q);
  auto got = store_->getQuestion(user_, "q1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->q.prompt, odd);
  EXPECT_EQ(got->q.options, q.options);
  EXPECT_EQ(got->q.tool, odd);
  auto answered = store_->answerQuestion(user_, "q1", Answer{{odd, "x:y"}, odd}, odd, kT0 + 1).value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answeredBy, odd);
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answeredAt, kT0 + 1);
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answer->selected, (std::vector<std::string>{odd, "x:y"}));
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answer->text, odd);
  ASSERT_TRUE(store_->putNotification(user_, "n1", odd, odd, odd, kT0).ok());
  EXPECT_EQ(store_->inbox(user_, 10, std::nullopt).value().notifications.at(0).body, odd);
  auto events = store_->eventsAfter(user_, 0, 10).value();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[2].data, notificationJson(store_->inbox(user_, 10, std::nullopt).value().notifications.at(0)));
  ASSERT_FALSE(store_->putToken(user_, odd, "h", Scope::Agent, kT0));
  EXPECT_EQ(store_->listTokens(user_).value().at(0).name, odd);
  EXPECT_TRUE(store_->revokeToken(user_, odd).value());
  ASSERT_EQ(store_->putSubscription(user_, PushSubscriptionRecord{"https://push.example/" + odd, odd, odd, ""}, kT0, 20).value(),
            PutSubscription::kStored);
  auto subs = store_->subscriptions(user_, kT0).value();
  ASSERT_EQ(subs.size(), 1U);
  EXPECT_EQ(subs[0].p256dh, odd);
  EXPECT_TRUE(store_->deleteSubscription(user_, subs[0].endpoint).value());
  EXPECT_FALSE(store_->deleteSubscription(user_, subs[0].endpoint).value());
}

TEST_P(StoreTest, SubscriptionsStayWithTheirOwnerUpToALimitAndBrowserSessionsLive) {
  auto put = [this](int64_t user, const std::string& endpoint, const std::string& auth) {
    return store_->putSubscription(user, PushSubscriptionRecord{endpoint, "k", auth, ""}, kT0, 3).value();
  };
  // Another user's put of the same endpoint never moves it; the owner's
  // renews its keys.
  EXPECT_EQ(put(user_, "https://p/1", "a1"), PutSubscription::kStored);
  EXPECT_EQ(put(other_, "https://p/1", "a2"), PutSubscription::kOthers);
  EXPECT_EQ(put(user_, "https://p/1", "a3"), PutSubscription::kStored);
  ASSERT_EQ(store_->subscriptions(user_, kT0).value().size(), 1U);
  EXPECT_EQ(store_->subscriptions(user_, kT0).value()[0].auth, "a3");
  EXPECT_TRUE(store_->subscriptions(other_, kT0).value().empty());
  EXPECT_FALSE(store_->deleteSubscription(other_, "https://p/1").value());
  // Up to 3 each: a fourth new one is refused, an old one still renewed.
  EXPECT_EQ(put(user_, "https://p/2", "a"), PutSubscription::kStored);
  EXPECT_EQ(put(user_, "https://p/3", "a"), PutSubscription::kStored);
  EXPECT_EQ(put(user_, "https://p/4", "a"), PutSubscription::kFull);
  EXPECT_EQ(put(user_, "https://p/2", "b"), PutSubscription::kStored);
  EXPECT_EQ(put(other_, "https://p/4", "a"), PutSubscription::kStored);
  EXPECT_EQ(store_->subscriptions(user_, kT0).value().size(), 3U);
  ASSERT_FALSE(store_->dropSubscription("https://p/1"));
  EXPECT_EQ(store_->subscriptions(user_, kT0).value().size(), 2U);

  ASSERT_FALSE(store_->putSession("s1", user_, kT0 + 10 * kMinute));
  EXPECT_TRUE(store_->startBrowserSession("s1", "c1", "Firefox on Android", kT0 + 100 * kMinute, kT0).value());
  EXPECT_FALSE(store_->startBrowserSession("s1", "c2", "Firefox on Android", kT0 + 100 * kMinute, kT0).value());
  EXPECT_EQ(store_->browserSessionUser("c1", kT0 + kMinute).value(), (Bearer{user_, Scope::Full, "Firefox on Android", kT0 + 100 * kMinute}));
  EXPECT_FALSE(store_->browserSessionUser("c1", kT0 + 100 * kMinute).value());
  ASSERT_FALSE(store_->endBrowserSession("c1"));
  EXPECT_FALSE(store_->browserSessionUser("c1", kT0).value());
}

// A subscription lives as long as the credential that put it: a browser
// session (ended or expired) or a token (revoked); a dead one is never
// pushed to, and the same browser's next user may take its endpoint.
TEST_P(StoreTest, SubscriptionsEndWithTheCredentialThatPutThem) {
  ASSERT_FALSE(store_->putSession("s1", user_, kT0 + 10 * kMinute));
  ASSERT_TRUE(store_->startBrowserSession("s1", "cookie1", "Chrome on Android", kT0 + 100 * kMinute, kT0).value());
  ASSERT_FALSE(store_->putToken(user_, "phone", "tok1", Scope::Full, kT0));
  auto put = [this](int64_t user, const std::string& endpoint, const std::string& credential) {
    return store_->putSubscription(user, PushSubscriptionRecord{endpoint, "k", "a", credential}, kT0, 20).value();
  };
  ASSERT_EQ(put(user_, "https://p/browser", "cookie1"), PutSubscription::kStored);
  ASSERT_EQ(put(user_, "https://p/token", "tok1"), PutSubscription::kStored);
  ASSERT_EQ(put(user_, "https://p/old", ""), PutSubscription::kStored);  // made before credentials counted
  auto endpoints = [this](Millis now) {
    std::vector<std::string> out;
    auto subs = store_->subscriptions(user_, now);
    for (const auto& sub : subs.value()) out.push_back(sub.endpoint);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(endpoints(kT0), (V{"https://p/browser", "https://p/old", "https://p/token"}));
  EXPECT_EQ(store_->subscriptions(user_, kT0).value()[0].credential, "cookie1");
  // Expired: dead at that time, live before.
  EXPECT_EQ(endpoints(kT0 + 100 * kMinute), (V{"https://p/old", "https://p/token"}));
  // Logged out, and the token revoked.
  ASSERT_FALSE(store_->endBrowserSession("cookie1"));
  EXPECT_TRUE(store_->revokeToken(user_, "phone").value());
  EXPECT_EQ(endpoints(kT0), (V{"https://p/old"}));
  // The shared browser's next user takes the endpoint a logged-out one
  // left; a live one stays its owner's.
  EXPECT_EQ(put(other_, "https://p/browser", "cookie2"), PutSubscription::kStored);
  EXPECT_EQ(put(other_, "https://p/old", "cookie2"), PutSubscription::kOthers);
  EXPECT_EQ(store_->subscriptions(other_, kT0).value().size(), 0U);  // cookie2 is no session
}

// A user's browser sessions are listed newest first by a short id and
// their device, and one can be ended by that id, only by its own user.
TEST_P(StoreTest, BrowserSessionsAreListedAndEndedByTheirId) {
  const std::string phone(64, 'a');
  const std::string laptop(64, 'b');
  for (const auto& [session, cookie, device, at] :
       {std::tuple{"s1", phone, "Chrome on Android", kT0}, std::tuple{"s2", laptop, "Firefox on Linux", kT0 + 1}}) {
    ASSERT_FALSE(store_->putSession(session, user_, kT0 + 10 * kMinute));
    ASSERT_TRUE(store_->startBrowserSession(session, cookie, device, kT0 + 100 * kMinute, at).value());
  }
  auto list = store_->listBrowserSessions(user_, kT0 + 2).value();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].id, laptop.substr(0, 16));
  EXPECT_EQ(list[0].device, "Firefox on Linux");
  EXPECT_EQ(list[0].createdAt, kT0 + 1);
  EXPECT_EQ(list[1].id, phone.substr(0, 16));
  EXPECT_EQ(list[1].expiresAt, kT0 + 100 * kMinute);
  EXPECT_TRUE(store_->listBrowserSessions(other_, kT0).value().empty());
  EXPECT_FALSE(store_->endBrowserSessionById(other_, phone.substr(0, 16)).value());
  EXPECT_FALSE(store_->endBrowserSessionById(user_, phone.substr(0, 15)).value());
  EXPECT_TRUE(store_->endBrowserSessionById(user_, phone.substr(0, 16)).value());
  EXPECT_FALSE(store_->browserSessionUser(phone, kT0).value());
  EXPECT_TRUE(store_->browserSessionUser(laptop, kT0).value());
  EXPECT_TRUE(store_->listBrowserSessions(user_, kT0 + 100 * kMinute).value().empty());
}

TEST_P(StoreTest, ATokenNameInUseIsReplacedAndRevokedTokensFail) {
  ASSERT_FALSE(store_->putToken(user_, "laptop", "hash1", Scope::Agent, kT0));
  ASSERT_FALSE(store_->putToken(user_, "laptop", "hash2", Scope::Full, kT0 + 1));
  EXPECT_FALSE(store_->authenticate("hash1", kT0).value());
  EXPECT_EQ(store_->authenticate("hash2", kT0 + 2 * kMinute).value(), (Bearer{user_, Scope::Full, "laptop"}));
  auto tokens = store_->listTokens(user_).value();
  ASSERT_EQ(tokens.size(), 1U);
  EXPECT_EQ(tokens[0].lastUsedAt, kT0 + 2 * kMinute);
  EXPECT_EQ(tokens[0].scope, Scope::Full);
  EXPECT_FALSE(store_->revokeToken(other_, "laptop").value());
  EXPECT_TRUE(store_->revokeToken(user_, "laptop").value());
  EXPECT_FALSE(store_->authenticate("hash2", kT0).value());
}

TEST_P(StoreTest, ACodeWorksOnceAndDiesAfterFiveWrongTriesOrTenMinutes) {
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

TEST_P(StoreTest, ASessionMakesOneTokenWhileItLives) {
  ASSERT_FALSE(store_->putSession("s1", user_, kT0 + 10 * kMinute));
  EXPECT_TRUE(store_->redeemSession("s1", "cli", "t1", Scope::Agent, kT0).value());
  EXPECT_FALSE(store_->redeemSession("s1", "cli", "t2", Scope::Agent, kT0).value());
  EXPECT_EQ(store_->authenticate("t1", kT0).value(), (Bearer{user_, Scope::Agent, "cli"}));
  ASSERT_FALSE(store_->putSession("s2", user_, kT0 + 10 * kMinute));
  EXPECT_FALSE(store_->redeemSession("s2", "cli", "t3", Scope::Agent, kT0 + 10 * kMinute).value());
  EXPECT_FALSE(store_->redeemSession("unknown", "cli", "t4", Scope::Agent, kT0).value());
}

TEST_P(StoreTest, TheFirstAnswerWins) {
  put("q1", question("Deploy?"));
  auto first = store_->answerQuestion(user_, "q1", Answer{{"yes"}, ""}, "laptop", kT0 + 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value());
  EXPECT_EQ(first.value()->answer->selected, std::vector<std::string>{"yes"});
  EXPECT_FALSE(store_->answerQuestion(user_, "q1", Answer{{"no"}, ""}, "laptop", kT0 + 2).value());
  EXPECT_EQ(store_->getQuestion(user_, "q1").value()->answer->selected, std::vector<std::string>{"yes"});
  // Another user's question, an expired one: no answer taken.
  EXPECT_FALSE(store_->answerQuestion(other_, "q1", Answer{{"no"}, ""}, "laptop", kT0 + 2).value());
  put("q2", question("Late?"), kT0 + kMinute);
  EXPECT_FALSE(store_->answerQuestion(user_, "q2", Answer{{"no"}, ""}, "laptop", kT0 + kMinute).value());
}

TEST_P(StoreTest, AnEqualQuestionResumesUntilItsAnswerWasReceived) {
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
  ASSERT_TRUE(store_->answerQuestion(user_, "q1", Answer{{"yes"}, ""}, "laptop", kT0 + 2).value());
  EXPECT_EQ(store_->putQuestion(user_, "q6", question("Merge?"), kT0 + kMinute, true, kT0 + 3).value().question.id,
            "q1");
  ASSERT_FALSE(store_->markReceived(user_, "q1"));
  EXPECT_EQ(store_->putQuestion(user_, "q7", question("Merge?"), kT0 + kMinute, true, kT0 + 4).value().question.id,
            "q7");
  // With resume off, always a new one.
  EXPECT_EQ(store_->putQuestion(user_, "q8", question("Merge?"), kT0 + kMinute, false, kT0 + 5).value().question.id,
            "q8");
}

TEST_P(StoreTest, WithdrawingAndExpiringCloseOnlyPendingQuestions) {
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

TEST_P(StoreTest, RetentionDeletesClosedItemsOnly) {
  put("q1", question("open"), kT0 + 1000 * kMinute);
  put("q2", question("closed"), kT0 + kMinute);
  ASSERT_TRUE(store_->answerQuestion(user_, "q2", Answer{{}, "x"}, "laptop", kT0 + 10).value());
  ASSERT_TRUE(store_->putNotification(user_, "n1", "hi", "", "", kT0).ok());
  EXPECT_EQ(store_->oldestClosed().value(), kT0);
  EXPECT_GT(store_->deleteOlderThan(kT0 + 100).value(), 0);
  EXPECT_TRUE(store_->getQuestion(user_, "q1").value());
  EXPECT_FALSE(store_->getQuestion(user_, "q2").value());
  EXPECT_TRUE(store_->inbox(user_, 50, std::nullopt).value().notifications.empty());
}

TEST_P(StoreTest, RetentionPurgesExpiredCodesAndSessions) {
  ASSERT_FALSE(store_->putCode("old@example.com", "d", kT0 + 10));
  ASSERT_FALSE(store_->putCode("live@example.com", "d", kT0 + 1000 * kMinute));
  ASSERT_FALSE(store_->putSession("old-session", user_, kT0 + 10));
  EXPECT_EQ(store_->oldestClosed().value(), kT0 + 10);
  EXPECT_EQ(store_->deleteOlderThan(kT0 + 100).value(), 2);
  EXPECT_EQ(store_->deleteOlderThan(kT0 + 100).value(), 0);
  EXPECT_EQ(store_->checkCode("live@example.com", "d", kT0, 5).value(), CodeCheck::Valid);
}

TEST_P(StoreTest, TheInboxPagesNewestFirstAndEventsReplayInOrder) {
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
  ASSERT_TRUE(store_->answerQuestion(user_, "q4", Answer{{"no"}, ""}, "laptop", kT0 + 1).value());
  auto later = store_->eventsAfter(user_, page.lastEventSeq, 100).value();
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0].kind, "answered");
  EXPECT_NE(later[0].data.find(R"("state":"answered","answer":{"selected":["no"],"text":""})"), std::string::npos)
      << later[0].data;
}

// Seen and dismissed, by ids and up to an event id: only the user's own
// items take a mark, once; each marking that changed something is an
// event with the ids and the unseen count; a dismissed notification
// leaves the inbox (and counts as seen) but stays until retention.
TEST_P(StoreTest, ItemsAreMarkedSeenOrDismissedOnceWithAnEvent) {
  put("q1", question("a"));
  ASSERT_TRUE(store_->putNotification(user_, "n1", "one", "", "", kT0).ok());
  ASSERT_TRUE(store_->putNotification(user_, "n2", "two", "", "", kT0).ok());
  ASSERT_TRUE(store_->putNotification(other_, "x1", "theirs", "", "", kT0).ok());
  auto page = store_->inbox(user_, 50, std::nullopt).value();
  EXPECT_EQ(page.unseen, 3);
  EXPECT_FALSE(page.questions[0].seen);
  const int64_t upToN1 = store_->itemSeq(user_, "n1").value().value();

  struct Case {
    const char* what;
    ItemMark mark;
    ItemSelection which;
    std::vector<std::string> marked;
    int64_t unseen;
  };
  const std::vector<Case> cases = {
      {"seen by id, another user's id and an unknown one left alone", ItemMark::Seen, {{"n2", "x1", "nope"}, {}}, {"n2"}, 2},
      {"seen again: nothing new", ItemMark::Seen, {{"n2"}, {}}, {}, 2},
      {"seen up to n1's event: q1 and n1", ItemMark::Seen, {{}, upToN1}, {"n1", "q1"}, 0},
      {"a question is never dismissed", ItemMark::Dismissed, {{"q1", "n1"}, {}}, {"n1"}, 0},
      {"dismissed up to now: what is left", ItemMark::Dismissed, {{}, INT64_MAX / 2}, {"n2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t last = store_->inbox(user_, 0, std::nullopt).value().lastEventSeq;
    auto m = store_->markItems(user_, c.mark, c.which, kT0 + 1);
    ASSERT_TRUE(m.ok()) << m.err().message();
    EXPECT_EQ(m.value().ids, c.marked);
    EXPECT_EQ(m.value().unseen, c.unseen);
    auto events = store_->eventsAfter(user_, last, 10).value();
    if (c.marked.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, c.mark == ItemMark::Seen ? "seen" : "dismissed");
    std::string ids;
    for (const std::string& id : c.marked) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    EXPECT_EQ(events[0].data, "{\"ids\":[" + ids + "],\"unseen\":" + std::to_string(c.unseen) + "}");
  }
  page = store_->inbox(user_, 50, std::nullopt).value();
  EXPECT_TRUE(page.notifications.empty());
  ASSERT_EQ(page.questions.size(), 1U);
  EXPECT_TRUE(page.questions[0].seen);
  EXPECT_EQ(store_->inbox(other_, 50, std::nullopt).value().unseen, 1);
  // Dismissed rows stay until retention takes them with the rest.
  EXPECT_EQ(store_->oldestClosed().value(), kT0);
  EXPECT_GE(store_->deleteOlderThan(kT0 + 1).value(), 3);
}

TEST_P(StoreTest, RemovingAUserRemovesEverythingOfTheirs) {
  put("q1", question("a"));
  ASSERT_TRUE(store_->putNotification(user_, "n1", "hi", "", "", kT0).ok());
  ASSERT_FALSE(store_->putToken(user_, "cli", "h", Scope::Agent, kT0));
  ASSERT_FALSE(store_->putCode("me@example.com", "d", kT0 + kMinute));
  EXPECT_TRUE(store_->removeUser("me@example.com").value());
  EXPECT_FALSE(store_->removeUser("me@example.com").value());
  EXPECT_FALSE(store_->authenticate("h", kT0).value());
  EXPECT_FALSE(store_->getQuestion(user_, "q1").value());
  EXPECT_TRUE(store_->eventsAfter(user_, 0, 100).value().empty());
  EXPECT_EQ(store_->checkCode("me@example.com", "d", kT0, 5).value(), CodeCheck::Invalid);
  EXPECT_EQ(store_->listUsers().value().size(), 1U);
}

// The post buckets the instances hold together: in PostgreSQL; SQLite's
// one instance counts them in memory (the store keeps nothing). The
// sign-in windows are kept by both, and counted across connections.
TEST_P(StoreTest, RateLimitsCountAcrossInstances) {
  auto other = openStore(db_);  // a second instance (on SQLite, a second connection)
  ASSERT_TRUE(other.ok());
  const Millis hour = 60 * kMinute;
  std::vector<WindowLimit> both{{"client", 2, hour}, {"address", 3, hour}};
  EXPECT_TRUE(store_->takeWindows(both, kT0).value().allowed);
  EXPECT_TRUE(other.value()->takeWindows(both, kT0 + kMinute).value().allowed);
  RateDecision full = store_->takeWindows(both, kT0 + 10 * kMinute).value();
  EXPECT_FALSE(full.allowed);
  EXPECT_EQ(full.retryAfterSeconds, 50 * 60);  // when the first request leaves the hour
  // The refused request counted against neither limit: one more place
  // for the address alone.
  EXPECT_TRUE(store_->takeWindows({{"address", 3, hour}}, kT0 + 10 * kMinute).value().allowed);
  EXPECT_FALSE(store_->takeWindows({{"address", 3, hour}}, kT0 + 11 * kMinute).value().allowed);
  EXPECT_TRUE(other.value()->takeWindows(both, kT0 + hour).value().allowed);
  // Cleared, a key starts afresh; other keys keep their count.
  EXPECT_EQ(other.value()->clearWindows({"address", "nobody"}).value(), 4);
  EXPECT_TRUE(store_->takeWindows({{"address", 3, hour}}, kT0 + hour).value().allowed);
  EXPECT_FALSE(store_->takeWindows({{"client", 2, hour}}, kT0 + hour).value().allowed);

  // A sliding hour of five: each place comes back when its request leaves.
  struct Step {
    Millis at;
    bool allowed;
    int64_t retryAfter;  // when refused
  } steps[] = {{0, true, 0},
               {600, true, 0},
               {1200, true, 0},
               {1800, true, 0},
               {2400, true, 0},
               {2400, false, 1200},
               {3599, false, 1},
               {3600, true, 0},    // the first request left the hour
               {3600, false, 600},  // the one at 600 s frees the next place
               {4200, true, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    RateDecision d = store_->takeWindows({{"five", 5, hour}}, kT0 + s.at * 1000).value();
    EXPECT_EQ(d.allowed, s.allowed);
    if (!s.allowed) {
      EXPECT_EQ(d.retryAfterSeconds, s.retryAfter);
    }
  }

  if (GetParam() == Kind::Sqlite) {
    EXPECT_FALSE(store_->keepsRateLimits());
    return;
  }
  EXPECT_TRUE(store_->keepsRateLimits());
  auto take = [](Store& s, Millis now) { return s.takeToken("token", 2, 0.5, now).value(); };
  EXPECT_TRUE(take(*store_, kT0).allowed);
  EXPECT_TRUE(take(*other.value(), kT0).allowed);
  RateDecision refused = take(*store_, kT0 + 1);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfterSeconds, 2);
  EXPECT_TRUE(take(*other.value(), kT0 + 2000).allowed);  // refilled at half a token a second
  EXPECT_FALSE(take(*store_, kT0 + 2000).allowed);
  EXPECT_TRUE(store_->takeToken("another", 2, 0.5, kT0).value().allowed);
}

// A database of the version before the schema was written once for both
// (SQLite at 3, PostgreSQL at 2) opens with its data and is brought to the
// current version, with what that version lacked.
TEST_P(StoreTest, ADatabaseOfTheEarlierVersionOpensWithItsData) {
  ASSERT_FALSE(store_->putToken(user_, "laptop", "hash", Scope::Agent, kT0));
  ASSERT_TRUE(store_->putNotification(user_, "n1", "from before", "", "", kT0).ok());
  store_.reset();
  // Runs sql on the database by itself; the first value of the first row.
  auto run = [&](const std::string& sql) {
    std::string out;
    if (GetParam() == Kind::Sqlite) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(
                    db, sql.c_str(),
                    [](void* o, int, char** v, char**) {
                      if (static_cast<std::string*>(o)->empty() && v[0] != nullptr) *static_cast<std::string*>(o) = v[0];
                      return 0;
                    },
                    &out, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    } else {
      PGconn* c = PQconnectdb(db_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
          << PQresultErrorMessage(r);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
      PQclear(r);
      PQfinish(c);
    }
    return out;
  };
  const bool sqlite = GetParam() == Kind::Sqlite;
  // What the steps after version 4 added, taken away again.
  const std::string after4 =
      "ALTER TABLE questions DROP COLUMN seen; ALTER TABLE notifications DROP COLUMN seen; "
      "ALTER TABLE notifications DROP COLUMN dismissed; "
      "ALTER TABLE tokens DROP COLUMN scope; DROP INDEX questions_by_key; ALTER TABLE questions DROP COLUMN qkey; "
      "ALTER TABLE questions DROP COLUMN withdrawn; ALTER TABLE questions DROP COLUMN answered_by; "
      "ALTER TABLE browser_sessions DROP COLUMN device; ALTER TABLE browser_sessions DROP COLUMN created_at; "
      "ALTER TABLE push_subscriptions DROP COLUMN credential; ";
  run(sqlite ? "DROP TABLE rate_buckets; DROP TABLE rate_windows; DROP INDEX sessions_by_time; " + after4 +
                   "PRAGMA user_version = 3"
             : after4 + "DELETE FROM schema_version WHERE version > 2");
  auto again = openStore(db_);
  ASSERT_TRUE(again.ok()) << again.err().message();
  // A token made before scopes existed keeps full rights.
  EXPECT_EQ(again.value()->authenticate("hash", kT0).value(), (Bearer{user_, Scope::Full, "laptop"}));
  EXPECT_EQ(run(sqlite ? "PRAGMA user_version" : "SELECT max(version) FROM schema_version"),
            std::to_string(schemaVersionNow()));
  EXPECT_EQ(run("SELECT count(*) FROM rate_buckets"), "0");
  // What was there before counts as seen.
  EXPECT_EQ(again.value()->inbox(user_, 50, std::nullopt).value().unseen, 0);
  again.value().reset();
  // And a newer one's is refused, not changed.
  run(sqlite ? "PRAGMA user_version = 99" : "INSERT INTO schema_version VALUES(99)");
  auto newer = openStore(db_);
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.err().message().find("made by a newer quillpost-server"), std::string::npos) << newer.err().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::Sqlite ? "SQLite" : "PostgreSQL";
                         });

// SQLite's log is written a commit at a time (wal_vfs): another
// connection, with SQLite's own file access as another process has it,
// sees each commit as soon as it returns, never a group that is still
// open or was undone, and a transaction larger than what is gathered in
// memory arrives whole.
TEST(SqliteStore, AnotherConnectionSeesEachCommitAtOnce) {
  qp::testing::TempDir dir;
  const std::string path = dir / "server.db";
  auto opened = openStore(path);
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  Store& store = *opened.value();
  const int64_t user = store.addUser("me@example.com", kT0).value().first.id;

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeReader(reader, &sqlite3_close);
  auto seen = [&] {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*), coalesce(sum(length(body)), 0) FROM notifications", -1, &s,
                                 nullptr),
              SQLITE_OK);
    std::pair<int64_t, int64_t> out{-1, -1};
    if (sqlite3_step(s) == SQLITE_ROW) out = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    sqlite3_finalize(s);
    return out;
  };
  auto put = [&](const std::string& id, const std::string& body) {
    auto r = store.putNotification(user, id, body, "tool", "topic", kT0);
    EXPECT_TRUE(r.ok()) << r.err().message();
  };

  put("n1", "one");
  EXPECT_EQ(seen(), std::make_pair(int64_t{1}, int64_t{3}));

  ASSERT_TRUE(store.beginBatch());
  put("n2", "two");
  put("n3", "three");
  EXPECT_EQ(seen().first, 1);
  ASSERT_FALSE(store.endBatch(false));
  EXPECT_EQ(seen().first, 1);

  ASSERT_TRUE(store.beginBatch());
  put("n4", "four");
  put("n5", "five");
  EXPECT_EQ(seen().first, 1);
  ASSERT_FALSE(store.endBatch(true));
  EXPECT_EQ(seen(), std::make_pair(int64_t{3}, int64_t{11}));

  // Over 4 MiB of pages in one transaction, after the undone group's.
  const std::string big(6 << 20, 'x');
  put("big", big);
  EXPECT_EQ(seen(), std::make_pair(int64_t{4}, int64_t{11 + (6 << 20)}));
  EXPECT_EQ(store.eventsAfter(user, 0, 10).value().size(), 4U);

  closeReader.reset();
  opened.value().reset();
  auto again = openStore(path);
  ASSERT_TRUE(again.ok()) << again.err().message();
  auto page = again.value()->inbox(user, 10, std::nullopt);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value().notifications.size(), 4U);
  EXPECT_EQ(page.value().notifications[0].body, big);
}

// What only PostgreSQL has: several instances (connections) at once,
// wake-ups, a server that goes away and comes back.
class PgStoreTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Store> open(const std::string& url) {
    auto s = openStore(url);
    EXPECT_TRUE(s.ok()) << s.err().message();
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  // Runs sql in its own connection; the first value of the first row.
  static std::string sql(const std::string& url, const std::string& query) {
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c, query.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return out;
  }
};

TEST_F(PgStoreTest, InstancesStartingAtOnceMigrateOnce) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      if (open(url)) opened++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 4);
  // Each step once: versions 1 to N, no repeats.
  EXPECT_EQ(sql(url, "SELECT count(*) = count(DISTINCT version) AND count(*) = max(version) AND count(*) >= 2 "
                     "FROM schema_version"),
            "t");
}

TEST_F(PgStoreTest, ChangesWakeOtherInstancesOnceCommitted) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto store = open(url);
  ASSERT_TRUE(store);
  int64_t user = store->addUser("me@example.com", kT0).value().first.id;
  PGconn* listener = PQconnectdb(url.c_str());
  PQclear(PQexec(listener, (std::string("LISTEN ") + kWakeChannel).c_str()));
  auto received = [&] {
    std::vector<std::string> out;
    // Notifications follow their commit; a round trip collects them.
    PQclear(PQexec(listener, "SELECT 1"));
    while (PGnotify* n = PQnotifies(listener)) {
      out.emplace_back(n->extra);
      PQfreemem(n);
    }
    return out;
  };
  NewQuestion q;
  q.prompt = "Deploy?";
  ASSERT_TRUE(store->putQuestion(user, "q1", q, kT0 + kMinute, true, kT0).ok());
  ASSERT_TRUE(store->putQuestion(user, "q2", q, kT0 + kMinute, false, kT0).ok());
  ASSERT_TRUE(store->putQuestion(user, "q3", q, kT0 + kMinute, false, kT0).ok());
  EXPECT_EQ(received(), (std::vector<std::string>{"u:1", "u:1", "u:1"}));
  ASSERT_TRUE(store->answerQuestion(user, "q1", Answer{{}, "yes"}, "laptop", kT0).value());
  EXPECT_EQ(received(), (std::vector<std::string>{"u:1", "q:q1"}));
  ASSERT_TRUE(store->withdrawQuestion(user, "q2", kT0).value());
  EXPECT_EQ(received(), (std::vector<std::string>{"u:1", "q:q2"}));
  ASSERT_EQ(store->expireDue(kT0 + kMinute).value().size(), 1U);
  EXPECT_EQ(received(), (std::vector<std::string>{"u:1", "q:q3"}));
  ASSERT_TRUE(store->putNotification(user, "n1", "hi", "", "", kT0).ok());
  EXPECT_EQ(received(), (std::vector<std::string>{"u:1"}));
  // Nothing changed, nothing sent.
  EXPECT_FALSE(store->answerQuestion(user, "q1", Answer{{}, "no"}, "laptop", kT0).value());
  ASSERT_FALSE(store->markReceived(user, "q1"));
  EXPECT_TRUE(received().empty());
  PQfinish(listener);
}

// Several writers adding one user's events at once, and a reader that
// follows the stream as a resumed event stream does (after the last id it
// saw): it gets every event, none skipped by a later commit of a smaller id.
TEST_F(PgStoreTest, AStreamFollowingSeveralWritersMissesNoEvent) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto reader = open(url);
  ASSERT_TRUE(reader);
  int64_t user = reader->addUser("me@example.com", kT0).value().first.id;
  constexpr int kWriters = 3;
  constexpr int kEach = 40;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      auto store = open(url);
      for (int i = 0; store && i < kEach; i++) {
        EXPECT_TRUE(store->putNotification(user, "n" + std::to_string(w) + "-" + std::to_string(i), "x", "", "", kT0)
                        .ok());
      }
      writing--;
    });
  }
  std::vector<int64_t> seen;
  int64_t last = 0;
  for (bool done = false; !done;) {
    done = writing.load() == 0;  // one more read after the writers end
    auto events = reader->eventsAfter(user, last, 1000);
    ASSERT_TRUE(events.ok());
    for (const Event& e : events.value()) {
      seen.push_back(e.seq);
      last = e.seq;
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
}

TEST_F(PgStoreTest, OneAnswerWinsAcrossInstances) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto a = open(url);
  auto b = open(url);
  ASSERT_TRUE(a && b);
  int64_t user = a->addUser("me@example.com", kT0).value().first.id;
  NewQuestion q;
  q.prompt = "Which?";
  q.options = {"a", "b"};
  for (int i = 0; i < 10; i++) {
    std::string id = "q" + std::to_string(i);
    ASSERT_TRUE(a->putQuestion(user, id, q, kT0 + kMinute, false, kT0).ok());
    std::optional<Question> wonA, wonB;
    std::thread ta([&] { wonA = a->answerQuestion(user, id, Answer{{"a"}, ""}, "laptop", kT0).value(); });
    std::thread tb([&] { wonB = b->answerQuestion(user, id, Answer{{"b"}, ""}, "laptop", kT0).value(); });
    ta.join();
    tb.join();
    EXPECT_NE(wonA.has_value(), wonB.has_value()) << id;
    std::string stored = a->getQuestion(user, id).value()->answer->selected.at(0);
    EXPECT_EQ(stored, wonA ? "a" : "b");
  }
}

// A user's lock goes to PostgreSQL with the statement after it, and a
// notification's row with the commit: a wait for the lock that ends in an
// error (its session ended while it waited), a statement after it that
// fails and a row that fails at the commit are that call's error alone,
// nothing of it is kept, and the connection serves the next call.
TEST_F(PgStoreTest, AFailureOfAStatementSentLaterIsThatCallsAlone) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto store = open(url);
  ASSERT_TRUE(store);
  const int64_t user = store->addUser("me@example.com", kT0).value().first.id;
  // The statement after the lock fails: no such user for the event.
  auto ghost = store->putNotification(user + 1000, "g1", "x", "", "", kT0);
  ASSERT_FALSE(ghost.ok());
  EXPECT_NE(ghost.err().message().find("foreign key"), std::string::npos) << ghost.err().message();
  ASSERT_TRUE(store->putNotification(user, "n1", "x", "", "", kT0).ok());
  // The row fails at the commit: its id is taken. Its event is not kept.
  auto again = store->putNotification(user, "n1", "y", "", "", kT0);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.err().message().find("duplicate key"), std::string::npos) << again.err().message();
  EXPECT_EQ(sql(url, "SELECT count(*) FROM events"), "1");

  // The wait for the lock ends in an error.
  PGconn* holder = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + std::to_string(user) + "::int8)").c_str()));
  std::optional<bool> waited;
  std::thread t([&] { waited = store->putNotification(user, "n2", "x", "", "", kT0).ok(); });
  const std::string waiting =
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " + std::to_string(user);
  std::string pid;
  for (int i = 0; i < 3000 && (pid = sql(url, waiting)).empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(sql(url, "SELECT pg_terminate_backend(" + pid + ")"), "t");
  t.join();
  EXPECT_EQ(waited, false);
  PQfinish(holder);
  ASSERT_TRUE(store->putNotification(user, "n3", "x", "", "", kT0).ok());
  EXPECT_EQ(sql(url, "SELECT string_agg(id, ',' ORDER BY seq) FROM notifications"), "n1,n3");
}

TEST_F(PgStoreTest, ALostConnectionIsMadeAgainByTheNextCall) {
  qp::testing::PostgresServer pg;
  std::string url = pg.createDatabase();
  auto store = open(url);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addUser("me@example.com", kT0).ok());
  // Restarted while idle: the next call does not notice.
  pg.stop();
  pg.start();
  EXPECT_EQ(store->listUsers().value().size(), 1U);
  // Down: a clear error (once more), then back without a restart of ours.
  pg.stop();
  auto failed = store->listUsers();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.err().message().find("database: lost the connection to PostgreSQL at " + url +
                                        " and could not reconnect: "),
            std::string::npos)
      << failed.err().message();
  EXPECT_FALSE(store->findUser("me@example.com").ok());
  pg.start();
  EXPECT_TRUE(store->findUser("me@example.com").value());
  // A crash of the server while a call waits is that call's error only.
  pg.stop(qp::testing::PostgresServer::StopMode::Immediate);
  pg.start();
  EXPECT_TRUE(store->addUser("you@example.com", kT0).ok());
  EXPECT_EQ(store->listUsers().value().size(), 2U);
}

// A store of the pool (openAnother) has a connection of its own to the
// same database, which its next call makes again once lost.
TEST_F(PgStoreTest, APoolsStoreSharesTheDatabaseAndReconnectsAlone) {
  qp::testing::PostgresServer pg;
  std::string url = pg.createDatabase();
  auto store = open(url);
  ASSERT_TRUE(store);
  auto another = store->openAnother();
  ASSERT_TRUE(another.ok()) << another.err().message();
  ASSERT_TRUE(another.value());
  ASSERT_TRUE(another.value()->addUser("me@example.com", kT0).ok());
  EXPECT_TRUE(store->findUser("me@example.com").value());
  pg.stop();
  pg.start();
  EXPECT_EQ(another.value()->listUsers().value().size(), 1U);
  EXPECT_EQ(store->listUsers().value().size(), 1U);
}

// The lock order with rate limits: a transaction that holds a user's lock
// only tries a rate-limit key's; when another writer holds the key, the
// call fails at once (its group is undone) instead of waiting, since that
// writer may be waiting for the user's lock.
TEST_F(PgStoreTest, ARateLimitsKeyHeldElsewhereIsOnlyTriedAfterAUsersLock) {
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto a = open(url);
  auto b = open(url);
  ASSERT_TRUE(a && b);
  const int64_t user = a->addUser("me@example.com", kT0).value().first.id;
  ASSERT_TRUE(b->beginBatch());
  ASSERT_TRUE(b->takeToken("token", 5, 1, kT0).value().allowed);  // b holds the key to its end
  ASSERT_TRUE(a->beginBatch());
  ASSERT_TRUE(a->putNotification(user, "n1", "x", "", "", kT0).ok());  // a holds the user's lock
  auto refused = a->takeToken("token", 5, 1, kT0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "database: a rate limit's lock is held by another writer");
  EXPECT_TRUE(a->endBatch(true));  // undone
  ASSERT_FALSE(b->endBatch(true));
  // Alone, holding nothing, it waits its turn and counts after b.
  EXPECT_TRUE(a->takeToken("token", 5, 1, kT0).value().allowed);
  EXPECT_EQ(sql(url, "SELECT tokens FROM rate_buckets WHERE key = 'token'"), "3");
  EXPECT_TRUE(a->inbox(user, 10, std::nullopt).value().notifications.empty());
}

// A service moved from its SQLite file goes on where it was: the same
// users, tokens, questions with their answers, events and ids, the same
// secret and push key; new ids follow the copied ones.
TEST_F(PgStoreTest, MigrateCopiesEverythingOnceIntoAnEmptyDatabase) {
  qp::testing::TempDir dir;
  std::string path = dir / "server.db";
  const std::string odd("x\0\xff", 3);
  int64_t me = 0;
  {
    auto s = openStore(path);
    ASSERT_TRUE(s.ok());
    Store& src = *s.value();
    me = src.addUser("me@example.com", kT0).value().first.id;
    ASSERT_TRUE(src.addUser("other@example.com", kT0).ok());
    ASSERT_TRUE(src.serverSecret("secret").ok());
    ASSERT_TRUE(src.vapidKey("pem").ok());
    ASSERT_FALSE(src.putToken(me, "laptop", "tokenhash", Scope::Agent, kT0));
    ASSERT_FALSE(src.putCode("me@example.com", "digest", kT0 + kMinute));
    ASSERT_FALSE(src.putSession("s1", me, kT0 + kMinute));
    ASSERT_FALSE(src.putSession("s2", me, kT0 + kMinute));
    ASSERT_TRUE(src.startBrowserSession("s2", "cookie", "Firefox on Android", kT0 + 100 * kMinute, kT0).value());
    ASSERT_EQ(src.putSubscription(me, PushSubscriptionRecord{"https://push.example/1", odd, "auth", "cookie"}, kT0, 20).value(),
              PutSubscription::kStored);
    NewQuestion q;
    q.prompt = odd;
    q.options = {"yes", odd};
    ASSERT_TRUE(src.putQuestion(me, "q1", q, kT0 + kMinute, true, kT0).ok());
    ASSERT_TRUE(src.putQuestion(me, "q2", q, kT0 + kMinute, false, kT0).ok());
    ASSERT_TRUE(src.answerQuestion(me, "q1", Answer{{odd}, odd}, "laptop", kT0 + 1).value());
    ASSERT_TRUE(src.putNotification(me, "n1", odd, "tool", "topic", kT0).ok());
  }
  std::string url = qp::testing::sharedPostgres().createDatabase();
  auto counts = copySqliteToPostgres(path, url);
  ASSERT_TRUE(counts.ok()) << counts.err().message();
  std::map<std::string, int64_t> byTable;
  for (const TableCount& c : counts.value()) byTable[c.table] = c.rows;
  EXPECT_EQ(byTable, (std::map<std::string, int64_t>{{"meta", 2},
                                                      {"users", 2},
                                                      {"tokens", 1},
                                                      {"codes", 1},
                                                      {"sessions", 2},
                                                      {"events", 4},
                                                      {"questions", 2},
                                                      {"notifications", 1},
                                                      {"browser_sessions", 1},
                                                      {"push_subscriptions", 1}}));

  auto sqlite = openStore(path);
  auto pg = openStore(url);
  ASSERT_TRUE(sqlite.ok() && pg.ok());
  Store& a = *sqlite.value();
  Store& b = *pg.value();
  EXPECT_EQ(b.serverSecret("new").value(), "secret");
  EXPECT_EQ(b.vapidKey("new").value(), "pem");
  EXPECT_EQ(b.authenticate("tokenhash", kT0).value(), (Bearer{me, Scope::Agent, "laptop"}));
  EXPECT_EQ(b.browserSessionUser("cookie", kT0).value(),
            (Bearer{me, Scope::Full, "Firefox on Android", kT0 + 100 * kMinute}));
  EXPECT_EQ(b.checkCode("me@example.com", "digest", kT0, 5).value(), CodeCheck::Valid);
  EXPECT_TRUE(b.redeemSession("s1", "cli", "t2", Scope::Agent, kT0).value());
  EXPECT_EQ(b.subscriptions(me, kT0).value().at(0).p256dh, odd);
  EXPECT_EQ(b.subscriptions(me, kT0).value().at(0).credential, "cookie");
  for (const char* id : {"q1", "q2"}) {
    auto qa = a.getQuestion(me, id).value();
    auto qb = b.getQuestion(me, id).value();
    ASSERT_TRUE(qa && qb);
    EXPECT_EQ(questionJson(*qa, kT0), questionJson(*qb, kT0));
    EXPECT_EQ(qa->seq, qb->seq);
  }
  auto ea = a.eventsAfter(me, 0, 100).value();
  auto eb = b.eventsAfter(me, 0, 100).value();
  ASSERT_EQ(ea.size(), eb.size());
  for (size_t i = 0; i < ea.size(); i++) {
    EXPECT_EQ(ea[i].seq, eb[i].seq);
    EXPECT_EQ(ea[i].data, eb[i].data);
  }
  // New rows take ids after the copied ones.
  NewQuestion q;
  q.prompt = "new";
  EXPECT_GT(b.putQuestion(me, "q3", q, kT0 + kMinute, false, kT0).value().question.seq, ea.back().seq);
  EXPECT_GT(b.addUser("third@example.com", kT0).value().first.id, 2);
  ASSERT_FALSE(b.putToken(me, "desktop", "h3", Scope::Agent, kT0));

  // Only into an empty database: a second copy changes nothing.
  auto again = copySqliteToPostgres(path, url);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().message(),
            "the target database already holds data (table meta); migrate copies only into an empty one");
  EXPECT_EQ(b.listUsers().value().size(), 3U);
  EXPECT_EQ(copySqliteToPostgres(dir / "missing.db", qp::testing::sharedPostgres().createDatabase()).err().message(),
            "no database file at " + (dir / "missing.db"));
}

TEST(PgStoreUrl, PasswordsNeverShow) {
  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://u:secret@db.example:5432/quillpost", "postgres://u:***@db.example:5432/quillpost"},
           {"postgresql://u@db/q", "postgresql://u@db/q"},
           {"postgres://db/q?sslmode=require&password=secret", "postgres://db/q?sslmode=require&password=***"},
           {"postgres://db/q?password=secret&user=u", "postgres://db/q?password=***&user=u"},
           {"postgres://u:p@ss@db/q", "postgres://u:***@db/q"},
       }) {
    EXPECT_EQ(describeDb(c.url), c.shown) << c.url;
  }
  EXPECT_EQ(describeDb("/var/lib/quillpost/server.db"), "/var/lib/quillpost/server.db");
  // Nothing listens on port 1: the error names the place, not the password.
  auto s = openStore("postgres://u:secret@127.0.0.1:1/q?connect_timeout=5");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().message().find("secret"), std::string::npos) << s.err().message();
  EXPECT_EQ(s.err().message().rfind("cannot open the database postgres://u:***@127.0.0.1:1/q?connect_timeout=5: ", 0),
            0U)
      << s.err().message();
}

}  // namespace
}  // namespace qp::server
