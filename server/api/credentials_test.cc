// Credentials against live connections, through the real server: a token
// revoked (through the API, or by the admin command in another process),
// a browser session logged out and a user removed end the event streams
// and held polls made with them, the polls with 401, and nothing more of
// the user's reaches them; and the bounds on what one user holds open.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "testing/closed.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"
#include "testing/sign_in.h"

namespace qp::testing {
namespace {

const std::string kQuestion = R"({"prompt":"Deploy?","options":["yes","no"],"timeoutSeconds":0})";

// Margins for Valgrind and the sanitizers: the server ends them within
// about a second.
constexpr int kEndMs = 15000;

// Makes every browser session in the SQLite file at db expire inMs from
// now, as if it had been begun that long before its end.
void expireSessionsIn(const std::string& db, int64_t inMs) {
  const int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      inMs;
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  const std::string sql = "UPDATE browser_sessions SET expires_at = " + std::to_string(at);
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  sqlite3_close(conn);
}

class Credentials : public ::testing::Test {
 public:  // the table's lambdas reach them through a Credentials&
  // Starts a server of its own in dir_/name, with two tokens of one user.
  void start(const std::string& name, std::vector<std::string> args = {}) {
    server_.reset();
    server_ = std::make_unique<ServerProcess>(dir_ / name, std::move(args));
    agent_ = makeToken(server_->dbPath(), "me@example.com", "agent");
    laptop_ = makeToken(server_->dbPath(), "me@example.com", "laptop");
  }
  int port() const { return server_->port(); }

  // Opens an event stream with the header that authenticates it; the
  // stream has answered once ": open" arrived.
  int openStream(const std::string& auth) {
    int fd = connectLocal(port());
    EXPECT_EQ(writeFull(fd, "GET /events HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n"), 0);
    std::string seen;
    EXPECT_TRUE(readUntil(fd, seen, ": open\n\n")) << seen;
    return fd;
  }
  // Asks a question and starts a held poll of it (wait=60) with auth.
  int holdPoll(const std::string& auth) {
    HttpReply asked = apiCall(port(), laptop_, "POST", "/questions", kQuestion);
    EXPECT_EQ(asked.status, 200) << asked.body;
    std::string id;
    (void)decodeJsonObject(asked.body, {{"id", &id}});
    int fd = connectLocal(port());
    EXPECT_EQ(writeFull(fd, "GET /questions/" + id + "/answer?wait=60 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n"),
              0);
    return fd;
  }
  // Waits until the server holds that many polls and streams (/metrics).
  void waitHeld(int polls, int streams) {
    std::string wantPolls = "quillpost_held_polls " + std::to_string(polls) + "\n";
    std::string wantStreams = "quillpost_open_streams " + std::to_string(streams) + "\n";
    std::string body;
    for (int i = 0; i < 1500; ++i) {
      body = httpCall(port(), "GET", "/metrics").body;
      if (body.find(wantPolls) != std::string::npos && body.find(wantStreams) != std::string::npos) return;
      usleep(10000);
    }
    ADD_FAILURE() << "never held " << polls << " polls and " << streams << " streams: " << body;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string agent_;
  std::string laptop_;
};

// Each way a credential ends, while a stream and a held poll use it: the
// poll gets 401, the stream closes, and what the user does next reaches
// neither.
TEST_F(Credentials, AnEndedCredentialEndsItsStreamsAndHeldPolls) {
  struct Case {
    const char* name;
    bool cookie;  // the stream and poll use a browser session, else the agent's token
    bool userGone;
    std::function<void(Credentials&, const std::string& cookie)> end;
    int64_t expiresInMs = 0;  // the browser session ends by itself this long after it is begun
  } cases[] = {
      {"revoked through the API", false, false,
       [](Credentials& t, const std::string&) {
         EXPECT_EQ(apiCall(t.port(), t.laptop_, "DELETE", "/tokens/agent").status, 204);
       }},
      {"revoked by the admin command", false, false,
       [](Credentials& t, const std::string&) {
         RunResult r = runServerCommand({"token", "revoke", "me@example.com", "agent", "--db", t.server_->dbPath()});
         EXPECT_EQ(r.status, 0) << r.err;
       }},
      {"logged out", true, false,
       [](Credentials& t, const std::string& cookie) {
         std::string empty;
         HttpReply r = httpCall(t.port(), "POST", "/auth/logout",
                                {{"Cookie", "quillpost_session=" + cookie}, {"Origin", t.server_->url()}}, &empty);
         EXPECT_EQ(r.status, 204) << r.body;
       }},
      {"user removed", true, true,
       [](Credentials& t, const std::string&) {
         RunResult r = runServerCommand({"user", "remove", "me@example.com", "--db", t.server_->dbPath()});
         EXPECT_EQ(r.status, 0) << r.err;
       }},
      // Nothing is done: the session's time runs out while the stream and
      // the poll are open (long enough to open both under Valgrind).
      {"session expired", true, false, [](Credentials&, const std::string&) {}, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.name);
    std::string cookie = c.cookie ? browserCookie(*server_, "me@example.com") : "";
    if (c.expiresInMs > 0) expireSessionsIn(server_->dbPath(), c.expiresInMs);
    std::string auth = c.cookie ? "Cookie: quillpost_session=" + cookie : "Authorization: Bearer " + agent_;
    int stream = openStream(auth);
    int poll = holdPoll(auth);
    std::string before;
    EXPECT_TRUE(readUntil(stream, before, "event: question\n")) << before;  // the polled question's
    // The laptop's own stream outlives the agent's credential.
    int bystander = c.userGone ? -1 : openStream("Authorization: Bearer " + laptop_);
    waitHeld(1, c.userGone ? 1 : 2);

    c.end(*this, cookie);
    HttpReply ended = readReply(poll, kEndMs);
    EXPECT_EQ(ended.status, 401) << ended.body;
    std::string seen;
    EXPECT_TRUE(closedWithout(stream, seen, "event:", kEndMs)) << seen;
    if (!c.userGone) {
      // The user's next notification reaches the bystander only.
      HttpReply n = apiCall(port(), laptop_, "POST", "/notifications", R"({"body":"after"})");
      EXPECT_NE(n.body.find("\"delivered\":1"), std::string::npos) << n.body;
      std::string other;
      EXPECT_TRUE(readUntil(bystander, other, "\"body\":\"after\"")) << other;
      ::close(bystander);
    }
    // New requests with it are refused as before.
    std::string again;
    int refused = connectLocal(port());
    ASSERT_EQ(writeFull(refused, "GET /events HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n"), 0);
    EXPECT_EQ(readReply(refused).status, 401);
    ::close(refused);
    ::close(stream);
    ::close(poll);
  }
}

// Another credential of the same user ending leaves an agent token's held
// poll alone: it is checked again and still stands, and the answer reaches
// it.
TEST_F(Credentials, AnotherCredentialEndingLeavesAnAgentTokensPollHeld) {
  start("agent scope");
  std::string agent = makeToken(server_->dbPath(), "me@example.com", "program", "agent");
  HttpReply asked = apiCall(port(), agent, "POST", "/questions", kQuestion);
  ASSERT_EQ(asked.status, 200) << asked.body;
  std::string id;
  ASSERT_FALSE(decodeJsonObject(asked.body, {{"id", &id}}));
  int poll = connectLocal(port());
  ASSERT_EQ(writeFull(poll, "GET /questions/" + id + "/answer?wait=60 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                agent + "\r\n\r\n"),
            0);
  waitHeld(1, 0);
  RunResult r = runServerCommand({"token", "revoke", "me@example.com", "agent", "--db", server_->dbPath()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(apiCall(port(), laptop_, "DELETE", "/tokens/laptop").status, 204);
  laptop_ = makeToken(server_->dbPath(), "me@example.com", "answering");
  waitHeld(1, 0);
  ASSERT_EQ(apiCall(port(), laptop_, "POST", "/questions/" + id + "/answer", R"({"selected":["yes"]})").status, 200);
  HttpReply answered = readReply(poll, kEndMs);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("\"yes\""), std::string::npos) << answered.body;
  ::close(poll);
}

// 30 streams of one user: the 20 newest stay and receive; the 10 oldest
// were closed as newer ones came, each without an event.
TEST_F(Credentials, AUserHoldsAtMostTwentyStreams) {
  start("server");
  std::vector<int> streams;
  for (int i = 0; i < 30; ++i) streams.push_back(openStream("Authorization: Bearer " + agent_));
  waitHeld(0, 20);
  HttpReply n = apiCall(port(), laptop_, "POST", "/notifications", R"({"body":"to all"})");
  EXPECT_NE(n.body.find("\"delivered\":20"), std::string::npos) << n.body;
  for (int i = 0; i < 30; ++i) {
    std::string seen;
    if (i < 10) {
      EXPECT_TRUE(closedWithout(streams[i], seen, "\"body\":\"to all\"", kEndMs)) << "stream " << i << ": " << seen;
    } else {
      EXPECT_TRUE(readUntil(streams[i], seen, "\"body\":\"to all\"")) << "stream " << i << ": " << seen;
    }
    ::close(streams[i]);
  }
  // Another user's streams are not counted with them.
  std::string other = makeToken(server_->dbPath(), "other@example.com");
  int theirs = openStream("Authorization: Bearer " + other);
  ::close(theirs);
}

// Held polls past the user's bound are refused with 429; polls that end
// free their places.
TEST_F(Credentials, HeldPollsPerUserAreBounded) {
  start("server", {"--max-user-polls", "3"});
  const std::string auth = "Authorization: Bearer " + agent_;
  std::vector<int> polls;
  for (int i = 0; i < 3; ++i) polls.push_back(holdPoll(auth));
  waitHeld(3, 0);
  int fourth = holdPoll(auth);
  HttpReply refused = readReply(fourth);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.header("Retry-After"), "");
  ::close(fourth);
  ::close(polls[0]);
  waitHeld(2, 0);
  int fifth = holdPoll(auth);
  waitHeld(3, 0);
  ::close(fifth);
  for (size_t i = 1; i < polls.size(); ++i) ::close(polls[i]);
}

// Behind a trusted proxy, one forwarded address holds at most its bound
// of streams and polls together, whoever's; another address is not held
// back by it.
TEST_F(Credentials, HoldsPerForwardedAddressAreBounded) {
  start("server", {"--trust-proxy", "--max-client-holds", "2"});
  std::string other = makeToken(server_->dbPath(), "other@example.com");
  const std::string from = "X-Forwarded-For: 198.51.100.7\r\n";
  int a = openStream(from + "Authorization: Bearer " + other);
  int b = holdPoll(from + "Authorization: Bearer " + agent_);
  waitHeld(1, 1);
  int refused = connectLocal(port());
  ASSERT_EQ(writeFull(refused, "GET /events HTTP/1.1\r\nHost: x\r\n" + from + "Authorization: Bearer " + laptop_ +
                                   "\r\n\r\n"),
            0);
  HttpReply r = readReply(refused);
  EXPECT_EQ(r.status, 429) << r.body;
  ::close(refused);
  int elsewhere = openStream("X-Forwarded-For: 198.51.100.8\r\nAuthorization: Bearer " + laptop_);
  waitHeld(1, 2);
  for (int fd : {a, b, elsewhere}) ::close(fd);
}

}  // namespace
}  // namespace qp::testing
