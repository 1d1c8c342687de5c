#include "server/log.h"

namespace qp::server {

Result<LogLevel> parseLogLevel(std::string_view text) {
  if (text == "error") return LogLevel::Error;
  if (text == "warn") return LogLevel::Warn;
  if (text == "info") return LogLevel::Info;
  if (text == "debug") return LogLevel::Debug;
  return newError("unknown log level \"" + std::string(text) + "\" (use error, warn, info or debug)");
}

void Logger::log(LogLevel l, std::string_view text) const {
  if (!enabled(l)) return;
  std::string line;
  appendLine(line, text);
  (void)out_->write(line);
}

void Logger::appendLine(std::string& lines, std::string_view text) {
  lines.append("quillpost-server: ");
  lines.append(text);
  lines.push_back('\n');
}

void Logger::writeLines(std::string_view lines) const {
  if (out_ != nullptr && !lines.empty()) (void)out_->write(lines);
}

}  // namespace qp::server
