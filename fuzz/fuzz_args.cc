// Fuzzes flag reordering and parsing with the flag sets of the four
// commands (notify's and ask's are the program's own). Input: a command
// selector byte, then arguments split at NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/notify_ask.h"

namespace {

void parseAs(uint8_t which, const std::vector<std::string>& args) {
  qp::Result<std::vector<std::string>> words = std::vector<std::string>();
  switch (which % 4) {
    case 0: {
      qp::NotifyFlags flags;
      words = flags.parse(args);
      break;
    }
    case 1: {
      qp::AskFlags flags;
      words = flags.parse(args);
      (void)qp::splitOptions(flags.options, flags.option.items);
      break;
    }
    case 2: {
      std::string apiURL, email, name;
      qp::FlagSet fs;
      fs.stringVar(&apiURL, "api-url");
      fs.stringVar(&email, "email");
      fs.stringVar(&name, "name");
      words = qp::parseArgs(fs, args, {});
      break;
    }
    default: {
      std::string apiURL, token;
      qp::FlagSet fs;
      fs.stringVar(&apiURL, "api-url");
      fs.stringVar(&token, "token");
      words = qp::parseArgs(fs, args, {});
      break;
    }
  }
  if (!words.ok() && words.err().message().empty()) __builtin_trap();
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
