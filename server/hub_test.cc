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

Holder holder(int64_t user, const std::string& credential, const std::string& client = "") {
  return Holder{user, false, credential, client};
}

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

// Past a user's bound the oldest stream gives way and a poll is refused;
// past a client's bound anything is refused; released holds free places.
TEST(Hub, HoldLimits) {
  boost::asio::io_context io;
  Hub hub;
  hub.setLimits(HoldLimits{2, 1, 4});
  std::vector<std::unique_ptr<Waiter>> waiters;
  auto waiter = [&] { return waiters.emplace_back(std::make_unique<Waiter>(io.get_executor())).get(); };
  auto first = std::make_unique<HoldRegistration>(hub, Hold::Kind::Stream, holder(1, "t", "203.0.113.1"), waiter());
  HoldRegistration second(hub, Hold::Kind::Stream, holder(1, "t", "203.0.113.1"), waiter());
  HoldRegistration third(hub, Hold::Kind::Stream, holder(1, "t", "203.0.113.1"), waiter());
  EXPECT_EQ(third.admission(), HoldAdmission::Admitted);
  EXPECT_TRUE(first->ended());
  EXPECT_FALSE(second.ended() || third.ended());
  EXPECT_EQ(hub.holdsOf(1, Hold::Kind::Stream), 2u);

  HoldRegistration poll(hub, Hold::Kind::Poll, holder(1, "t", "203.0.113.1"), waiter());
  EXPECT_EQ(poll.admission(), HoldAdmission::Admitted);
  HoldRegistration secondPoll(hub, Hold::Kind::Poll, holder(1, "t"), waiter());
  EXPECT_EQ(secondPoll.admission(), HoldAdmission::UserFull);
  // The client now holds 4 (the displaced stream still counts until it
  // has gone): another user behind the same address is refused.
  HoldRegistration otherUser(hub, Hold::Kind::Stream, holder(2, "u", "203.0.113.1"), waiter());
  EXPECT_EQ(otherUser.admission(), HoldAdmission::ClientFull);
  first.reset();
  HoldRegistration nowFits(hub, Hold::Kind::Stream, holder(2, "u", "203.0.113.1"), waiter());
  EXPECT_EQ(nowFits.admission(), HoldAdmission::Admitted);
  HoldRegistration elsewhere(hub, Hold::Kind::Stream, holder(3, "v", "203.0.113.2"), waiter());
  EXPECT_EQ(elsewhere.admission(), HoldAdmission::Admitted);
}

}  // namespace
}  // namespace qp::server
