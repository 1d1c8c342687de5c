// The configure command: shows the settings file's own values, or sets
// them from its flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace qp {

Error cmdConfigure(const std::vector<std::string>& args, const Env& env);

// The display form of a token: "(not set)", "****", or 12 bytes and "…".
std::string maskToken(std::string_view token);

}  // namespace qp
