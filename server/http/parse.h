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
#include <vector>

#include "server/http/message.h"

namespace qp::server {

// Parses one request into *out (method, path, query, headers, body),
// which must outlive it. Feed it with feed(), which adds the framing rules
// Beast leaves open to put(): a line ending other than CRLF in the head,
// a folded header line, Transfer-Encoding in HTTP/1.0, more than one
// Transfer-Encoding field or one that is not "chunked". Errors are
// Beast's (need_more, header_limit, body_limit, bad_*); framingStatus()
// tells the status to answer an error with.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request* out) : out_(out) {}

  // put() after checking the head's line endings while the head is not
  // parsed yet.
  size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  // Whether the request asked for "Expect: 100-continue".
  bool expectsContinue() const { return expectContinue_; }
  // The status an error of this parser is answered with: 501 for a
  // transfer coding other than chunked before the final chunked, 431 and
  // 413 for the limits, else 400. The connection closes after each.
  int errorStatus(const boost::system::error_code& ec) const;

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
  int version_ = 11;
  bool expectContinue_ = false;
  bool sawTransferEncoding_ = false;
  bool unknownCoding_ = false;
};

// What parsing raw bytes gave: status 0 and the request, or the status
// the listener answers with (400 malformed, 413 body too large, 431
// headers too large, 501 a transfer coding it does not know), or -1 when
// the bytes end before the request does. used is how many bytes the
// request took (the next one starts there).
struct ParsedRequest {
  int status = 0;
  Request request;
  size_t used = 0;
};

// Parses one request from bytes with the given limits.
ParsedRequest parseRequestBytes(std::string_view bytes, size_t headerLimit, size_t bodyLimit);

// Parses requests one after another from the bytes of one connection, as
// the listener does: up to and including the first that is not status 0
// (after which the listener closes the connection), at most maxRequests.
std::vector<ParsedRequest> parseRequestSequence(std::string_view bytes, size_t headerLimit, size_t bodyLimit,
                                                size_t maxRequests);

}  // namespace qp::server
