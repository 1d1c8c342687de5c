#include "cli/args.h"

#include "base/text.h"

namespace qp {

std::vector<std::string> splitOptions(std::string_view options, const std::vector<std::string>& option) {
  std::vector<std::string> out;
  for (const std::string& piece : splitString(options, ',')) {
    std::string_view t = trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  for (const std::string& o : option) {
    std::string_view t = trimSpace(o);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace qp
