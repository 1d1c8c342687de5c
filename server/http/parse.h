// From Beast's parsed message to the handler's Request, and a whole
// request parsed from raw bytes with the listener's limits (for the fuzz
// target and tests without a socket).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace qp::server {

// The Request for a parsed message from the peer at remote.
Request toRequest(boost::beast::http::request<boost::beast::http::string_body>&& msg, std::string remote);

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
