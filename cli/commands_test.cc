// Dispatch and the error report.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include "cli/version.h"
#include "testing/fake_env.h"
#include "testing/run_binary.h"

namespace qp {
namespace {

using testing::FakeEnv;

struct RunResult {
  int status;
  std::string out, err;
};

RunResult runWith(const std::vector<std::string>& args) {
  FakeEnv fake;
  int status = run(Context::background(), args, fake.env());
  return {status, fake.out(), fake.err()};
}

TEST(Run, UsageText) {
  std::string usage = usageText;
  int lines = 0;
  for (char c : usage) lines += c == '\n';
  EXPECT_EQ(lines, 23);
  EXPECT_EQ(usage.substr(usage.size() - 8), "_TOKEN.\n");
}

TEST(Run, HelpVersionAndBadStarts) {
  std::string versionLine = std::string("quillpost ") + version + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"-h", "ignored"}, 0, usageText, ""},
      {{"--help"}, 0, usageText, ""},
      {{"version"}, 0, versionLine, ""},
      {{"-v"}, 0, versionLine, ""},
      {{"--version", "x"}, 0, versionLine, ""},
      {{"--tool", "x"}, 2, "", std::string("quillpost: unknown option \"--tool\"\n\n") + usageText},
      {{"--"}, 2, "", std::string("quillpost: unknown option \"--\"\n\n") + usageText},
      {{"-"}, 2, "", std::string("quillpost: unknown option \"-\"\n\n") + usageText},
  };
  for (const auto& c : cases) {
    RunResult r = runWith(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(version, std::string(version).substr(0, 7));
}

// The real process: streams, bytes and exit status of the front end.
TEST(Run, RealBinaryFrontEnd) {
  std::string versionLine = std::string("quillpost ") + version + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"--version"}, 0, versionLine, ""},
      {{"--tool", "x", "summary"}, 2, "", std::string("quillpost: unknown option \"--tool\"\n\n") + usageText},
      {{"Help"}, 1, "", "quillpost: not configured: run `quillpost login` (or `quillpost configure --token <token>`)\n"},
  };
  for (const auto& c : cases) {
    testing::RunOptions opts;
    opts.args = c.args;
    opts.env = {{"HOME", "/nonexistent"}, {"QUILLPOST_TOOL", "t"}, {"QUILLPOST_TOPIC", "p"}};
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
      {wrapErrors("both", {errAnswerTimeout, usage}), 2, "quillpost: both\n"},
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
