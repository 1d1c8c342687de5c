#include "base/keyvalue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace qp {
namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

// Splits one line (without its line feed) and hands it to visit unless it
// is blank or a comment. Gives false when the reading should stop.
bool takeLine(std::string_view line, size_t number, const KeyValueVisitor& visit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trimSpace(line);
  if (line.empty() || line[0] == '#') return true;
  KeyValueLine kv;
  kv.number = number;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    kv.key = line;
    return visit(kv);
  }
  kv.hasEquals = true;
  kv.key = trimSpace(line.substr(0, eq));
  std::string_view value = trimSpace(line.substr(eq + 1));
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  kv.value = value;
  return visit(kv);
}

}  // namespace

KeyValueScan scanKeyValues(std::string_view text, const KeyValueVisitor& visit) {
  KeyValueScan scan;
  for (size_t number = 1;; number++) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxKeyValueLine) {
      scan.overlongLine = number;
      break;
    }
    if (!takeLine(line, number, visit)) break;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return scan;
}

Result<KeyValueScan> readKeyValueFile(const std::string& path, const KeyValueVisitor& visit) {
  KeyValueScan scan;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err != ENOENT) return pathError("open", path, err);
    scan.missing = true;
    return scan;
  }
  std::vector<char> buf(size_t{32} * 1024);
  std::string line;
  size_t number = 1;
  bool stopped = false;
  while (!stopped) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (got == 0) {
      // A last line without a line feed is a line too.
      if (!line.empty()) (void)takeLine(line, number, visit);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty() && !stopped) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxKeyValueLine) {
        // Too long already, whether or not its line feed comes later.
        scan.overlongLine = number;
        stopped = true;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      stopped = !takeLine(line, number, visit);
      line.clear();
      number++;
      chunk.remove_prefix(nl + 1);
    }
  }
  return scan;
}

}  // namespace qp
