// What clients send, judged without sockets: 400 for bodies that are not
// the JSON a call wants, 422 for invalid values, and the answer's rules.
#include "server/api/validate.h"

#include <gtest/gtest.h>

namespace qp::server {
namespace {

int statusOf(const std::optional<Rejection>& r) { return r ? r->status : 0; }

TEST(Validate, Questions) {
  struct Case {
    std::string json;
    int status;
  } cases[] = {
      {R"({"prompt":"Deploy?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,"tool":"t","topic":"x"})", 0},
      {R"({"prompt":"Deploy?"})", 0},
      {R"({"PROMPT":"any case"})", 0},
      {"null", 422},
      {"", 400},
      {"{", 400},
      {R"({"prompt":"x"} trailing)", 400},
      {R"({"prompt":5})", 400},
      {R"({"prompt":"x","allowMultiple":"yes"})", 400},
      {R"({"prompt":"x","timeoutSeconds":1.5})", 400},
      {R"({"prompt":" \n\t "})", 422},
      {R"({"prompt":")" + std::string(4097, 'p') + R"("})", 422},
      {R"({"prompt":")" + std::string(4096, 'p') + R"("})", 0},
      {R"({"prompt":"x","options":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u"]})", 422},
      {R"({"prompt":"x","options":[")" + std::string(201, 'o') + R"("]})", 422},
      {R"({"prompt":"x","timeoutSeconds":86400})", 0},
      {R"({"prompt":"x","timeoutSeconds":86401})", 422},
      {R"({"prompt":"x","topic":")" + std::string(201, 't') + R"("})", 422},
  };
  for (const Case& c : cases) {
    NewQuestion q;
    EXPECT_EQ(statusOf(parseQuestion(c.json, q)), c.status) << c.json.substr(0, 120);
  }
}

TEST(Validate, AnswersAgainstTheirQuestion) {
  NewQuestion single{"Deploy?", {"yes", "no"}, false, 0, "", "", "", true};
  NewQuestion multiple{"Which?", {"a", "b", "c"}, true, 0, "", "", "", true};
  NewQuestion text{"Anything?", {}, false, 0, "", "", "", true};
  struct Case {
    const NewQuestion* q;
    Answer a;
    int status;
  } cases[] = {
      {&single, {{"yes"}, ""}, 0},
      {&single, {{"yes"}, "and a note"}, 0},
      {&single, {{}, "free text instead"}, 0},
      {&single, {{"yes", "no"}, ""}, 422},
      {&single, {{"maybe"}, ""}, 422},
      {&single, {{}, ""}, 422},
      {&single, {{}, "   "}, 422},
      {&multiple, {{"a", "c"}, ""}, 0},
      {&multiple, {{"a", "a"}, ""}, 422},
      {&text, {{}, "ok"}, 0},
      {&text, {{"ok"}, ""}, 422},
      {&text, {{}, std::string(10000, 'x')}, 0},
      {&text, {{}, std::string(10001, 'x')}, 422},
      {&text, {{}, "bad \xff byte"}, 422},
      {&text, {{}, "\xef\xbf\xbd is a real character"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(checkAnswer(*c.q, c.a)), c.status) << c.q->prompt << " " << c.a.text.substr(0, 40);
  }
}

TEST(Validate, WaitsLimitsAndIds) {
  int v = -1;
  struct WaitCase {
    std::string text;
    bool present;
    int status;
    int value;
  } waits[] = {{"", false, 0, 0},     {"0", true, 0, 0},   {"25", true, 0, 25}, {"60", true, 0, 60},
               {"61", true, 400, 0},  {"", true, 400, 0},  {"-1", true, 400, 0}, {"+5", true, 400, 0},
               {"2.5", true, 400, 0}, {"1e1", true, 400, 0}, {"99999999999999999999", true, 400, 0}};
  for (const WaitCase& c : waits) {
    EXPECT_EQ(statusOf(parseWait(c.text, c.present, v)), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The inbox's limit: past 200 (however many digits) is 200.
  const WaitCase limits[] = {{"", false, 0, 50},
                             {"1", true, 0, 1},
                             {"0007", true, 0, 7},
                             {"200", true, 0, 200},
                             {"1000", true, 0, 200},
                             {"99999999999999999999999999", true, 0, 200},
                             {"000000000000000000000000001", true, 0, 1},
                             {"0", true, 400, 0},
                             {"0000000000000000000000", true, 400, 0},
                             {"", true, 400, 0},
                             {"-1", true, 400, 0},
                             {"+5", true, 400, 0},
                             {"1e3", true, 400, 0},
                             {"12345678901234567890x", true, 400, 0}};
  for (const WaitCase& c : limits) {
    EXPECT_EQ(statusOf(parseLimit(c.text, c.present, v)), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_TRUE(isValidId("aZ09-_"));
  EXPECT_TRUE(isValidId(std::string(32, 'a')));
  EXPECT_FALSE(isValidId(std::string(33, 'a')));
  EXPECT_FALSE(isValidId(""));
  EXPECT_FALSE(isValidId("a/b"));
  EXPECT_FALSE(isValidId("a.b"));
}

TEST(Validate, Notifications) {
  NotificationInput n;
  EXPECT_EQ(statusOf(parseNotification(R"({"body":"hi","tool":"","topic":""})", n)), 0);
  EXPECT_EQ(n.body, "hi");
  EXPECT_EQ(statusOf(parseNotification(R"({"body":"\u2003"})", n)), 422);
  EXPECT_EQ(statusOf(parseNotification(R"({"body":["x"]})", n)), 400);
  // One key in two spellings: the later value is taken, in either order.
  for (const auto& [json, want] : {std::pair{R"({"body":"a","BODY":"b"})", "b"}, {R"({"BODY":"a","body":"b"})", "b"}}) {
    EXPECT_EQ(statusOf(parseNotification(json, n)), 0) << json;
    EXPECT_EQ(n.body, want) << json;
  }
}

}  // namespace
}  // namespace qp::server
