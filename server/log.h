// The service's log: one line per event on a writer (standard error),
// filtered by level. Lines never carry a token, a code or a body; callers
// pass only what may be shown.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace qp::server {

// How much is logged: each level includes the ones before it.
enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// The level named by text ("error", "warn", "info", "debug"); an error
// naming the accepted values for anything else.
Result<LogLevel> parseLogLevel(std::string_view text);

// Writes "quillpost-server: <text>" lines at or above its level. A failed
// write is ignored: the log never stops the service.
class Logger {
 public:
  Logger(Writer* out, LogLevel level) : out_(out), level_(level) {}
  bool enabled(LogLevel l) const { return out_ != nullptr && l <= level_; }
  void log(LogLevel l, std::string_view text) const;
  void error(std::string_view text) const { log(LogLevel::Error, text); }
  void warn(std::string_view text) const { log(LogLevel::Warn, text); }
  void info(std::string_view text) const { log(LogLevel::Info, text); }
  void debug(std::string_view text) const { log(LogLevel::Debug, text); }
  // Appends the line that log() would write for text to lines, so that a
  // caller logging many lines can write them at once with writeLines.
  static void appendLine(std::string& lines, std::string_view text);
  // Writes lines made by appendLine, in one write.
  void writeLines(std::string_view lines) const;

 private:
  Writer* out_;
  LogLevel level_;
};

}  // namespace qp::server
