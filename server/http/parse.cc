#include "server/http/parse.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace qp::server {

namespace http = boost::beast::http;

Request toRequest(http::request<http::string_body>&& msg, std::string remote) {
  Request r;
  r.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.remoteAddress = std::move(remote);
  return r;
}

ParsedRequest parseRequestBytes(std::string_view bytes, size_t headerLimit, size_t bodyLimit) {
  ParsedRequest out;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(headerLimit));
  parser.body_limit(bodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      out.status = -1;
      return out;
    }
    if (ec) break;
    if (n == 0) break;
    bytes.remove_prefix(n);
    if (parser.is_header_done()) {
      if (auto len = parser.content_length(); len && *len > bodyLimit) {
        out.status = 413;
        return out;
      }
    }
  }
  if (ec == http::error::header_limit) {
    out.status = 431;
  } else if (ec == http::error::body_limit) {
    out.status = 413;
  } else if (ec) {
    out.status = 400;
  } else if (!parser.is_done()) {
    out.status = -1;
  } else {
    out.request = toRequest(parser.release(), "");
  }
  return out;
}

}  // namespace qp::server
