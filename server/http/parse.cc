#include "server/http/parse.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace qp::server {

namespace http = boost::beast::http;

namespace {

// Whether the head at the start of bytes (up to its empty line, or all of
// bytes when that has not come yet) has a CR not followed by LF or an LF
// not preceded by CR. A CR that ends bytes waits for the next byte.
bool headHasBareLineEnd(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\n') {
      if (i == 0 || bytes[i - 1] != '\r') return true;
      if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') return false;  // the empty line
    } else if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') {
      return true;
    }
  }
  return false;
}

}  // namespace

size_t RequestParser::feed(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  if (!is_header_done() &&
      headHasBareLineEnd(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()))) {
    ec = http::error::bad_line_ending;
    return 0;
  }
  return put(bytes, ec);
}

int RequestParser::errorStatus(const boost::system::error_code& ec) const {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::bad_transfer_encoding && unknownCoding_) return 501;
  return 400;
}

void RequestParser::on_request_impl(http::verb /*method*/, string_view methodText, string_view target, int version,
                                    error_code& /*ec*/) {
  version_ = version;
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

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  // The name is always in the bytes as sent, with the whole field after
  // it: a line break followed by a blank is a folded line.
  const char* p = nameText.data() + nameText.size();
  while (*p != '\n') ++p;
  if (p[1] == ' ' || p[1] == '\t') {
    ec = http::error::bad_value;
    return;
  }
  if (name == http::field::transfer_encoding) {
    // Beast has already refused it beside a Content-Length. One field,
    // in HTTP/1.1, naming chunked last; any coding before it is unknown.
    http::token_list codings{value};
    size_t count = 0;
    bool lastChunked = false;
    for (auto coding : codings) {
      ++count;
      lastChunked = boost::beast::iequals(coding, "chunked");
    }
    if (version_ < 11 || sawTransferEncoding_ || !lastChunked) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    sawTransferEncoding_ = true;
    if (count > 1) {
      unknownCoding_ = true;
      ec = http::error::bad_transfer_encoding;
      return;
    }
  }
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
  std::string_view all = bytes;
  while (!bytes.empty() && !parser.is_done()) {
    size_t n = parser.feed(boost::asio::buffer(bytes.data(), bytes.size()), ec);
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
  if (ec) {
    out.status = parser.errorStatus(ec);
  } else if (!parser.is_done()) {
    out.status = -1;
  }
  if (out.status != 0) out.request = Request();
  out.used = all.size() - bytes.size();
  return out;
}

std::vector<ParsedRequest> parseRequestSequence(std::string_view bytes, size_t headerLimit, size_t bodyLimit,
                                                size_t maxRequests) {
  std::vector<ParsedRequest> out;
  while (!bytes.empty() && out.size() < maxRequests) {
    out.push_back(parseRequestBytes(bytes, headerLimit, bodyLimit));
    if (out.back().status != 0) break;
    bytes.remove_prefix(out.back().used);
  }
  return out;
}

}  // namespace qp::server
