// The settings-file format shared by the program and the service: one
// key=value per line, "#" first on a line making it a comment, blanks
// around key and value and quotes around the value dropped. The reader
// holds one line at a time; what the keys mean is the caller's business.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qp {

// The longest line taken, in bytes (without its line feed).
constexpr size_t kMaxKeyValueLine = 65535;

// One line of a settings text that is neither blank nor a comment.
struct KeyValueLine {
  size_t number = 0;       // from 1
  bool hasEquals = false;  // false: a line of text without "=" (key holds it, value is empty)
  std::string_view key;    // trimmed; may be empty ("=x")
  std::string_view value;  // trimmed, without leading and trailing quotes
};

// Called for each such line in order; gives false to stop the reading.
using KeyValueVisitor = std::function<bool(const KeyValueLine&)>;

// What a reading met besides its lines.
struct KeyValueScan {
  bool missing = false;     // the file does not exist (nothing was read)
  size_t overlongLine = 0;  // the number of a line over kMaxKeyValueLine where reading stopped; 0 if none
};

// Feeds the lines of text to visit. Never fails.
KeyValueScan scanKeyValues(std::string_view text, const KeyValueVisitor& visit);

// Feeds the lines of the file at path to visit, holding at most one line
// and one buffer in memory (so an endless file stops at its first overlong
// line). A missing file is no error (missing is set); any other failure
// gives "open|read <path>: <reason>".
Result<KeyValueScan> readKeyValueFile(const std::string& path, const KeyValueVisitor& visit);

}  // namespace qp
