#include "server/api/webapp.h"

#include "base/text.h"
#include "server/web/assets.h"

namespace qp::server {
namespace {

// Whether an If-None-Match list names etag (or is "*"); weak
// validators compare by their opaque part.
bool etagMatches(std::string_view header, std::string_view etag) {
  for (const std::string& part : splitString(header, ',')) {
    std::string_view v = trimSpace(part);
    if (v == "*") return true;
    if (v.size() > 2 && v.substr(0, 2) == "W/") v.remove_prefix(2);
    if (v == etag) return true;
  }
  return false;
}

}  // namespace

Response webAppResponse(std::string_view path, std::string_view ifNoneMatch) {
  const web::WebAsset* asset = web::findWebAsset(path);
  if (asset == nullptr) return errorResponse(404, "not found");
  Response r;
  r.contentType = std::string(asset->contentType);
  r.headers.emplace_back("ETag", std::string(asset->etag));
  r.headers.emplace_back("Cache-Control", std::string(web::webCacheControl(*asset)));
  r.headers.emplace_back("Content-Security-Policy", std::string(web::kContentSecurityPolicy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The worker lives under /static/ but serves the whole app.
  if (asset->path == "/static/sw.js") r.headers.emplace_back("Service-Worker-Allowed", "/");
  if (!ifNoneMatch.empty() && etagMatches(ifNoneMatch, asset->etag)) {
    r.status = 304;
    r.contentType.clear();
    return r;
  }
  r.status = 200;
  r.body = std::string(asset->body);
  return r;
}

void addWebAppRoutes(Router& router) {
  auto serve = [](Request& req, Exchange& /*ex*/) -> asio::awaitable<Response> {
    co_return webAppResponse(req.path, req.header("If-None-Match"));
  };
  router.add("GET", "/", serve);
  router.add("GET", "/static/{file}", serve);
}

}  // namespace qp::server
