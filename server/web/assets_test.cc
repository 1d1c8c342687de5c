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
      {"/static/format.js", "static/format.js", "text/javascript; charset=utf-8"},
      {"/static/saved.js", "static/saved.js", "text/javascript; charset=utf-8"},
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

// The first load fetches every module at once: each module a file imports
// is preloaded by the page (no chain of imports, one round trip for all),
// and the service worker keeps each for offline use.
TEST(WebAssets, EveryModuleIsPreloadedAndKeptOffline) {
  std::string page(findWebAsset("/")->body);
  std::string worker(findWebAsset("/static/sw.js")->body);
  std::set<std::string> preloaded;
  std::smatch m;
  std::string rest = page;
  while (std::regex_search(rest, m, std::regex(R"re(<link rel="modulepreload" href="([^"]+)">)re"))) {
    preloaded.insert(m[1].str());
    rest = m.suffix();
  }
  int modules = 0;
  for (const WebAsset& a : webAssets()) {
    if (a.contentType.rfind("text/javascript", 0) != 0 || a.path == "/static/sw.js") continue;
    ++modules;
    EXPECT_NE(worker.find("'" + std::string(a.path) + "'"), std::string::npos) << a.path << " not kept by the worker";
    std::string body(a.body);
    while (std::regex_search(body, m, std::regex(R"(from '\./([a-z]+\.js)')"))) {
      EXPECT_TRUE(preloaded.count("/static/" + m[1].str())) << a.path << " imports " << m[1] << " unpreloaded";
      body = m.suffix();
    }
  }
  EXPECT_GT(modules, 1);
  // Six at most, with the stylesheet: what a browser fetches at once from
  // one host over HTTP/1.1.
  EXPECT_LE(preloaded.size() + 2, 6u);
}

}  // namespace
}  // namespace qp::web
