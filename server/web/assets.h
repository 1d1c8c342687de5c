// The phone web app's files, built into the binary from server/web/ (see
// cmake/embed_web.cmake): "/" is the page, the rest are under /static/.
#pragma once

#include <span>
#include <string_view>

namespace qp::web {

// One embedded file.
struct WebAsset {
  std::string_view path;         // "/" or "/static/app.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  std::string_view etag;         // a strong ETag of the content, quotes included
  std::string_view body;
};

// Every embedded file.
std::span<const WebAsset> webAssets();

// The file served at path (no query), or null.
const WebAsset* findWebAsset(std::string_view path);

// The Content-Security-Policy every page and file carries: scripts, styles,
// images, the manifest and connections from this origin only; no inline
// script or style, no framing, no plugins.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The Cache-Control for an asset: the page and the service worker are
// checked every time (ETag makes that cheap), other files may be reused
// for an hour and are then revalidated.
std::string_view webCacheControl(const WebAsset& asset);

}  // namespace qp::web
