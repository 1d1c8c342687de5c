// The program's front: dispatch on the first argument, the usage text, and
// the error report that turns an error into the line on stderr and the
// exit status.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace qp {

// The usage text, printed whole by help and after an unknown option.
extern const char* const usageText;

// Dispatches on the first argument and gives the exit status.
int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env);

// Writes the error line for err (if any) and gives the exit status:
// 0 none, 2 usage, 3 answer timeout, 1 otherwise.
int report(const Error& err, const Env& env);

}  // namespace qp
