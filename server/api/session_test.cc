// The web app's browser session through the real server: a verified
// sign-in becomes one cookie (or one token, never both), the cookie
// authenticates every call in place of a bearer token, a state-changing
// cookie request must come from the service's own origin, and logging
// out ends the session on the server.
#include "server/api/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"
#include "testing/sign_in.h"

namespace qp::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(dir_ / "server");
    token_ = makeToken(server_->dbPath(), "me@example.com");
  }
  int port() const { return server_->port(); }
  std::string origin() const { return server_->url(); }

  // Signs in by mailed code and gives the verified sign-in session's id.
  std::string signIn() {
    std::string session = signInSession(*server_, "me@example.com");
    EXPECT_NE(session, "");
    return session;
  }
  // The cookie value set by POST /auth/session for a fresh sign-in.
  std::string browserCookie() {
    std::string cookie = qp::testing::browserCookie(*server_, "me@example.com");
    EXPECT_NE(cookie, "");
    return cookie;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(Session, VerifiedSignInMakesOneCookie) {
  std::string session = signIn();
  std::string empty = "{}";
  HttpReply r = httpCall(port(), "POST", "/auth/session", {{"Token", session}}, &empty);
  ASSERT_EQ(r.status, 204) << r.body;
  std::string set = r.header("Set-Cookie");
  EXPECT_EQ(set.rfind("quillpost_session=", 0), 0u) << set;
  EXPECT_NE(set.find("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain HTTP here
  // The same sign-in cannot make a second session, nor a token.
  r = httpCall(port(), "POST", "/auth/session", {{"Token", session}}, &empty);
  EXPECT_EQ(r.status, 401);
  std::string name = R"({"name":"laptop"})";
  r = httpCall(port(), "POST", "/tokens", {{"Token", session}}, &name);
  EXPECT_EQ(r.status, 401);
  // Nor does an unknown or missing one.
  r = httpCall(port(), "POST", "/auth/session", {{"Token", "nothing"}}, &empty);
  EXPECT_EQ(r.status, 401);
  r = httpCall(port(), "POST", "/auth/session", {}, &empty);
  EXPECT_EQ(r.status, 401);
}

TEST_F(Session, CookieStandsForTheTokenOnlyFromTheOwnOrigin) {
  std::string cookie = browserCookie();
  ASSERT_FALSE(cookie.empty());
  std::string q = R"({"prompt":"Deploy?","options":["yes","no"],"timeoutSeconds":0})";
  HttpReply asked = apiCall(port(), token_, "POST", "/questions", q);
  ASSERT_EQ(asked.status, 200) << asked.body;
  std::string id;
  (void)decodeJsonObject(asked.body, {{"id", &id}});
  const std::string good = "quillpost_session=" + cookie;
  struct Case {
    std::string name, method, path, body;
    Headers headers;
    int status;
  } cases[] = {
      {"read with cookie", "GET", "/inbox", "", {{"Cookie", good}}, 200},
      {"read with cookie among others", "GET", "/tokens", "", {{"Cookie", "a=b; " + good + "; c=d"}}, 200},
      {"read with a cross-site origin", "GET", "/inbox", "", {{"Cookie", good}, {"Origin", "https://evil.example"}}, 200},
      {"unknown cookie", "GET", "/inbox", "", {{"Cookie", "quillpost_session=nothing"}}, 401},
      {"empty cookie", "GET", "/inbox", "", {{"Cookie", "quillpost_session="}}, 401},
      {"other cookie only", "GET", "/inbox", "", {{"Cookie", "session=" + cookie}}, 401},
      {"post without origin", "POST", "/notifications", R"({"body":"hi"})", {{"Cookie", good}}, 403},
      {"post from another site", "POST", "/notifications", R"({"body":"hi"})",
       {{"Cookie", good}, {"Origin", "https://evil.example"}}, 403},
      {"post from another port", "POST", "/notifications", R"({"body":"hi"})",
       {{"Cookie", good}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"post with null origin", "POST", "/notifications", R"({"body":"hi"})", {{"Cookie", good}, {"Origin", "null"}},
       403},
      {"delete from another site", "DELETE", "/questions/" + id, "",
       {{"Cookie", good}, {"Origin", "https://evil.example"}}, 403},
      {"answer from another site", "POST", "/questions/" + id + "/answer", R"({"selected":["yes"]})",
       {{"Cookie", good}, {"Origin", "https://evil.example"}}, 403},
      {"post from the own origin", "POST", "/notifications", R"({"body":"hi"})",
       {{"Cookie", good}, {"Origin", origin()}}, 200},
      {"bearer needs no origin", "POST", "/notifications", R"({"body":"hi"})",
       {{"Authorization", "Bearer " + token_}}, 200},
      {"a bad bearer is not saved by a cookie", "GET", "/inbox", "",
       {{"Authorization", "Bearer nothing"}, {"Cookie", good}}, 401},
      {"answer from the own origin", "POST", "/questions/" + id + "/answer", R"({"selected":["yes"]})",
       {{"Cookie", good}, {"Origin", origin()}}, 200},
  };
  for (const Case& c : cases) {
    HttpReply r = httpCall(port(), c.method, c.path, c.headers, c.body.empty() ? nullptr : &c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

TEST_F(Session, LogoutEndsTheSessionOnTheServer) {
  std::string cookie = browserCookie();
  ASSERT_FALSE(cookie.empty());
  Headers withCookie = {{"Cookie", "quillpost_session=" + cookie}};
  EXPECT_EQ(httpCall(port(), "GET", "/inbox", withCookie).status, 200);
  std::string empty = "{}";
  Headers foreign = withCookie;
  foreign.emplace_back("Origin", "https://evil.example");
  EXPECT_EQ(httpCall(port(), "POST", "/auth/logout", foreign, &empty).status, 403);
  EXPECT_EQ(httpCall(port(), "GET", "/inbox", withCookie).status, 200);
  Headers own = withCookie;
  own.emplace_back("Origin", origin());
  HttpReply r = httpCall(port(), "POST", "/auth/logout", own, &empty);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Set-Cookie").rfind("quillpost_session=; Path=/; Max-Age=0;", 0), 0u) << r.header("Set-Cookie");
  EXPECT_EQ(httpCall(port(), "GET", "/inbox", withCookie).status, 401);
}

// Over TLS the cookie has the __Host- prefix; the plain name, set before,
// is still read, the prefixed one first.
TEST(SessionCookie, NamesOverTlsAndBefore) {
  EXPECT_EQ(qp::server::sessionCookieHeader("v", 60, true),
            "__Host-quillpost_session=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(qp::server::sessionCookieHeader("", 0, true, true),
            "quillpost_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(qp::server::sessionCookieHeader("v", 60, false),
            "quillpost_session=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");
  struct Case {
    std::string cookies, want;
  } cases[] = {
      {"quillpost_session=old", "old"},
      {"__Host-quillpost_session=new", "new"},
      {"quillpost_session=old; __Host-quillpost_session=new", "new"},
      {"a=1; __Host-quillpost_session=new; quillpost_session=old", "new"},
      {"xquillpost_session=no; __host-quillpost_session=no", ""},
  };
  for (const Case& c : cases) {
    qp::server::Request req;
    req.headers.emplace_back("Cookie", c.cookies);
    EXPECT_EQ(qp::server::sessionCookie(req), c.want) << c.cookies;
  }
}

TEST(SessionOrigin, OriginOfUrl) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://Q.Example/quillpost/", "https://q.example"},
      {"https://q.example:443", "https://q.example"},
      {"http://q.example:80/x?y", "http://q.example"},
      {"https://q.example:8443#f", "https://q.example:8443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"ftp://q.example", ""},
      {"q.example", ""},
      {"https://user@q.example", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(server::originOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace qp::testing
