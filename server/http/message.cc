/*
 * Looks up a request's headers and query parameters, builds responses and turns a finished one
 * into HTTP/1.1 bytes. Lookups scan in arrival order and the first match wins. A Response's
 * status, content type and header list decide in appendResponseBytes which lines are written.
 */
#include "server/http/message.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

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

// Tells a header sent with an empty value from one not sent, which header() answers alike with "".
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
    // Without "=", eq is npos and substr takes the whole pair, so in "a&b=1" the key a is present
    // with an empty value. Decoding comes before the comparison, so an escaped key still matches.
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

namespace {

void appendNumber(std::string& out, size_t n) {
  // The largest 64-bit size_t has 20 digits, so the buffer suffices. to_chars writes no
  // terminator, hence the append up to res.ptr.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, res.ptr);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void appendResponseBytes(std::string& out, const Response& r, bool keepAlive, bool withBody) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status));
  size_t size = 64 + r.contentType.size() + reason.size() + r.body.size();
  // The 4 counts ": " and CRLF. The total is only an estimate to save reallocations; the string
  // still grows if it falls short.
  for (const auto& [k, v] : r.headers) size += k.size() + v.size() + 4;
  out.reserve(out.size() + size);
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<size_t>(r.status));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (!r.contentType.empty()) appendHeader(out, "Content-Type", r.contentType);
  bool cacheRule = false;
  for (const auto& [k, v] : r.headers) {
    appendHeader(out, k, v);
    cacheRule = cacheRule || equalFoldASCII(k, "Cache-Control");
  }
  // Nothing is kept by a cache or a browser's history unless the response
  // says it may be (the web app's files).
  if (!cacheRule) out.append("Cache-Control: no-store\r\n");
  if (!keepAlive) out.append("Connection: close\r\n");
  // A 1xx, 204 or 304 response has no body, and says no length.
  if (r.status < 200 || r.status == 204 || r.status == 304) {
    out.append("\r\n");
    return;
  }
  out.append("Content-Length: ");
  // The body's size even when withBody is false, so a HEAD answer states the length of the body
  // left out.
  appendNumber(out, r.body.size());
  out.append("\r\n\r\n");
  if (withBody) out.append(r.body);
}

}  // namespace qp::server
