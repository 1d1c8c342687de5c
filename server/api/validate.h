// Decoding and checking what clients send, without sockets or storage:
// a body that is not the JSON a call wants is 400, a well-formed but
// invalid value 422 (with a message saying which and why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/store/records.h"

namespace qp::server {

// A refusal: the status and the message of the error body.
struct Rejection {
  int status = 400;
  std::string message;
};

// Limits of what clients send, in bytes.
inline constexpr size_t kMaxText = 4096;         // a notification's body, a prompt
inline constexpr size_t kMaxLabel = 200;         // tool, topic, one option, a token name
inline constexpr size_t kMaxOptions = 20;
inline constexpr int64_t kMaxTimeout = 86400;   // timeoutSeconds
inline constexpr size_t kMaxAnswerText = 10000;

struct NotificationInput {
  std::string body, tool, topic;
};

// POST /notifications: {"body","tool","topic"}.
std::optional<Rejection> parseNotification(std::string_view json, NotificationInput& out);
// POST /questions: the question record, with a hook's optional key (at
// most 200 bytes; empty is none) and resume flag.
std::optional<Rejection> parseQuestion(std::string_view json, NewQuestion& out);
// POST /questions/{id}/answer: the JSON of an answer (400 when it does
// not decode); checkAnswer then judges it against the question.
std::optional<Rejection> parseAnswer(std::string_view json, Answer& out);
std::optional<Rejection> checkAnswer(const NewQuestion& q, const Answer& a);

// POST /inbox/seen and /inbox/dismiss: {"ids":[…]} (1 to 100 item ids)
// or {"upTo":"<event id>"}, one of the two.
inline constexpr size_t kMaxMarkIds = 100;
std::optional<Rejection> parseItemSelection(std::string_view json, ItemSelection& out);

// Whether id can be one of ours: 1-32 of A-Z a-z 0-9 - _.
bool isValidId(std::string_view id);

// The wait of an answer poll: absent is 0; else an integer 0-60.
std::optional<Rejection> parseWait(std::string_view text, bool present, int& out);
// The inbox's limit: absent is 50, above 200 is 200; else a positive integer.
std::optional<Rejection> parseLimit(std::string_view text, bool present, int& out);
// A non-negative decimal integer of at most 18 digits (event ids).
std::optional<int64_t> parseCount(std::string_view text);

}  // namespace qp::server
