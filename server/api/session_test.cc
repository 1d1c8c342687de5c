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
  // The cookie value set by POST /auth/session for a fresh sign-in from a
  // browser that says it is userAgent.
  std::string browserCookie(const std::string& userAgent = "") {
    std::string cookie = qp::testing::browserCookie(*server_, "me@example.com", userAgent);
    EXPECT_NE(cookie, "");
    return cookie;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST(DeviceName, NamesTheBrowserAndItsSystem) {
  struct Case {
    const char* userAgent;
    const char* want;
  } cases[] = {
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.1 Mobile/15E148 Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 "
       "Safari/537.36 Edg/131.0",
       "Edge on Windows"},
      {"curl/8.5.0", "curl/8.5.0"},
      {"", "a browser"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::deviceName(c.userAgent), c.want) << c.userAgent;
}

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

// The user's browsers are listed with their devices, this one marked; one
// can sign another out; an answer records which browser or token gave it.
TEST_F(Session, BrowsersAreListedAndEndedAndAnswersSayWhoGaveThem) {
  const std::string phone =
      "quillpost_session=" + browserCookie("Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/131.0 Mobile");
  const std::string laptop = "quillpost_session=" + browserCookie("Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0");
  HttpReply list = httpCall(port(), "GET", "/auth/sessions", {{"Cookie", phone}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"("device":"Chrome on Android","createdAt":")"), std::string::npos) << list.body;
  // This browser's entry, and only it, is marked current.
  size_t chrome = list.body.find("Chrome on Android");
  EXPECT_EQ(list.body.find(R"("current":true)"), list.body.find('}', chrome) - 14) << list.body;
  EXPECT_EQ(list.body.find(R"("current":true)"), list.body.rfind(R"("current":true)")) << list.body;
  EXPECT_NE(list.body.find("Firefox on Linux"), std::string::npos) << list.body;
  // The laptop's id, from its own list.
  HttpReply own = httpCall(port(), "GET", "/auth/sessions", {{"Cookie", laptop}});
  size_t at = own.body.rfind(R"("id":")", own.body.find(R"("current":true)"));
  ASSERT_NE(at, std::string::npos) << own.body;
  std::string laptopId = own.body.substr(at + 6, 16);

  // Who answered: the browser's device, or the token's name.
  std::string ask = R"({"prompt":"Deploy?","options":["yes","no"]})";
  std::string first;
  std::string second;
  ASSERT_FALSE(decodeJsonObject(apiCall(port(), token_, "POST", "/questions", ask).body, {{"id", &first}}));
  ASSERT_FALSE(decodeJsonObject(
      apiCall(port(), token_, "POST", "/questions", R"({"prompt":"Ship?","options":["yes"]})").body, {{"id", &second}}));
  std::string yes = R"({"selected":["yes"]})";
  EXPECT_EQ(httpCall(port(), "POST", "/questions/" + first + "/answer", {{"Cookie", phone}, {"Origin", origin()}}, &yes)
                .status,
            200);
  EXPECT_EQ(apiCall(port(), token_, "POST", "/questions/" + second + "/answer", yes).status, 200);
  HttpReply inbox = apiCall(port(), token_, "GET", "/inbox");
  EXPECT_NE(inbox.body.find(R"("text":""},"answeredAt":")"), std::string::npos) << inbox.body;
  EXPECT_NE(inbox.body.find(R"(Z","answeredBy":"Chrome on Android")"), std::string::npos) << inbox.body;
  EXPECT_NE(inbox.body.find(R"(Z","answeredBy":"test")"), std::string::npos) << inbox.body;

  // Ending the laptop's session from the phone: from the own origin only,
  // by the user only, once.
  const std::string path = "/auth/sessions/" + laptopId;
  EXPECT_EQ(httpCall(port(), "DELETE", path, {{"Cookie", phone}}).status, 403);
  EXPECT_EQ(apiCall(port(), makeToken(server_->dbPath(), "other@example.com"), "DELETE", path).status, 404);
  EXPECT_EQ(httpCall(port(), "DELETE", path, {{"Cookie", phone}, {"Origin", origin()}}).status, 204);
  EXPECT_EQ(httpCall(port(), "GET", "/inbox", {{"Cookie", laptop}}).status, 401);
  EXPECT_EQ(httpCall(port(), "GET", "/inbox", {{"Cookie", phone}}).status, 200);
  EXPECT_EQ(httpCall(port(), "DELETE", path, {{"Cookie", phone}, {"Origin", origin()}}).status, 404);
}

}  // namespace
}  // namespace qp::testing
