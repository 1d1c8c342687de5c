// The login command: asks for a sign-in code by e-mail, exchanges it for an
// API token and saves the token in the settings file.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace qp {

Error cmdLogin(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace qp
