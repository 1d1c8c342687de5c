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
// expired ("q:<id>"), or a user with a new event ("u:<id>").
struct Wake {
  enum class Kind { Question, User };
  Kind kind = Kind::Question;
  std::string questionId;  // for Question
  int64_t userId = 0;      // for User
};

// The payload for a closed question and for a user's new event.
std::string questionWake(std::string_view questionId);
std::string userWake(int64_t userId);

// The wake-ups that changes call for, each once, in the order of their
// first cause: the user of a new event, then a question that closed.
std::vector<std::string> wakesOf(const std::vector<Change>& changes);

// Reads a payload; nothing for one this version does not know (a newer
// instance's), which the listener ignores.
std::optional<Wake> parseWake(std::string_view payload);

}  // namespace qp::server
