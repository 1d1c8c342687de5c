#include "server/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/owner.h"
#include "testing/files.h"
#include "testing/server_process.h"

namespace qp::server {
namespace {

// serve's settings for a file text (written to dir/server.conf) and the
// arguments after it; the error's message when there is one.
struct Parsed {
  ServeFlags f;
  std::string error;
};

Parsed parseWith(const testing::TempDir& dir, const std::string& text, std::vector<std::string> args) {
  std::string path = dir / "server.conf";
  testing::writeFile(path, text);
  args.insert(args.begin(), {"--config", path});
  Parsed p;
  auto r = parseServeFlags(args, nullptr);
  if (r.ok()) {
    p.f = r.value();
  } else {
    p.error = r.err().message();
  }
  return p;
}

TEST(SettingsFile, LayersOverDefaultsUnderFlags) {
  testing::TempDir dir;
  Parsed p = parseWith(dir,
                       "# the service\n"
                       "listen = 0.0.0.0:9000\n"
                       "public_url=\"https://q.example\"\n"
                       "open_signup=true\n"
                       "no_resume=false\n"
                       "question_ttl=60\n"
                       "smtp_url=smtp://mail.example\n",
                       {"--question-ttl", "90", "--no-resume", "--db=/x/server.db"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.f.listen, "0.0.0.0:9000");         // file over default
  EXPECT_EQ(p.f.publicUrl, "https://q.example");  // quotes dropped
  EXPECT_TRUE(p.f.openSignup);
  EXPECT_EQ(p.f.smtpUrl, "smtp://mail.example");
  EXPECT_EQ(p.f.questionTtl, 90);  // flag over file
  EXPECT_TRUE(p.f.noResume);       // a switch given wins over false
  EXPECT_EQ(p.f.db, "/x/server.db");
  EXPECT_EQ(p.f.retention, 30);  // untouched defaults stay
  EXPECT_EQ(p.f.logLevel, "info");
  EXPECT_EQ(p.f.postBurst, 60);

  // Without --config, only defaults and flags.
  auto plain = parseServeFlags({"--retention", "5"}, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().listen, "127.0.0.1:8080");
  EXPECT_EQ(plain.value().retention, 5);
}

TEST(SettingsFile, Errors) {
  testing::TempDir dir;
  const std::string conf = dir / "server.conf";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"listen=127.0.0.1:1\n\nlistne=x\n", conf + " line 3: unknown key \"listne\""},
      {"public-url=https://x\n", conf + " line 1: unknown key \"public-url\""},
      {"config=/etc/other.conf\n", conf + " line 1: unknown key \"config\""},
      {"=x\n", conf + " line 1: unknown key \"\""},
      {"Listen=x\n", conf + " line 1: unknown key \"Listen\""},
      {"# a comment\nlisten\n", conf + " line 2: not key=value: \"listen\""},
      {"open_signup=yes\n", conf + " line 1: open_signup must be true or false (got \"yes\")"},
      {"trust_proxy=\n", conf + " line 1: trust_proxy must be true or false (got \"\")"},
      {"retention=a week\n", conf + " line 1: invalid value \"a week\" for flag -retention: parse error"},
      {"db=/a\nlisten=x\ndb=/b\n", conf + " line 3: db is already set on line 1"},
      {"db=/a\n" + std::string(70000, 'x') + "\n", conf + " line 2: longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWith(dir, c.text, {}).error, c.want) << c.text.substr(0, 40);
  }
  // A file that cannot be read; bad command-line usage is told first.
  auto missing = parseServeFlags({"--config", dir / "absent.conf"}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "open " + (dir / "absent.conf") + ": no such file or directory");
  auto usage = parseServeFlags({"--config", dir / "absent.conf", "--bogus"}, nullptr);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.err().message(), "flag provided but not defined: -bogus");
  EXPECT_NE(errorAs<usageError>(usage.err()), nullptr);
}

TEST(SettingsFile, AdminDbPath) {
  testing::TempDir dir;
  const std::string conf = dir / "server.conf";
  testing::writeFile(conf, "listen=0.0.0.0:80\ndb=/var/lib/q/server.db\n");
  struct Case {
    std::string flagDb, config, want;
  } cases[] = {
      {"", "", ""},
      {"/flag.db", conf, "/flag.db"},
      {"", conf, "/var/lib/q/server.db"},
  };
  for (const Case& c : cases) {
    auto got = adminDbPath(c.flagDb, c.config);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(got.value(), c.want);
  }
  testing::writeFile(conf, "dbb=/x\n");
  auto bad = adminDbPath("/flag.db", conf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), conf + " line 1: unknown key \"dbb\"");
}

// The real binary: the admin commands and serve take the file's database.
TEST(SettingsFile, BinaryUsesTheFile) {
  testing::TempDir dir;
  const std::string conf = dir / "server.conf";
  testing::writeFile(conf, "db=" + (dir / "data/server.db") + "\nlisten=127.0.0.1:0\n");
  testing::RunResult made = testing::runServerCommand({"token", "create", "a@example.com", "--config", conf});
  ASSERT_EQ(made.status, 0) << made.err;
  testing::RunResult listed = testing::runServerCommand({"token", "list", "a@example.com", "--db", dir / "data/server.db"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, 8), "default\t");
  testing::RunResult users = testing::runServerCommand({"user", "list", "--config", conf});
  EXPECT_EQ(users.out, "a@example.com\n");

  testing::writeFile(conf, "db=x\nport=80\n");
  testing::RunResult bad = testing::runServerCommand({"serve", "--config", conf});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "quillpost-server: " + conf + " line 2: unknown key \"port\"\n");
}

TEST(DatabaseOwner, RootKeepsOutOfOtherUsersDatabases) {
  testing::TempDir dir;
  // Anyone but root may open anything (the system's permissions decide).
  EXPECT_FALSE(checkDatabaseOwner("/nonexistent/x/server.db", 1000));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  EXPECT_FALSE(checkDatabaseOwner(dir / "mine/server.db", 0));
  ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  const std::string want =
      "the database " + (dir / "theirs/new/server.db") +
      " belongs to user nobody; run this as that user: runuser -u nobody -- quillpost-server ...";
  Error e = checkDatabaseOwner(dir / "theirs/new/server.db", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), want);
  // The binary refuses before making anything there.
  testing::RunResult r = testing::runServerCommand({"user", "add", "a@example.com", "--db", dir / "theirs/new/server.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillpost-server: " + want + "\n");
  struct stat st {};
  EXPECT_NE(::stat((dir / "theirs/new").c_str(), &st), 0);
}

}  // namespace
}  // namespace qp::server
