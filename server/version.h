// The service's version: the short source revision, fixed at build time.
#pragma once

namespace qp::server {

extern const char* const serverVersion;

}  // namespace qp::server
