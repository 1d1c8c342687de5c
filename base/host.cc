#include "base/host.h"

#include <unistd.h>

#include <climits>

namespace qp {

std::string machineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
  return buf;
}

}  // namespace qp
