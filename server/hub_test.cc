#include "server/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qp::server {
namespace {

Question answered(const std::string& id) {
  Question q;
  q.id = id;
  q.state = QuestionState::Answered;
  q.answer = Answer{{"yes"}, ""};
  return q;
}

// A change wakes exactly the polls of its question; a poll that brought a
// slot gets the question as committed, the others only the wake-up.
TEST(Hub, AChangeWakesItsPollsAndHandsOverTheQuestion) {
  boost::asio::io_context io;
  Hub hub;
  Waiter withSlot(io.get_executor()), bare(io.get_executor()), other(io.get_executor());
  std::unique_ptr<Question> news, otherNews;
  PollRegistration a(hub, "q1", &withSlot, &news);
  PollRegistration b(hub, "q1", &bare);
  PollRegistration c(hub, "q2", &other, &otherNews);
  EXPECT_EQ(hub.heldPolls(), 3u);

  hub.questionChanged(answered("q1"));
  EXPECT_TRUE(withSlot.woken);
  EXPECT_TRUE(bare.woken);
  EXPECT_FALSE(other.woken);
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(news->state, QuestionState::Answered);
  EXPECT_EQ(news->answer->selected, std::vector<std::string>{"yes"});
  EXPECT_EQ(otherNews, nullptr);

  // A change known only by its id (from another instance) wakes without
  // news: the poll reads the store.
  hub.questionChanged(std::string("q2"));
  EXPECT_TRUE(other.woken);
  EXPECT_EQ(otherNews, nullptr);
}

TEST(Hub, ARemovedPollIsNeitherWokenNorWrittenTo) {
  boost::asio::io_context io;
  Hub hub;
  Waiter w(io.get_executor());
  std::unique_ptr<Question> news;
  { PollRegistration r(hub, "q1", &w, &news); }
  EXPECT_EQ(hub.heldPolls(), 0u);
  hub.questionChanged(answered("q1"));
  EXPECT_FALSE(w.woken);
  EXPECT_EQ(news, nullptr);
}

Holder holder(int64_t user, const std::string& credential) { return Holder{user, false, credential}; }

// Ending a credential ends exactly its holds, waking them; ending a user
// ends all of theirs; an end moves the epoch that late admissions check.
TEST(Hub, AnEndedCredentialEndsItsHoldsOnly) {
  boost::asio::io_context io;
  Hub hub;
  Waiter a(io.get_executor()), b(io.get_executor()), c(io.get_executor()), d(io.get_executor());
  HoldRegistration pollA(hub, Hold::Kind::Poll, holder(1, "tok1"), &a);
  HoldRegistration streamB(hub, Hold::Kind::Stream, holder(1, "tok1"), &b);
  HoldRegistration streamC(hub, Hold::Kind::Stream, holder(1, "cookie1"), &c);
  HoldRegistration streamD(hub, Hold::Kind::Stream, holder(2, "tok2"), &d);
  EXPECT_EQ(hub.credentialsOf(1).size(), 2u);
  uint64_t epoch = hub.credentialEpoch();

  hub.endCredential("tok1");
  EXPECT_TRUE(pollA.ended() && a.woken);
  EXPECT_TRUE(streamB.ended() && b.woken);
  EXPECT_FALSE(streamC.ended() || c.woken);
  EXPECT_NE(hub.credentialEpoch(), epoch);
  EXPECT_EQ(hub.credentialsOf(1), (std::vector<std::pair<bool, std::string>>{{false, "cookie1"}}));

  hub.endUser(1);
  EXPECT_TRUE(streamC.ended());
  EXPECT_FALSE(streamD.ended() || d.woken);
  EXPECT_TRUE(hub.credentialsOf(1).empty());
}

// A change known only by its user goes to the checker when the user holds
// something, and for every user with holds after wake-ups were lost.
TEST(Hub, ChangedCredentialsGoToTheChecker) {
  boost::asio::io_context io;
  Hub hub;
  std::vector<int64_t> checked;
  hub.setCredentialChecker([&](int64_t user) { checked.push_back(user); });
  Waiter a(io.get_executor());
  hub.credentialsChanged(1);
  EXPECT_TRUE(checked.empty());
  {
    HoldRegistration held(hub, Hold::Kind::Stream, holder(1, "tok1"), &a);
    hub.credentialsChanged(1);
    hub.credentialsChangedForAll();
    EXPECT_EQ(checked, (std::vector<int64_t>{1, 1}));
  }
  hub.credentialsChangedForAll();
  EXPECT_EQ(checked.size(), 2u);
}

}  // namespace
}  // namespace qp::server
