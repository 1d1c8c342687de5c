// Dispatch and the error report.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/flags.h"
#include "cli/version.h"
#include "cli/wait.h"
#include "testing/fake_env.h"
#include "testing/run_binary.h"

namespace qp {
namespace {

using testing::FakeEnv;

TEST(Run, UsageText) {
  std::string usage = usageText;
  int lines = 0;
  for (char c : usage) lines += c == '\n';
  EXPECT_EQ(lines, 23);
  EXPECT_EQ(usage.substr(usage.size() - 8), "_TOKEN.\n");
  EXPECT_EQ(std::string(version).size(), 7u);
}

// One front-end run: arguments, and the status and streams they give.
struct FrontEndCase {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

std::vector<FrontEndCase> frontEndCases() {
  std::string versionLine = std::string("quillpost ") + version + "\n";
  auto unknown = [](const std::string& word) {
    return "quillpost: unknown option \"" + word + "\"\n\n" + usageText;
  };
  return {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"-h", "ignored"}, 0, usageText, ""},
      {{"--help"}, 0, usageText, ""},
      {{"version"}, 0, versionLine, ""},
      {{"-v"}, 0, versionLine, ""},
      {{"--version", "x"}, 0, versionLine, ""},
      {{"--tool", "x", "summary"}, 2, "", unknown("--tool")},
      {{"--"}, 2, "", unknown("--")},
      {{"-"}, 2, "", unknown("-")},
      // No case folding: "Help" is a summary for the shorthand notify.
      {{"Help"}, 1, "", "quillpost: not configured: run `quillpost login` (or `quillpost configure --token <token>`)\n"},
  };
}

const std::map<std::string, std::string> kFrontEndVars = {
    {"HOME", "/nonexistent"}, {"QUILLPOST_TOOL", "t"}, {"QUILLPOST_TOPIC", "p"}};

TEST(Run, FrontEndInProcess) {
  for (const auto& c : frontEndCases()) {
    FakeEnv fake;
    for (const auto& [k, v] : kFrontEndVars) fake.setVar(k, v);
    int status = run(Context::background(), c.args, fake.env());
    EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fake.out(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fake.err(), c.err) << ::testing::PrintToString(c.args);
  }
}

// The real process: the same bytes on the real streams, and the exit status.
TEST(Run, FrontEndRealBinary) {
  for (const auto& c : frontEndCases()) {
    testing::RunOptions opts;
    opts.args = c.args;
    opts.env = kFrontEndVars;
    testing::RunResult r = testing::runBinary(QUILLPOST_BINARY, opts);
    EXPECT_TRUE(r.exited) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(Report, StatusFollowsKindThroughWrapping) {
  Error usage = usagef("bad %s", {"thing"});
  struct Case {
    Error err;
    int status;
    std::string line;
  } cases[] = {
      {Error(), 0, ""},
      {newError("boom"), 1, "quillpost: boom\n"},
      {usage, 2, "quillpost: bad thing\n"},
      {wrapError("outer: ", usage), 2, "quillpost: outer: bad thing\n"},
      {errAnswerTimeout, 3, "quillpost: timed out waiting for an answer\n"},
      {wrapError("a: ", wrapError("b: ", errAnswerTimeout)), 3, "quillpost: a: b: timed out waiting for an answer\n"},
      {newError("timed out waiting for an answer"), 1, "quillpost: timed out waiting for an answer\n"},
  };
  for (const auto& c : cases) {
    FakeEnv fake;
    EXPECT_EQ(report(c.err, fake.env()), c.status) << c.line;
    EXPECT_EQ(fake.err(), c.line);
    EXPECT_EQ(fake.out(), "");
  }
}

}  // namespace
}  // namespace qp
