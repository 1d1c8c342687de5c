// Telling a connection that the server closed from one that only stayed
// quiet, for tests of streams and held requests that must end.
#pragma once

#include <string>

namespace qp::testing {

// Reads fd until the peer closes it (true) or text arrives or timeoutMs
// passes (false); what was read is added to seen.
bool closedWithout(int fd, std::string& seen, const std::string& text, int timeoutMs);

}  // namespace qp::testing
