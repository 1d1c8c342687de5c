// The web app as the real server serves it: every embedded file with its
// type and security headers, revalidation by ETag, the worker's scope
// header, and nothing outside the embedded set.
#include "server/api/webapp.h"

#include <gtest/gtest.h>

#include "server/web/assets.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"

namespace qp::testing {
namespace {

TEST(WebApp, ServesEveryEmbeddedFileWithItsHeaders) {
  TempDir dir;
  ServerProcess server(dir / "server");
  for (const web::WebAsset& a : web::webAssets()) {
    HttpReply r = httpCall(server.port(), "GET", std::string(a.path));
    ASSERT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body) << a.path;
    EXPECT_EQ(r.header("Content-Type"), a.contentType) << a.path;
    EXPECT_EQ(r.header("ETag"), a.etag) << a.path;
    EXPECT_EQ(r.header("Cache-Control"), web::webCacheControl(a)) << a.path;
    EXPECT_EQ(r.header("Content-Security-Policy"), web::kContentSecurityPolicy) << a.path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << a.path;
    EXPECT_EQ(r.header("Service-Worker-Allowed"), a.path == "/static/sw.js" ? "/" : "") << a.path;
  }
}

TEST(WebApp, RevalidatesByETag) {
  TempDir dir;
  ServerProcess server(dir / "server");
  const web::WebAsset* app = web::findWebAsset("/static/app.js");
  ASSERT_NE(app, nullptr);
  std::string etag(app->etag);
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {etag, 304},
      {"W/" + etag, 304},
      {"\"other\", " + etag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", c.ifNoneMatch);
    HttpReply r = httpCall(server.port(), "GET", "/static/app.js", headers);
    EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(r.header("ETag"), etag) << c.ifNoneMatch;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.ifNoneMatch;
  }
}

TEST(WebApp, ServesNothingElse) {
  TempDir dir;
  ServerProcess server(dir / "server");
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/static/nothing.js", 404},
      {"GET", "/static/", 404},
      {"GET", "/static/..%2Fserver.db", 404},
      {"GET", "/static/sub/app.js", 404},
      {"GET", "/index.html", 404},
      {"POST", "/", 405},
      {"DELETE", "/static/app.js", 405},
  };
  for (const Case& c : cases) {
    HttpReply r = httpCall(server.port(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
  // The query string does not change what is served.
  HttpReply r = httpCall(server.port(), "GET", "/?utm=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, web::findWebAsset("/")->body);
}

}  // namespace
}  // namespace qp::testing
