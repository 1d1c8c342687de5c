#include "base/format.h"

#include "base/text.h"

namespace qp {

std::string formatf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  const FmtArg* next = args.begin();
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& text = (next++)->text();
    out += verb == 'q' ? quote(text) : text;
  }
  return out;
}

}  // namespace qp
