// The option list of ask. The flag machinery itself is in base/flags.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace qp {

// The option list of ask: the trimmed non-empty pieces of `options` split
// at commas, then the trimmed non-empty `option` values.
std::vector<std::string> splitOptions(std::string_view options, const std::vector<std::string>& option);

}  // namespace qp
