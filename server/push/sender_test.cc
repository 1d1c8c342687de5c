#include "server/push/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <map>

#include "base/base64.h"
#include "server/push/ece.h"
#include "testing/push_service.h"

namespace qp::push {
namespace {

// A browser's side of a subscription: its key pair and auth secret.
struct Browser {
  P256Key key = P256Key::generate().value();
  std::string auth = std::string(16, 's');
  PushSubscription subscription(const std::string& endpoint) const { return {endpoint, key.publicPoint(), auth}; }
};

class PushSenderTest : public ::testing::Test {
 protected:
  P256Key vapid_ = P256Key::generate().value();
  testing::PushService service_{base64UrlEncode(vapid_.publicPoint())};
  Browser browser_;

  std::unique_ptr<PushSender> sender(bool allowPrivate = true, PushSenderOptions o = {}) {
    o.contact = "mailto:ops@example.com";
    o.allowPrivate = allowPrivate;
    o.retryDelay = std::chrono::milliseconds(10);
    std::string ca = service_.caFile();
    return std::make_unique<PushSender>(vapid_, o, [ca](const std::string& name) {
      return name == "SSL_CERT_FILE" ? ca : std::string();
    });
  }

  // Sends one push and waits for its result.
  PushResult push(PushSender& s, const std::string& name, PushContent content, int64_t ttl = 300) {
    std::promise<PushResult> p;
    s.send({browser_.subscription(service_.endpoint(name)), std::move(content), ttl},
           [&p](PushResult r) { p.set_value(r); });
    return p.get_future().get();
  }

  std::string decrypt(const std::string& body) {
    auto plain = decryptPushPayload(body, browser_.key, browser_.auth);
    return plain.ok() ? plain.value() : "(" + plain.err().message() + ")";
  }
};

PushContent question(std::string id, std::string text = "Deploy?") {
  return {"question", std::move(id), std::move(text), "Claude Code", "shop", {"yes", "no"}, false};
}

TEST_F(PushSenderTest, DeliversEncryptedSignedPushesWithTheirHeaders) {
  auto s = sender();
  EXPECT_EQ(push(*s, "a", question("q_1"), 300), PushResult::kAccepted);
  EXPECT_EQ(push(*s, "a", {"notification", "n/1", "Build done", "Junie", "api", {}, false}, 86400),
            PushResult::kAccepted);
  auto got = service_.pushes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].vapidError, "");
  EXPECT_EQ(got[0].contentEncoding, "aes128gcm");
  EXPECT_EQ(got[0].ttl, "300");
  EXPECT_EQ(got[0].urgency, "high");
  EXPECT_EQ(got[0].topic, "q_1");
  EXPECT_EQ(decrypt(got[0].body), pushPayload(question("q_1")));
  EXPECT_EQ(got[1].urgency, "normal");
  EXPECT_EQ(got[1].topic, pushTopic("n/1"));
  EXPECT_EQ(got[1].topic.size(), 32u);
  EXPECT_EQ(decrypt(got[1].body),
            R"({"kind":"notification","id":"n/1","text":"Build done","tool":"Junie","topic":"api"})");
}

TEST_F(PushSenderTest, FollowsWhatThePushServiceAnswers) {
  auto s = sender();
  service_.answerAlways("gone404", 404);
  service_.answerAlways("gone410", 410);
  service_.answerAlways("refused", 400);
  service_.answerNext("busy", 429, "1");
  service_.answerNext("big", 413);
  service_.answerNext("flaky", 503);
  struct Case {
    std::string name;
    PushResult want;
    size_t pushes;  // received by the stand-in
  } cases[] = {
      {"gone404", PushResult::kGone, 1},  {"gone410", PushResult::kGone, 1}, {"refused", PushResult::kFailed, 1},
      {"busy", PushResult::kAccepted, 2}, {"big", PushResult::kAccepted, 2}, {"flaky", PushResult::kAccepted, 2},
  };
  std::string longPrompt(3000, 'p');
  for (const auto& c : cases) {
    size_t before = service_.pushes().size();
    EXPECT_EQ(push(*s, c.name, question("q_" + c.name, longPrompt)), c.want) << c.name;
    auto got = service_.pushes();
    ASSERT_EQ(got.size() - before, c.pushes) << c.name;
    if (c.name == "big") {
      // The second try carries a shorter payload, still whole JSON.
      std::string first = decrypt(got[before].body);
      std::string second = decrypt(got[before + 1].body);
      EXPECT_GT(first.size(), 3000u);
      EXPECT_LE(second.size(), kMaxPushPayload / 2);
      EXPECT_EQ(second.back(), '}');
    }
  }
}

TEST_F(PushSenderTest, GivesUpAfterItsTries) {
  auto s = sender();
  service_.answerAlways("down", 500);
  EXPECT_EQ(push(*s, "down", question("q_down")), PushResult::kFailed);
  EXPECT_EQ(service_.pushes().size(), 4u);
}

TEST_F(PushSenderTest, NeverConnectsToAPrivateAddressUnlessAllowed) {
  auto s = sender(false);
  // The stand-in listens on loopback: a name that leads there is refused
  // when connecting, before any byte is sent.
  EXPECT_EQ(push(*s, "inside", question("q_in")), PushResult::kFailed);
  EXPECT_EQ(service_.pushes().size(), 0u);
}

TEST_F(PushSenderTest, StoppingEndsQueuedPushes) {
  service_.answerNext("slow", 429, "60");
  std::promise<PushResult> p;
  {
    auto s = sender();
    s->send({browser_.subscription(service_.endpoint("slow")), question("q_slow"), 60},
            [&p](PushResult r) { p.set_value(r); });
    ASSERT_TRUE(service_.waitForPushes(1));
  }
  EXPECT_EQ(p.get_future().get(), PushResult::kFailed);
}

// A user whose 20 subscriptions lead to a push service that never answers
// holds one worker at most: another user's push goes out while the first
// user's first request is still waiting (its timeout is made long, so
// that the other push cannot have waited for it, even under Valgrind).
// The 1 s bound is checked through the real server in push_api_test.
TEST_F(PushSenderTest, OneUsersDeadPushServiceDoesNotDelayAnothers) {
  testing::PushTarpit tarpit;
  PushSenderOptions o;
  o.requestTimeout = std::chrono::seconds(120);
  auto s = sender(true, o);
  std::atomic<int> stuckDone{0};
  for (int i = 0; i < 20; ++i) {
    PushJob job{browser_.subscription(tarpit.endpoint("t" + std::to_string(i))), question("q_t"), 60, 1};
    s->send(std::move(job), [&stuckDone](PushResult) { ++stuckDone; });
  }
  for (int i = 0; i < 500 && tarpit.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tarpit.connections(), 1U);  // one at a time for that user
  std::promise<PushResult> p;
  s->send({browser_.subscription(service_.endpoint("other")), question("q_o"), 60, 2},
          [&p](PushResult r) { p.set_value(r); });
  EXPECT_EQ(p.get_future().get(), PushResult::kAccepted);
  EXPECT_EQ(stuckDone.load(), 0);
  EXPECT_EQ(tarpit.connections(), 1U);
  s.reset();  // stopping ends the stuck ones
  EXPECT_EQ(stuckDone.load(), 20);
}

// A subscription whose pushes keep failing is reported gone on the third
// failed push in a row; a push that times out is not tried again; a
// success starts the count afresh.
TEST_F(PushSenderTest, ASubscriptionThatKeepsFailingIsReportedGone) {
  testing::PushTarpit tarpit;
  PushSenderOptions o;
  o.requestTimeout = std::chrono::milliseconds(300);
  auto quick = sender(true, o);  // for the push service that never answers
  auto s = sender();
  service_.answerAlways("down", 500);
  struct Case {
    std::string what, endpoint;
    PushSender* via;
    std::vector<PushResult> results;
  } cases[] = {
      {"timing out", tarpit.endpoint("dead"), quick.get(), {PushResult::kFailed, PushResult::kFailed, PushResult::kGone}},
      {"failing", service_.endpoint("down"), s.get(), {PushResult::kFailed, PushResult::kFailed, PushResult::kGone}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.results.size(); ++i) {
      std::promise<PushResult> p;
      c.via->send({browser_.subscription(c.endpoint), question("q_f"), 60, 1}, [&p](PushResult r) { p.set_value(r); });
      EXPECT_EQ(p.get_future().get(), c.results[i]) << c.what << ", push " << i;
    }
  }
  EXPECT_EQ(tarpit.connections(), 3U) << "a timed-out push was tried again";
  // Two failures, a success, two failures: never gone.
  service_.answerNext("flaky", 400);
  service_.answerNext("flaky", 400);
  service_.answerNext("flaky", 201);
  service_.answerNext("flaky", 400);
  service_.answerNext("flaky", 400);
  for (PushResult want : {PushResult::kFailed, PushResult::kFailed, PushResult::kAccepted, PushResult::kFailed,
                          PushResult::kFailed}) {
    EXPECT_EQ(push(*s, "flaky", question("q_x")), want);
  }
}

// One user's queue is bounded: past it a push fails at once, other users'
// are still taken.
TEST_F(PushSenderTest, AUsersQueueIsBounded) {
  testing::PushTarpit tarpit;
  PushSenderOptions o;
  o.maxQueuedPerOwner = 3;
  std::vector<PushResult> immediate;
  std::mutex mu;
  auto s = sender(true, o);
  for (int i = 0; i < 5; ++i) {
    s->send({browser_.subscription(tarpit.endpoint("t")), question("q_t"), 60, 1}, [&](PushResult r) {
      std::lock_guard<std::mutex> lock(mu);
      immediate.push_back(r);
    });
  }
  {
    // The two past the bound, at once; the three others are still out.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(immediate, (std::vector<PushResult>{PushResult::kFailed, PushResult::kFailed}));
  }
  std::promise<PushResult> p;
  s->send({browser_.subscription(service_.endpoint("other")), question("q_o"), 60, 2},
          [&p](PushResult r) { p.set_value(r); });
  EXPECT_EQ(p.get_future().get(), PushResult::kAccepted);
}

}  // namespace
}  // namespace qp::push
