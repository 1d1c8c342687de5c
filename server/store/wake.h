// Waking other instances of the service that share one PostgreSQL
// database: the store sends a notification on one channel inside the
// transaction of each change (so it arrives only once the change is
// committed), and each instance listens and wakes what waits on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Reads a payload; nothing for one this version does not know (a newer
// instance's), which the listener ignores.
std::optional<Wake> parseWake(std::string_view payload);

}  // namespace qp::server
