/*
 * Builds wake-up payloads, each a one-letter tag, a colon and an id, and reads them back into Wake
 * values. wakesOf gets its strings from the three builders, and parseWake must accept the same
 * tags, so a format has to change on both sides together. Nothing here keeps state between calls.
 */
#include "server/store/wake.h"

#include <algorithm>
#include <charconv>

namespace qp::server {

std::string questionWake(std::string_view questionId) { return "q:" + std::string(questionId); }

std::string userWake(int64_t userId) { return "u:" + std::to_string(userId); }

std::string credentialsWake(int64_t userId) { return "a:" + std::to_string(userId); }

std::vector<std::string> wakesOf(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  auto add = [&](std::string w) {
    // The linear search keeps first-cause order: two events for user 5 give one "u:5", at its
    // first place.
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  };
  for (const Change& c : changes) {
    switch (c.kind) {
      case Change::Kind::QuestionPut:
      case Change::Kind::NotificationPut:
      case Change::Kind::ItemsMarked:
        add(userWake(c.userId));
        break;
      case Change::Kind::QuestionAnswered:
      case Change::Kind::QuestionExpired:
      case Change::Kind::QuestionWithdrawn:
        add(userWake(c.userId));
        // Changes of these three kinds must carry a question, since its id is read unchecked.
        add(questionWake(c.question->id));
        break;
      case Change::Kind::TokenRevoked:
      case Change::Kind::BrowserSessionEnded:
      case Change::Kind::UserRemoved:
        add(credentialsWake(c.userId));
        break;
    }
  }
  return out;
}

std::optional<Wake> parseWake(std::string_view payload) {
  // The size test comes first so that payload[1] exists; it also refuses an empty id such as "q:".
  if (payload.size() < 3 || payload[1] != ':') return std::nullopt;
  std::string_view rest = payload.substr(2);
  Wake w;
  if (payload[0] == 'q') {
    w.kind = Wake::Kind::Question;
    w.questionId = std::string(rest);
    return w;
  }
  if (payload[0] == 'u' || payload[0] == 'a') {
    w.kind = payload[0] == 'u' ? Wake::Kind::User : Wake::Kind::Credentials;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), w.userId);
    // from_chars stops quietly at the x of "12x", so the end is compared too; overflow shows in
    // ec.
    if (ec != std::errc() || end != rest.data() + rest.size() || w.userId <= 0) return std::nullopt;
    return w;
  }
  return std::nullopt;
}

}  // namespace qp::server
