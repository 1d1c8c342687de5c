// The program's version: the short source revision, fixed at build time.
#pragma once

namespace qp {

extern const char* const version;

}  // namespace qp
