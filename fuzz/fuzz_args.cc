// Fuzzes flag reordering and parsing with the flag sets of the four
// commands. Input: a command selector byte, then arguments split at NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"

namespace {

void parseAs(uint8_t which, const std::vector<std::string>& args) {
  std::string tool, topic, options, apiURL, email, name, token;
  bool reply = false, multiple = false;
  int64_t timeout = 0;
  qp::stringList option;
  std::set<std::string> boolNames;
  qp::FlagSet fs;
  switch (which % 4) {
    case 0:
      fs = qp::FlagSet();
      fs.stringVar(&tool, "tool");
      fs.stringVar(&topic, "topic");
      fs.boolVar(&reply, "reply");
      fs.int64Var(&timeout, "timeout");
      boolNames = {"reply"};
      break;
    case 1:
      fs = qp::FlagSet();
      fs.stringVar(&tool, "tool");
      fs.stringVar(&topic, "topic");
      fs.stringVar(&options, "options");
      fs.listVar(&option, "option");
      fs.boolVar(&multiple, "multiple");
      fs.int64Var(&timeout, "timeout");
      boolNames = {"multiple"};
      break;
    case 2:
      fs = qp::FlagSet();
      fs.stringVar(&apiURL, "api-url");
      fs.stringVar(&email, "email");
      fs.stringVar(&name, "name");
      break;
    default:
      fs = qp::FlagSet();
      fs.stringVar(&apiURL, "api-url");
      fs.stringVar(&token, "token");
      break;
  }
  auto words = qp::parseArgs(fs, args, boolNames);
  if (!words.ok() && words.err().message().empty()) __builtin_trap();
  (void)qp::splitOptions(options, option.items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  parseAs(data[0], args);
  return 0;
}
