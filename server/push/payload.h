// What a push carries: the JSON the service worker turns into a
// notification, cut to fit a push message, and the headers that go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/push/ece.h"

namespace qp::push {

// One event for the phone. kind is "question", "notification", "answered"
// or "expired"; text is the prompt or body (for "answered", the answer).
struct PushContent {
  std::string kind;
  std::string id;  // the question's or notification's id
  std::string text;
  std::string tool, topic;
  std::vector<std::string> options;  // a question's, for action buttons
  bool allowMultiple = false;
};

// The payload: {"kind","id","text","tool","topic","options","allowMultiple"}
// (options and allowMultiple for questions only), at most limit bytes. Too
// long, it drops the options first (the app then opens instead of offering
// buttons), then shortens text at a character boundary, ending it with "…",
// and then tool and topic the same way.
std::string pushPayload(const PushContent& content, size_t limit = kMaxPushPayload);

// The Topic header for an item: its id when that is at most 32 base64url
// characters (question ids are), else the first 32 characters of the
// base64url SHA-256 of the id. Pushes with one Topic replace each other
// while waiting at the push service, so "answered" replaces the question.
std::string pushTopic(std::string_view id);

// The TTL header (seconds the push service keeps an undelivered push): a
// question's time left, at least 60 s and at most four weeks; other kinds
// a day.
int64_t pushTtl(const PushContent& content, int64_t questionSecondsLeft);

// The Urgency header: "high" for questions (the phone must ring), else
// "normal".
std::string pushUrgency(const PushContent& content);

}  // namespace qp::push
