#include "server/web/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace qp::web {
namespace {

std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(QUILLPOST_SOURCE_DIR) + "/server/web/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, EveryFileIsEmbeddedWithItsType) {
  struct Case {
    std::string path, file, type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/static/app.js", "static/app.js", "text/javascript; charset=utf-8"},
      {"/static/api.js", "static/api.js", "text/javascript; charset=utf-8"},
      {"/static/events.js", "static/events.js", "text/javascript; charset=utf-8"},
      {"/static/push.js", "static/push.js", "text/javascript; charset=utf-8"},
      {"/static/sw.js", "static/sw.js", "text/javascript; charset=utf-8"},
      {"/static/app.css", "static/app.css", "text/css; charset=utf-8"},
      {"/static/manifest.webmanifest", "static/manifest.webmanifest", "application/manifest+json"},
      {"/static/icon.svg", "static/icon.svg", "image/svg+xml"},
      {"/static/icon-192.png", "static/icon-192.png", "image/png"},
      {"/static/icon-512.png", "static/icon-512.png", "image/png"},
  };
  for (const auto& c : cases) {
    const WebAsset* a = findWebAsset(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->contentType, c.type) << c.path;
    EXPECT_EQ(a->body, readSource(c.file)) << c.path;
    EXPECT_EQ(a->etag.size(), 22u);
    EXPECT_EQ(a->etag.front(), '"');
  }
  EXPECT_EQ(webAssets().size(), std::size(cases)) << "a file without a row here";
  EXPECT_EQ(findWebAsset("/index.html"), nullptr);
  EXPECT_EQ(findWebAsset("/static/"), nullptr);
  EXPECT_EQ(findWebAsset("/static/../index.html"), nullptr);
  EXPECT_EQ(webCacheControl(*findWebAsset("/")), "no-cache");
  EXPECT_EQ(webCacheControl(*findWebAsset("/static/sw.js")), "no-cache");
  EXPECT_EQ(webCacheControl(*findWebAsset("/static/app.css")), "public, max-age=3600");
}

// The policy forbids inline script, so the page must carry none, and
// nothing may come from another origin.
TEST(WebAssets, NoInlineScriptNoOtherOrigin) {
  std::set<std::string> etags;
  for (const WebAsset& a : webAssets()) {
    etags.insert(std::string(a.etag));
    if (a.contentType.rfind("image/png", 0) == 0) continue;
    std::string body(a.body);
    EXPECT_FALSE(std::regex_search(body, std::regex(R"((src|href)=["']?(https?:)?//)"))) << a.path;
    EXPECT_EQ(body.find("@import"), std::string::npos) << a.path;
    EXPECT_FALSE(std::regex_search(body, std::regex(R"(\son[a-z]+=)"))) << a.path << ": inline handler";
    if (a.path == "/") {
      std::smatch m;
      std::string rest = body;
      while (std::regex_search(rest, m, std::regex(R"(<script([^>]*)>([^<]*)</script>)"))) {
        EXPECT_NE(m[1].str().find("src="), std::string::npos) << "inline script";
        EXPECT_EQ(m[2].str(), "");
        rest = m.suffix();
      }
      EXPECT_EQ(body.find("<style"), std::string::npos);
      EXPECT_EQ(body.find("style="), std::string::npos);
    }
  }
  EXPECT_EQ(etags.size(), webAssets().size());
  EXPECT_EQ(std::string(kContentSecurityPolicy).find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace qp::web
