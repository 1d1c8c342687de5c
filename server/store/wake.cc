#include "server/store/wake.h"

#include <charconv>

namespace qp::server {

std::string questionWake(std::string_view questionId) { return "q:" + std::string(questionId); }

std::string userWake(int64_t userId) { return "u:" + std::to_string(userId); }

std::optional<Wake> parseWake(std::string_view payload) {
  if (payload.size() < 3 || payload[1] != ':') return std::nullopt;
  std::string_view rest = payload.substr(2);
  Wake w;
  if (payload[0] == 'q') {
    w.kind = Wake::Kind::Question;
    w.questionId = std::string(rest);
    return w;
  }
  if (payload[0] == 'u') {
    w.kind = Wake::Kind::User;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), w.userId);
    if (ec != std::errc() || end != rest.data() + rest.size() || w.userId <= 0) return std::nullopt;
    return w;
  }
  return std::nullopt;
}

}  // namespace qp::server
