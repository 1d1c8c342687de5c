// Facts about the machine the process runs on.
#pragma once

#include <string>

namespace qp {

// The machine's host name, or "unknown-host" when it has none or it cannot
// be read.
std::string machineHostname();

}  // namespace qp
