// Waking other instances of the service that share one PostgreSQL
// database: at the end of each transaction (or group) the store sends,
// from its changes, one notification per thing woken on one channel
// (so it arrives only once the changes are committed), and each instance
// listens and wakes what waits on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/change.h"

namespace qp::server {

// The channel of every wake-up.
inline constexpr const char* kWakeChannel = "quillpost";

// What a wake-up names: a question that was answered, withdrawn or
// expired ("q:<id>"), a user with a new event ("u:<id>"), or a user some
// of whose credentials ended ("a:<id>": a token revoked or replaced, a
// browser session ended, the user removed), so that the streams and polls
// held with them end.
struct Wake {
  enum class Kind { Question, User, Credentials };
  Kind kind = Kind::Question;
  std::string questionId;  // for Question
  int64_t userId = 0;      // for User and Credentials
};

// The payload for a closed question, a user's new event and a user's
// ended credentials.
std::string questionWake(std::string_view questionId);
std::string userWake(int64_t userId);
std::string credentialsWake(int64_t userId);

// The wake-ups that changes call for, each once, in the order of their
// first cause: the user of a new event, then a question that closed, or
// a user whose credential ended.
std::vector<std::string> wakesOf(const std::vector<Change>& changes);

// Reads a payload; nothing for one this version does not know (a newer
// instance's), which the listener ignores.
std::optional<Wake> parseWake(std::string_view payload);

}  // namespace qp::server
