// Raw request bytes to the handler's Request: a parser that fills the
// Request as it goes (no intermediate message), and a whole request
// parsed from bytes with the listener's limits (for the fuzz target and
// tests without a socket).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace qp::server {

// Parses one request into *out (method, path, query, headers, body),
// which must outlive it. Feed it with put(); errors are Beast's
// (need_more, header_limit, body_limit, bad_*).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request* out) : out_(out) {}

  // Whether the request asked for "Expect: 100-continue".
  bool expectsContinue() const { return expectContinue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request* out_;
  bool expectContinue_ = false;
};

// What parsing raw bytes gave: status 0 and the request, or the status
// the listener answers with (400 malformed, 413 body too large, 431
// headers too large), or -1 when the bytes end before the request does.
struct ParsedRequest {
  int status = 0;
  Request request;
};

// Parses one request from bytes with the given limits.
ParsedRequest parseRequestBytes(std::string_view bytes, size_t headerLimit, size_t bodyLimit);

}  // namespace qp::server
