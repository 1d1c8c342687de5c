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

}  // namespace
}  // namespace qp::server
