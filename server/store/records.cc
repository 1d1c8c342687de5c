#include "server/store/records.h"

#include <charconv>
#include <ctime>

#include "base/json.h"
#include "server/auth/secrets.h"

namespace qp::server {

const char* stateName(QuestionState s) {
  switch (s) {
    case QuestionState::Pending:
      return "pending";
    case QuestionState::Answered:
      return "answered";
    case QuestionState::Expired:
      return "expired";
  }
  return "pending";
}

const char* scopeName(Scope s) { return s == Scope::Agent ? "agent" : "full"; }

std::optional<Scope> parseScope(std::string_view name) {
  if (name == "agent") return Scope::Agent;
  if (name == "full") return Scope::Full;
  return std::nullopt;
}

const char* Question::goneMessage() const {
  return withdrawn ? "the question was withdrawn" : "the question has expired";
}

QuestionState Question::stateAt(Millis now) const {
  if (state == QuestionState::Pending && now >= expiresAt) return QuestionState::Expired;
  return state;
}

namespace {

// Writes v as `width` decimal digits (v fits them) at p.
char* putDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

// The digits are written by hand for the years of four digits: strftime
// reads the locale and its format on every call, and each event and
// listed item has a time.
std::string rfc3339(Millis t) {
  auto secs = static_cast<time_t>(t / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    char buf[48];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
  std::string out(20, 'Z');
  char* p = putDigits(out.data(), year, 4);
  *p++ = '-';
  p = putDigits(p, tm.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, tm.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, tm.tm_min, 2);
  *p++ = ':';
  putDigits(p, tm.tm_sec, 2);
  return out;
}

namespace {

// Starts a member: its key is one of this file's names, which JSON
// needs no escape for.
void appendKey(std::string& out, const char* key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string answerJson(const Answer& a) {
  std::string out = "{";
  appendKey(out, "selected");
  appendList(out, a.selected);
  appendKey(out, "text");
  appendJsonString(out, a.text);
  out.push_back('}');
  return out;
}

std::string questionJson(const Question& q, Millis now) {
  std::string out = "{";
  appendKey(out, "id");
  appendJsonString(out, q.id);
  appendKey(out, "prompt");
  appendJsonString(out, q.q.prompt);
  appendKey(out, "options");
  appendList(out, q.q.options);
  appendKey(out, "allowMultiple");
  out += q.q.allowMultiple ? "true" : "false";
  appendKey(out, "tool");
  appendJsonString(out, q.q.tool);
  appendKey(out, "topic");
  appendJsonString(out, q.q.topic);
  appendKey(out, "createdAt");
  appendJsonString(out, rfc3339(q.createdAt));
  appendKey(out, "expiresAt");
  appendJsonString(out, rfc3339(q.expiresAt));
  appendKey(out, "state");
  appendJsonString(out, stateName(q.stateAt(now)));
  appendKey(out, "answer");
  out += q.answer ? answerJson(*q.answer) : "null";
  // Who answered, and when: the token's name or the browser's device.
  appendKey(out, "answeredAt");
  if (q.answer && q.answeredAt != 0) {
    appendJsonString(out, rfc3339(q.answeredAt));
  } else {
    out += "null";
  }
  appendKey(out, "answeredBy");
  if (q.answer) {
    appendJsonString(out, q.answeredBy);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::string notificationJson(const Notification& n) {
  std::string out;
  // The fields, their keys and quotes, and the time: one allocation
  // unless a text needs escapes.
  out.reserve(n.id.size() + n.body.size() + n.tool.size() + n.topic.size() + 80);
  out.push_back('{');
  appendKey(out, "id");
  appendJsonString(out, n.id);
  appendKey(out, "body");
  appendJsonString(out, n.body);
  appendKey(out, "tool");
  appendJsonString(out, n.tool);
  appendKey(out, "topic");
  appendJsonString(out, n.topic);
  appendKey(out, "createdAt");
  appendJsonString(out, rfc3339(n.createdAt));
  out.push_back('}');
  return out;
}

std::string packList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    out += std::to_string(s.size());
    out.push_back(':');
    out += s;
  }
  return out;
}

std::vector<std::string> unpackList(std::string_view blob) {
  std::vector<std::string> out;
  while (!blob.empty()) {
    size_t colon = blob.find(':');
    if (colon == std::string_view::npos) break;
    size_t len = 0;
    const char* end = blob.data() + colon;
    auto [at, ec] = std::from_chars(blob.data(), end, len);
    if (ec != std::errc() || at != end || colon == 0) break;
    blob.remove_prefix(colon + 1);
    if (len > blob.size()) break;
    out.emplace_back(blob.substr(0, len));
    blob.remove_prefix(len);
  }
  return out;
}

CodeVerdict judgeCode(std::string_view stored, std::string_view digest, Millis expiresAt, int64_t tries, Millis now,
                      int maxTries) {
  CodeVerdict v;
  v.valid = constantTimeEqual(stored, digest) && now < expiresAt;
  v.drop = v.valid || now >= expiresAt || tries + 1 >= maxTries;
  return v;
}

}  // namespace qp::server
