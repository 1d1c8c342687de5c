// The real program against the real service, end to end: sign-in through
// the mail directory and through a real SMTP server, notify, ask answered
// while the program waits, notify --reply, expiry, resume after a killed
// wait, a revoked token; on a SQLite file and on a PostgreSQL database.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/postgres_server.h"
#include "testing/run_binary.h"
#include "testing/server_process.h"
#include "testing/smtp_server.h"

namespace qp::testing {
namespace {

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void start(std::vector<std::string> args = {}) {
    if (GetParam() == "PostgreSQL") args.insert(args.end(), {"--db", sharedPostgres().createDatabase()});
    server_ = std::make_unique<ServerProcess>(dir_ / "server", std::move(args));
    token_ = makeToken(server_->dbPath(), "me@example.com");
  }

  // The program's environment: the service's URL, the token, tool and topic.
  std::map<std::string, std::string> programEnv() const {
    return {{"HOME", dir_ / "home"},
            {"QUILLPOST_API_URL", server_->url()},
            {"QUILLPOST_TOKEN", token_},
            {"QUILLPOST_TOOL", "tests"},
            {"QUILLPOST_TOPIC", "e2e"}};
  }

  RunResult runProgram(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = programEnv();
    return runBinary(QUILLPOST_BINARY, o);
  }

  std::unique_ptr<Subprocess> startProgram(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = programEnv();
    return std::make_unique<Subprocess>(QUILLPOST_BINARY, o);
  }

  // Waits until the inbox holds n questions and gives the newest one's id.
  std::string waitForQuestions(size_t n) {
    for (int i = 0; i < 600; ++i) {
      HttpReply r = apiCall(server_->port(), token_, "GET", "/inbox");
      size_t count = 0;
      for (size_t p = r.body.find("\"prompt\""); p != std::string::npos; p = r.body.find("\"prompt\"", p + 1)) ++count;
      if (count >= n) {
        size_t id = r.body.find(R"({"id":")") + 7;
        return r.body.substr(id, r.body.find('"', id) - id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no question arrived";
    return "";
  }

  // Runs login for you@example.com and types the code, as a person would,
  // once the mail that carries it is in mailDir.
  RunResult loginWithMailedCode(const std::string& mailDir) {
    RunOptions o;
    o.env = {{"HOME", dir_ / "home"}, {"M", mailDir}, {"Q", QUILLPOST_BINARY}, {"U", server_->url()},
             {"PATH", "/usr/bin:/bin"}};
    o.args = {"-c",
              "(while ! ls \"$M\"/*.eml >/dev/null 2>&1; do sleep 0.05; done;"
              " sed -n 's/.*code is \\([0-9]\\{6\\}\\).*/\\1/p' \"$M\"/*.eml) |"
              " \"$Q\" login --api-url \"$U\" --email you@example.com"};
    return runBinary("/bin/sh", o);
  }

  // Runs notify with the settings login stored.
  RunResult notify(const std::string& summary) {
    RunOptions n;
    n.env = {{"HOME", dir_ / "home"}, {"QUILLPOST_TOOL", "tests"}, {"QUILLPOST_TOPIC", "e2e"}};
    n.args = {"notify", summary};
    return runBinary(QUILLPOST_BINARY, n);
  }

  HttpReply answer(const std::string& id, const std::string& body) {
    return apiCall(server_->port(), token_, "POST", "/questions/" + id + "/answer", body);
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_P(EndToEnd, LoginThroughTheMailDirectoryThenNotify) {
  start();
  ASSERT_EQ(runServerCommand({"user", "add", "you@example.com", "--db", server_->dbPath()}).status, 0);
  RunResult login = loginWithMailedCode(server_->mailDir());
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("Signed in."), std::string::npos) << login.err;
  std::string config = readFile(dir_ / "home/.config/quillpost/config");
  EXPECT_NE(config.find("token="), std::string::npos);

  RunResult sent = notify("Build finished");
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("\"delivered\":0"), std::string::npos) << sent.out;
}

TEST_P(EndToEnd, LoginWithTheCodeSentBySmtpThenNotify) {
  TestSmtpServer smtp;
  start({"--smtp-url", smtp.url(), "--mail-from", "quillpost@example.com"});
  ASSERT_EQ(runServerCommand({"user", "add", "you@example.com", "--db", server_->dbPath()}).status, 0);
  // The code comes out of the message the SMTP server received.
  RunResult login = loginWithMailedCode(smtp.mailDir());
  ASSERT_EQ(login.status, 0) << login.err << smtp.log();
  EXPECT_NE(login.err.find("Signed in."), std::string::npos) << login.err;

  std::vector<ReceivedMail> mails = smtp.waitForMail(1);
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_EQ(mails[0].from, "quillpost@example.com");
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"you@example.com"});
  // Sent by SMTP, the code is written nowhere else: no mail directory, and
  // not in the service's log.
  EXPECT_FALSE(std::filesystem::exists(server_->mailDir()));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mails[0].content, m, std::regex("code is ([0-9]{6})")));
  EXPECT_EQ(server_->process().errSoFar().find(m[1].str()), std::string::npos);

  RunResult sent = notify("Signed in by mail");
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("\"delivered\":0"), std::string::npos) << sent.out;
  // The notification is in the signed-in user's inbox. The token login
  // stored is an agent's: it may notify and ask, not read the inbox.
  std::string config = readFile(dir_ / "home/.config/quillpost/config");
  ASSERT_TRUE(std::regex_search(config, m, std::regex("token=([^\n]+)")));
  EXPECT_EQ(apiCall(server_->port(), m[1].str(), "GET", "/inbox").status, 403);
  HttpReply inbox = apiCall(server_->port(), makeToken(server_->dbPath(), "you@example.com", "reader"), "GET", "/inbox");
  EXPECT_NE(inbox.body.find("Signed in by mail"), std::string::npos) << inbox.body;
}

TEST_P(EndToEnd, AskIsAnsweredWhileTheProgramWaits) {
  start();
  auto ask = startProgram({"ask", "Deploy now?", "--options", "yes,no"});
  std::string id = waitForQuestions(1);
  HttpReply r = answer(id, R"({"selected":["yes"],"text":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  RunResult end = ask->wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"selected\":[\"yes\"],\"text\":\"\"}\n");
}

TEST_P(EndToEnd, NotifyReplyGetsTheText) {
  start();
  auto reply = startProgram({"notify", "--reply", "Anything else?"});
  std::string id = waitForQuestions(1);
  EXPECT_EQ(answer(id, R"({"text":"all good"})").status, 200);
  RunResult end = reply->wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"selected\":[],\"text\":\"all good\"}\n");
}

TEST_P(EndToEnd, AnExpiredQuestionEndsWithStatus3) {
  start({"--question-ttl", "1"});
  RunResult end = runProgram({"ask", "Still there?"});
  EXPECT_EQ(end.status, 3) << end.err;
}

TEST_P(EndToEnd, AskingAgainAfterAKilledWaitResumesAndPrintsTheAnswer) {
  start();
  auto first = startProgram({"ask", "Merge it?", "--options", "yes,no"});
  std::string id = waitForQuestions(1);
  first->signal(SIGKILL);
  first->wait();
  EXPECT_EQ(answer(id, R"({"selected":["no"],"text":"later"})").status, 200);
  RunResult again = runProgram({"ask", "Merge it?", "--options", "yes,no"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"selected\":[\"no\"],\"text\":\"later\"}\n");
  // The same question, not a second one; after it was received, asking
  // again makes a new one.
  HttpReply inbox = apiCall(server_->port(), token_, "GET", "/inbox");
  EXPECT_EQ(inbox.body.find("\"prompt\"", inbox.body.find("\"prompt\"") + 1), std::string::npos) << inbox.body;
  auto third = startProgram({"ask", "Merge it?", "--options", "yes,no"});
  EXPECT_NE(waitForQuestions(2), id);
  third->signal(SIGKILL);
}

TEST_P(EndToEnd, ARevokedTokenFailsWith401) {
  start();
  EXPECT_EQ(apiCall(server_->port(), token_, "DELETE", "/tokens/test").status, 204);
  RunResult end = runProgram({"notify", "hello"});
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.err, "quillpost: server returned 401: invalid or missing API token\n");
}

// quillpost-server migrate, as an administrator runs it: a service used on
// SQLite goes on on PostgreSQL with its tokens, questions and answers, and
// the program reads an old answer there.
TEST(Migrate, MovesAServiceToPostgreSQLOnce) {
  TempDir dir;
  std::string token;
  std::string db;
  {
    ServerProcess sqlite(dir / "sqlite");
    db = sqlite.dbPath();
    token = makeToken(db, "me@example.com");
    HttpReply r = apiCall(sqlite.port(), token, "POST", "/notifications",
                          R"({"body":"before the move","tool":"t","topic":"p"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // A question answered while no program was waiting for it: the
    // program asking it again after the move gets that answer.
    HttpReply q = apiCall(sqlite.port(), token, "POST", "/questions",
                          R"({"prompt":"Merge it?","options":["yes","no"],"tool":"tests","topic":"e2e"})");
    ASSERT_EQ(q.status, 200) << q.body;
    size_t at = q.body.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << q.body;
    std::string id = q.body.substr(at + 6, q.body.find('"', at + 6) - at - 6);
    HttpReply a = apiCall(sqlite.port(), token, "POST", "/questions/" + id + "/answer",
                          R"({"selected":["no"],"text":"later"})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  std::string url = sharedPostgres().createDatabase();
  RunResult moved = runServerCommand({"migrate", "--from", db, "--to", url});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("users\t1\n"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("notifications\t1\n"), std::string::npos) << moved.out;
  EXPECT_NE(moved.err.find("copied " + db + " to " + url), std::string::npos) << moved.err;

  ServerProcess pg(dir / "pg", {"--db", url});
  HttpReply inbox = apiCall(pg.port(), token, "GET", "/inbox");
  EXPECT_EQ(inbox.status, 200);
  EXPECT_NE(inbox.body.find("before the move"), std::string::npos) << inbox.body;
  RunOptions o;
  o.args = {"ask", "Merge it?", "--options", "yes,no", "--timeout", "30"};
  o.env = {{"HOME", dir / "home"},
           {"QUILLPOST_API_URL", pg.url()},
           {"QUILLPOST_TOKEN", token},
           {"QUILLPOST_TOOL", "tests"},
           {"QUILLPOST_TOPIC", "e2e"}};
  RunResult asked = runBinary(QUILLPOST_BINARY, o);
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "{\"selected\":[\"no\"],\"text\":\"later\"}\n");

  RunResult again = runServerCommand({"migrate", "--from", db, "--to", url});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "quillpost-server: migrate: the target database already holds data (table meta); migrate copies only "
            "into an empty one\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"migrate", "--from", db},
           {"migrate", "--from", url, "--to", url},
           {"migrate", "--from", db, "--to", db},
           {"migrate", "extra", "--from", db, "--to", url},
       }) {
    EXPECT_EQ(runServerCommand(args).status, 2) << args.back();
  }
}

// Two instances on one PostgreSQL database hold the rate limits together:
// the post bucket of a token and the sign-in requests of an address.
TEST(SharedLimits, TwoInstancesCountTogether) {
  TempDir dir;
  std::string url = sharedPostgres().createDatabase();
  ServerProcess a(dir / "a", {"--db", url, "--post-burst", "2", "--post-rate", "1"});
  ServerProcess b(dir / "b", {"--db", url, "--post-burst", "2", "--post-rate", "1"});
  std::string token = makeToken(url, "me@example.com");
  const std::string note = R"({"body":"hi","tool":"t","topic":"p"})";
  EXPECT_EQ(apiCall(a.port(), token, "POST", "/notifications", note).status, 200);
  EXPECT_EQ(apiCall(b.port(), token, "POST", "/notifications", note).status, 200);
  HttpReply limited = apiCall(a.port(), token, "POST", "/notifications", note);
  EXPECT_EQ(limited.status, 429) << limited.body;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(apiCall(i % 2 == 0 ? a.port() : b.port(), "", "POST", "/auth/otp/request",
                      R"({"email":"you@example.com"})")
                  .status,
              200);
  }
  EXPECT_EQ(apiCall(b.port(), "", "POST", "/auth/otp/request", R"({"email":"you@example.com"})").status, 429);
}

INSTANTIATE_TEST_SUITE_P(Stores, EndToEnd, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qp::testing
