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
  std::string line = "quillpost-server: ";
  line.append(text);
  line.push_back('\n');
  (void)out_->write(line);
}

}  // namespace qp::server
