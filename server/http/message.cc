#include "server/http/message.h"

#include "base/json.h"
#include "base/text.h"
#include "server/http/router.h"

namespace qp::server {

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.first, name)) return true;
  }
  return false;
}

std::string Request::queryParam(std::string_view key, bool* present) const {
  if (present != nullptr) *present = false;
  for (const std::string& pair : splitString(query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = *percentDecode(pair.substr(0, eq), true, false);
    if (k != key) continue;
    if (present != nullptr) *present = true;
    return eq == std::string::npos ? std::string() : *percentDecode(pair.substr(eq + 1), true, false);
  }
  return "";
}

Response jsonResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response errorResponse(int status, std::string_view message) {
  JsonWriter w;
  w.beginObject().key("message").string(message).endObject();
  return jsonResponse(status, w.str());
}

Response emptyResponse(int status) {
  Response r;
  r.status = status;
  r.contentType.clear();
  return r;
}

}  // namespace qp::server
