#include "server/web/assets.h"

namespace qp::web {

const WebAsset* findWebAsset(std::string_view path) {
  for (const WebAsset& a : webAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view webCacheControl(const WebAsset& asset) {
  if (asset.path == "/" || asset.path == "/static/sw.js") return "no-cache";
  return "public, max-age=3600";
}

}  // namespace qp::web
