#include "server/push/payload.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qp::push {
namespace {

TEST(PushPayload, CarriesWhatTheNotificationShows) {
  PushContent q{"question", "q_1", "Deploy <now>?", "Claude Code", "shop", {"yes", "no"}, false};
  EXPECT_EQ(pushPayload(q),
            R"({"kind":"question","id":"q_1","text":"Deploy \u003cnow\u003e?","tool":"Claude Code",)"
            R"("topic":"shop","options":["yes","no"],"allowMultiple":false})");
  PushContent n{"notification", "n_1", "Build done", "Junie", "api", {}, false};
  EXPECT_EQ(pushPayload(n), R"({"kind":"notification","id":"n_1","text":"Build done","tool":"Junie","topic":"api"})");
}

TEST(PushPayload, CutToFit) {
  std::string longPrompt;
  for (int i = 0; i < 2000; i++) longPrompt += "\xC3\xA9<";  // é< : 3 bytes, 8 once escaped
  std::vector<std::string> options(20, std::string(200, 'o'));
  for (size_t i = 0; i < options.size(); i++) options[i][0] = static_cast<char>('a' + i);
  PushContent q{"question", "q_2", longPrompt, std::string(200, 't'), std::string(200, 'p'), options, true};
  for (size_t limit : {kMaxPushPayload, size_t{2048}, size_t{600}}) {
    std::string p = pushPayload(q, limit);
    EXPECT_LE(p.size(), limit);
    EXPECT_GE(p.size(), limit - 8) << "cut no more than needed";
    EXPECT_NE(p.find(R"("options":[])"), std::string::npos);  // the options went first
    EXPECT_NE(p.find("\xE2\x80\xA6\""), std::string::npos);   // the text ends with …
    EXPECT_EQ(quote(p).find("\\x"), std::string::npos) << "a character was split";
  }
  // Options that fit stay when only they fit.
  PushContent small{"question", "q_3", "ok?", "t", "p", {"yes", "no"}, false};
  EXPECT_NE(pushPayload(small, 200).find(R"(["yes","no"])"), std::string::npos);
}

TEST(PushPayload, TopicTtlUrgency) {
  EXPECT_EQ(pushTopic("AbC-_09"), "AbC-_09");
  EXPECT_EQ(pushTopic(std::string(32, 'x')), std::string(32, 'x'));
  struct {
    std::string id;
  } hashed[] = {{std::string(33, 'x')}, {"a/b"}, {"a.b"}, {""}};
  for (const auto& h : hashed) {
    std::string t = pushTopic(h.id);
    EXPECT_EQ(t.size(), 32u) << h.id;
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(pushTopic("a/b"), pushTopic("a.b"));

  PushContent q{"question", "q", "x", "", "", {}, false};
  PushContent n{"notification", "n", "x", "", "", {}, false};
  EXPECT_EQ(pushTtl(q, 300), 300);
  EXPECT_EQ(pushTtl(q, 5), 60);
  EXPECT_EQ(pushTtl(q, 7 * 86400), 7 * 86400);
  EXPECT_EQ(pushTtl(q, 100 * 86400), 28 * 86400);
  EXPECT_EQ(pushTtl(n, 5), 86400);
  EXPECT_EQ(pushUrgency(q), "high");
  EXPECT_EQ(pushUrgency(n), "normal");
}

}  // namespace
}  // namespace qp::push
