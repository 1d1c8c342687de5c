#include "hook/present.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_value.h"

namespace qp::hook {
namespace {

JsonValue json(const std::string& text) {
  Result<JsonValue> v = parseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : JsonValue();
}

TEST(CutToFit, KeepsWholeCharactersAndTheLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 5, "ab\xE2\x80\xA6"},
      {"a\xC3\xA9" "ddd", 5, "a\xE2\x80\xA6"},  // é is two bytes: never cut in half
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    std::string got = cutToFit(c.in, c.limit);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.limit);
  }
}

TEST(PermissionQuestion, ShowsEachToolReadably) {
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"Bash", R"({"command":"npm run deploy -- --prod","description":"Deploy the shop","timeout":120000})",
       "Allow Bash?\nDeploy the shop\n```\nnpm run deploy -- --prod\n```"},
      {"Bash", R"({"command":"ls"})", "Allow Bash?\n```\nls\n```"},
      {"Edit", R"({"file_path":"/w/shop/app.ts","old_string":"let a = 1;","new_string":"const a = 1;"})",
       "Allow Edit of /w/shop/app.ts?\nBefore:\nlet a = 1;\nAfter:\nconst a = 1;"},
      {"Edit", R"({"file_path":"/w/a.ts","old_string":"x","new_string":"y","replace_all":true})",
       "Allow Edit of /w/a.ts? (every occurrence)\nBefore:\nx\nAfter:\ny"},
      {"Write", R"({"file_path":"/w/.env","content":"KEY=1\n"})", "Allow Write of /w/.env?\nKEY=1\n"},
      {"WebFetch", R"({"url":"https://example.com","prompt":"Read it","n":[1]})",
       "Allow WebFetch?\nurl: https://example.com\nprompt: Read it\nn: [1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(permissionQuestion(c.tool, json(c.input)), c.want) << c.input;
}

TEST(PermissionQuestion, LongInputsAreCutWithinTheLimit) {
  std::string big(10000, 'x');
  big += "\xC3\xA9";
  // The command keeps its closing fence; each side of an edit gets half.
  std::string bash = permissionQuestion("Bash", JsonValue::object().set("command", JsonValue::string(big)));
  EXPECT_EQ(bash.size(), kPromptLimit);
  EXPECT_EQ(bash.substr(bash.size() - 4), "\n```");
  EXPECT_EQ(bash.substr(0, 16), "Allow Bash?\n```\n");

  JsonValue edit = JsonValue::object()
                       .set("file_path", JsonValue::string("/a"))
                       .set("old_string", JsonValue::string(big))
                       .set("new_string", JsonValue::string("short"));
  std::string e = permissionQuestion("Edit", edit, 200);
  EXPECT_LE(e.size(), 200u);
  EXPECT_NE(e.find("\xE2\x80\xA6\nAfter:\nshort"), std::string::npos) << e;

  std::string plan = planQuestion(JsonValue::object().set("plan", JsonValue::string(big)), 300);
  EXPECT_EQ(plan.substr(0, 24), "Approve Claude's plan?\n\n");
  EXPECT_LE(plan.size(), 300u);
}

TEST(UserQuestionPrompt, HeaderQuestionAndDescriptions) {
  JsonValue q = json(R"({"question":"Which framework?","header":"Framework","multiSelect":false,)"
                     R"("options":[{"label":"React","description":"Most used"},{"label":"Vue"}]})");
  EXPECT_EQ(userQuestionPrompt(q, 0, 1), "Claude asks, Framework:\nWhich framework?\n\xE2\x80\xA2 React: Most used");
  EXPECT_EQ(userQuestionPrompt(q, 1, 2).substr(0, 30), "Claude asks (2 of 2), Framewor");
}

TEST(SuggestionLabel, EntriesInWords) {
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"allow","destination":"localSettings"})",
       "Always allow `npm test` in this project"},
      {R"({"type":"addRules","rules":[{"toolName":"Edit"}],"behavior":"allow","destination":"session"})",
       "Always allow Edit for this session"},
      {R"({"type":"addRules","rules":[{"toolName":"Read","ruleContent":"//etc/**"},{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"userSettings"})",
       "Always allow Read `//etc/**` and `ls` in every project"},
      {R"({"type":"setMode","mode":"acceptEdits","destination":"session"})",
       "Allow, and accept edits from now on for this session"},
      {R"({"type":"addDirectories","directories":["/srv/data"],"destination":"projectSettings"})",
       "Allow, and allow access to /srv/data in this project, for everyone"},
      {R"({"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"deny","destination":"session"})", ""},
      {R"({"type":"removeRules","rules":[],"behavior":"allow"})", ""},
      {R"({"type":"addRules","behavior":"allow"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(suggestionLabel(json(c.entry)), c.want) << c.entry;
  std::string longRule(500, 'a');
  std::string label = suggestionLabel(json(R"({"type":"addRules","behavior":"allow","rules":[{"toolName":"Bash","ruleContent":")" +
                                           longRule + R"("}]})"));
  EXPECT_EQ(label.size(), kOptionLimit);
}

}  // namespace
}  // namespace qp::hook
