#include "server/http/parse.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace qp::server {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb /*method*/, string_view methodText, string_view target, int /*version*/,
                                    error_code& /*ec*/) {
  out_->method.assign(methodText.data(), methodText.size());
  std::string_view t(target.data(), target.size());
  size_t q = t.find('?');
  out_->path.assign(t.substr(0, q));
  if (q != std::string_view::npos) out_->query.assign(t.substr(q + 1));
  // Most requests carry a handful of headers: one allocation for them.
  out_->headers.reserve(8);
}

void RequestParser::on_response_impl(int /*code*/, string_view /*reason*/, int /*version*/, error_code& ec) {
  ec = http::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& /*ec*/) {
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
  out_->headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(nameText.data(), nameText.size()),
                             std::forward_as_tuple(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& /*ec*/) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& /*ec*/) {
  // The header's length is checked against the body limit before this.
  if (contentLength) out_->body.reserve(static_cast<size_t>(*contentLength));
}

size_t RequestParser::on_body_impl(string_view body, error_code& /*ec*/) {
  out_->body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t /*size*/, string_view /*extensions*/, error_code& /*ec*/) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t /*remain*/, string_view body, error_code& /*ec*/) {
  out_->body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code& /*ec*/) {}

ParsedRequest parseRequestBytes(std::string_view bytes, size_t headerLimit, size_t bodyLimit) {
  ParsedRequest out;
  RequestParser parser(&out.request);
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
  }
  if (out.status != 0) out.request = Request();
  return out;
}

}  // namespace qp::server
