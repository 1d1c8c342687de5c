// The login command: the real binary against a real service on 127.0.0.1
// for the whole sign-in, and in-process runs with a fake outside world for
// the prompts, the settings and the failures.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/flags.h"
#include "base/host.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/config.h"
#include "cli/dispatch.h"
#include "cli/login.h"
#include "testing/fake_env.h"
#include "testing/files.h"
#include "testing/run_binary.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using testing::FakeEnv;
using testing::RecordedRequest;
using testing::Reply;
using testing::reply;
using testing::TestService;

const char kToken[] = "qp_live_7f3a9c0b2e";
const char kSession[] = "sess-4821";

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string fileText(const std::string& url, const std::string& token) {
  return "# quillpost configuration\napi_url=" + url + "\ntoken=" + token + "\n";
}

const std::string kEmailPrompt = "Email: ";
const std::string kCodePrompt = "We emailed you a 6-digit code. Enter it: ";

std::string confirmation(const std::string& quotedName, const std::string& path) {
  return "Signed in. API token " + quotedName + " saved to " + path + "\n";
}

// A service that accepts every sign-in step: the code request, the code
// (giving kSession) and the token creation (giving kToken).
void acceptSignIn(TestService& svc) {
  svc.handle([](const RecordedRequest& r) {
    if (r.path == "/auth/otp/request") return reply(200, "{}");
    if (r.path == "/auth/otp/verify") return reply(200, std::string("{\"sessionId\":\"") + kSession + "\"}");
    if (r.path == "/tokens") return reply(200, std::string("{\"token\":\"") + kToken + "\"}");
    return reply(404, "{\"message\":\"no such path\"}");
  });
}

std::vector<std::string> paths(const TestService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

const std::vector<std::string> kAllThree = {"POST /auth/otp/request", "POST /auth/otp/verify", "POST /tokens"};

// ---------------------------------------------------------------------------
// The real binary.

TEST(LoginBinary, SignsInAndStoresTheToken) {
  TestService svc;
  acceptSignIn(svc);
  TempDir home;
  std::string path = home.path() + "/.config/quillpost/config";
  // An older file, readable by others, with a token that must go.
  writeFile(path, "api_url=https://old.example\ntoken=old-token\n", 0644);

  testing::RunOptions opts;
  opts.args = {"login", "--api-url", "  " + svc.url() + "//  "};
  opts.env = {{"HOME", home.path()}};
  // Both answers arrive in one chunk before the first prompt is read.
  opts.stdinText = "  me@example.com \n 123456\n";
  testing::RunResult r = testing::runBinary(QUILLPOST_BINARY, opts);

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kEmailPrompt + kCodePrompt + confirmation(quote("quillpost on " + machineHostname()), path));

  auto reqs = svc.requests();
  ASSERT_EQ(paths(svc), kAllThree);
  EXPECT_EQ(reqs[0].body, "{\"email\":\"me@example.com\"}");
  EXPECT_EQ(reqs[1].body, "{\"code\":\"123456\",\"email\":\"me@example.com\"}");
  EXPECT_EQ(reqs[2].body, "{\"name\":\"quillpost on " + machineHostname() + "\"}");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));

  // The token request carries exactly two headers of the program's own.
  const RecordedRequest& tok = reqs[2];
  EXPECT_EQ(tok.header("Content-Type"), "application/json");
  EXPECT_EQ(tok.header("Token"), kSession);
  EXPECT_FALSE(tok.hasHeader("Accept"));
  EXPECT_FALSE(tok.hasHeader("User-Agent"));
  EXPECT_FALSE(tok.hasHeader("Authorization"));
  int tokenHeaders = 0;
  for (const auto& h : tok.headers) tokenHeaders += strcasecmp(h.first.c_str(), "Token") == 0;
  EXPECT_EQ(tokenHeaders, 1);

  EXPECT_EQ(readFile(path), fileText(svc.url(), kToken));
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST(LoginBinary, PositionalArgumentIsBadUsageBeforeAnyPrompt) {
  TestService svc;
  acceptSignIn(svc);
  TempDir home;
  testing::RunOptions opts;
  opts.args = {"login", "me@example.com", "--api-url", svc.url()};
  opts.env = {{"HOME", home.path()}};
  opts.stdinText = "me@example.com\n123456\n";
  testing::RunResult r = testing::runBinary(QUILLPOST_BINARY, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillpost: login takes no positional arguments\n");
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config"));
}

TEST(LoginBinary, NoConfigDirectoryFailsAfterTheTokenIsMade) {
  TestService svc;
  acceptSignIn(svc);
  testing::RunOptions opts;
  opts.args = {"login", "--email", "me@example.com", "--name", "ci"};
  opts.env = {{"QUILLPOST_API_URL", svc.url()}};  // no HOME, XDG_CONFIG_HOME or QUILLPOST_CONFIG
  opts.stdinText = "123456\n";
  testing::RunResult r = testing::runBinary(QUILLPOST_BINARY, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kCodePrompt + "quillpost: cannot locate the config directory: HOME is not set\n");
  EXPECT_EQ(paths(svc), kAllThree);
}

// ---------------------------------------------------------------------------
// In-process runs.

// A login run in a fake world whose config file is <dir>/config.
struct LoginRun {
  Error err;
  std::string out, errText;
};

// Runs cmdLogin and checks that the token never shows on either stream or
// in the error.
LoginRun login(FakeEnv& fake, const std::vector<std::string>& args, const Env* env = nullptr,
               ContextPtr ctx = Context::background()) {
  LoginRun r;
  r.err = cmdLogin(ctx, args, env ? *env : fake.env());
  r.out = fake.out();
  r.errText = fake.err();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errText.find(kToken), std::string::npos) << r.errText;
  EXPECT_EQ(r.err.message().find(kToken), std::string::npos) << r.err.message();
  return r;
}

// A reader that hands out at most one byte per read.
class ByteReader final : public Reader {
 public:
  explicit ByteReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= data_.size() || n == 0) return size_t{0};
    buf[0] = data_[pos_++];
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A reader that gives its text, then a read error.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (done_) return newError("read /dev/stdin: input/output error");
    done_ = true;
    size_t k = std::min(n, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(k), buf);
    return k;
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(Login, PromptsAndInputForms) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    bool oneByteReads;
    std::string prompts;  // what stderr shows before the confirmation
    std::string email, code;
  } cases[] = {
      {"both prompted", {}, "me@example.com\n123456\n", false, kEmailPrompt + kCodePrompt, "me@example.com",
       "123456"},
      {"email flag skips its prompt", {"--email", " me@example.com "}, "123456\n", false, kCodePrompt,
       "me@example.com", "123456"},
      {"blank email flag still prompts", {"--email", " \t"}, "me@example.com\n123456\n", false,
       kEmailPrompt + kCodePrompt, "me@example.com", "123456"},
      {"lines split over many reads", {}, "me@example.com\r\n 12 34 \n", true, kEmailPrompt + kCodePrompt,
       "me@example.com", "12 34"},
      {"last line without line feed", {}, "me@example.com\n123456", false, kEmailPrompt + kCodePrompt,
       "me@example.com", "123456"},
      {"last line without line feed, byte reads", {}, "me@example.com\n 123456 ", true,
       kEmailPrompt + kCodePrompt, "me@example.com", "123456"},
      {"empty lines are sent as they are", {}, "\n  \n", false, kEmailPrompt + kCodePrompt, "", ""},
      {"code not checked locally", {"--email", "x"}, "abc\n", false, kCodePrompt, "x", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc;
    acceptSignIn(svc);
    TempDir dir;
    FakeEnv fake(c.input);
    fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
    ByteReader bytes(c.input);
    Env env = fake.env();
    if (c.oneByteReads) env.stdIn = &bytes;
    std::vector<std::string> args = {"--api-url", svc.url(), "--name", "n"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    LoginRun r = login(fake, args, &env);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.errText, c.prompts + confirmation("\"n\"", dir.path() + "/config"));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, "{\"email\":\"" + c.email + "\"}");
    EXPECT_EQ(reqs[1].body, "{\"code\":\"" + c.code + "\",\"email\":\"" + c.email + "\"}");
    EXPECT_EQ(readFile(dir.path() + "/config"), fileText(svc.url(), kToken));
  }
}

TEST(Login, NoInputStopsThePrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    bool failingRead;
    std::string prompts;
    size_t requests;
  } cases[] = {
      {"empty input", {}, "", false, kEmailPrompt, 0},
      {"only blanks, no line feed", {}, " \t ", false, kEmailPrompt, 0},
      {"read error with blanks before it", {}, "  ", true, kEmailPrompt, 0},
      {"input ends before the code", {}, "me@example.com\n", false, kEmailPrompt + kCodePrompt, 1},
      {"input ends before the code, email flag", {"--email", "me@example.com"}, "", false, kCodePrompt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc;
    acceptSignIn(svc);
    TempDir dir;
    FakeEnv fake(c.input);
    fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
    FailingReader failing(c.input);
    Env env = fake.env();
    if (c.failingRead) env.stdIn = &failing;
    std::vector<std::string> args = {"--api-url", svc.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    LoginRun r = login(fake, args, &env);
    EXPECT_EQ(r.err.message(), "no input");
    EXPECT_EQ(r.errText, c.prompts);
    EXPECT_EQ(svc.requests().size(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config"));
  }
}

TEST(Login, ReadErrorAfterTextKeepsTheText) {
  TestService svc;
  acceptSignIn(svc);
  TempDir dir;
  FakeEnv fake;
  fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
  FailingReader failing("me@example.com\n 42 ");
  Env env = fake.env();
  env.stdIn = &failing;
  LoginRun r = login(fake, {"--api-url", svc.url()}, &env);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(svc.requests()[1].body, "{\"code\":\"42\",\"email\":\"me@example.com\"}");
}

TEST(Login, TokenNameAndItsQuoting) {
  struct Case {
    std::vector<std::string> flags;
    std::string sentName, shownName;
  } cases[] = {
      {{}, "quillpost on test-host", "\"quillpost on test-host\""},
      {{"--name", " \t "}, "quillpost on test-host", "\"quillpost on test-host\""},
      {{"--name", " my \"work\" box "}, "my \\\"work\\\" box", "\"my \\\"work\\\" box\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentName);
    TestService svc;
    acceptSignIn(svc);
    TempDir dir;
    FakeEnv fake("me@example.com\n1\n");
    fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
    std::vector<std::string> args = {"--api-url", svc.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    LoginRun r = login(fake, args);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(svc.requests().size(), 3u);
    EXPECT_EQ(svc.requests()[2].body, "{\"name\":\"" + c.sentName + "\"}");
    EXPECT_EQ(r.errText, kEmailPrompt + kCodePrompt + confirmation(c.shownName, dir.path() + "/config"));
  }
}

TEST(Login, WhichBaseURLIsCalledAndWhichIsSaved) {
  TestService svc;
  acceptSignIn(svc);
  struct Case {
    std::string name;
    std::string fileBefore;
    bool flag;      // --api-url names the service
    bool override;  // QUILLPOST_API_URL names the service
    std::string savedURL;
  } cases[] = {
      {"flag wins, trimmed", "api_url=https://file.example\ntoken=old\n", true, false, svc.url()},
      {"environment is called, file keeps its own", "api_url=https://file.example/\ntoken=old\n", false, true,
       "https://file.example"},
      {"environment is called, no file", "", false, true, ""},
      {"environment is called, default in file is dropped",
       std::string("api_url=") + defaultAPIURL + "/\ntoken=old\n", false, true, ""},
      {"file names the service", "api_url=" + svc.url() + "\n", false, false, svc.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/config";
    if (!c.fileBefore.empty()) writeFile(path, c.fileBefore, 0600);
    FakeEnv fake("me@example.com\n1\n");
    fake.setVar("QUILLPOST_CONFIG", path);
    fake.setVar("QUILLPOST_TOKEN", "env-token");  // plays no part
    if (c.override) fake.setVar("QUILLPOST_API_URL", svc.url() + "/");
    std::vector<std::string> args;
    if (c.flag) args = {"--api-url", " " + svc.url() + "/// "};
    size_t before = svc.requests().size();

    LoginRun r = login(fake, args);
    ASSERT_FALSE(r.err) << r.err.message();
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_FALSE(reqs[before + 2].hasHeader("Authorization"));
    EXPECT_EQ(readFile(path), fileText(c.savedURL, kToken));
  }
}

TEST(Login, EmptyBaseURLFailsTheFirstCall) {
  for (std::string flag : {"   ", "///", " / "}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    FakeEnv fake("me@example.com\n1\n");
    fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
    LoginRun r = login(fake, {"--api-url", flag});
    EXPECT_EQ(r.err.message(), "could not request a sign-in code: Post \"/auth/otp/request\": unsupported protocol scheme \"\"");
    EXPECT_EQ(r.errText, kEmailPrompt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config"));
  }
}

TEST(Login, ServiceFailuresAreWrapped) {
  struct Case {
    std::string failPath;
    Reply reply;
    std::string message;
    int64_t status;  // of the apiError inside, 0 for none
  } cases[] = {
      {"/auth/otp/request", reply(500, "{\"message\":\"mail is down\"}"),
       "could not request a sign-in code: server returned 500: mail is down", 500},
      {"/auth/otp/request", reply(204, ""), "could not request a sign-in code: server returned 204", 204},
      {"/auth/otp/verify", reply(401, "{\"message\":\"bad code\"}"), "sign-in failed: server returned 401: bad code",
       401},
      {"/auth/otp/verify", reply(200, "{\"sessionId\":\"\"}"), "sign-in failed: server returned no session", 0},
      {"/tokens", reply(403, "{\"message\":\"session expired\"}"),
       "could not create an API token: server returned 403: session expired", 403},
      {"/tokens", reply(200, "{\"token\":\"\"}"), "could not create an API token: server returned no token", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TestService svc;
    svc.handle([&](const RecordedRequest& r) {
      if (r.path == c.failPath) return c.reply;
      if (r.path == "/auth/otp/verify") return reply(200, std::string("{\"sessionId\":\"") + kSession + "\"}");
      if (r.path == "/tokens") return reply(200, std::string("{\"token\":\"") + kToken + "\"}");
      return reply(200, "{}");
    });
    TempDir dir;
    std::string path = dir.path() + "/config";
    writeFile(path, "api_url=https://file.example\ntoken=old\n", 0644);
    FakeEnv fake("me@example.com\n1\n");
    fake.setVar("QUILLPOST_CONFIG", path);

    LoginRun r = login(fake, {"--api-url", svc.url()});
    EXPECT_EQ(r.err.message(), c.message);
    const apiError* api = errorAs<apiError>(r.err);
    EXPECT_EQ(api ? api->Status : 0, c.status);
    EXPECT_EQ(svc.requests().back().path, c.failPath);
    // Nothing is saved after a failure.
    EXPECT_EQ(readFile(path), "api_url=https://file.example\ntoken=old\n");
  }
}

TEST(Login, CancelledRootFailsTheNextCall) {
  TestService svc;
  acceptSignIn(svc);
  TempDir dir;
  FakeEnv fake;
  fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
  ContextPtr root = Context::background();
  root->cancel();
  LoginRun r = login(fake, {"--email", "me@example.com", "--api-url", svc.url()}, nullptr, root);
  EXPECT_EQ(r.err.message(),
            "could not request a sign-in code: Post \"" + svc.url() + "/auth/otp/request\": context canceled");
  EXPECT_TRUE(errorIs(r.err, errCanceled));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Login, UsageAndSettingsErrorsComeFirst) {
  TestService svc;
  acceptSignIn(svc);
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--api-url", svc.url(), "me@example.com"}, "login takes no positional arguments"},
      {{"--", "--email"}, "login takes no positional arguments"},
      {{"--token", "x"}, "flag provided but not defined: -token"},
      {{"--email"}, "flag needs an argument: -email"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeEnv fake("me@example.com\n1\n");
    fake.setVar("QUILLPOST_CONFIG", dir.path() + "/config");
    LoginRun r = login(fake, c.args);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_NE(errorAs<usageError>(r.err), nullptr);
    EXPECT_EQ(r.errText, "");
  }

  // A config path that cannot be read ends the run before any prompt,
  // with the reader's own error.
  FakeEnv fake("me@example.com\n1\n");
  fake.setVar("QUILLPOST_CONFIG", dir.path());
  Result<Settings> direct = loadConfig(fake.env());
  ASSERT_FALSE(direct.ok());
  LoginRun r = login(fake, {"--api-url", svc.url()});
  EXPECT_EQ(r.err.message(), direct.err().message());
  EXPECT_EQ(r.errText, "");
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace qp
