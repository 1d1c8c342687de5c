#include "server/api/validate.h"

#include <set>

#include "base/json.h"
#include "base/text.h"

namespace qp::server {
namespace {

Rejection invalid(std::string message) { return Rejection{422, std::move(message)}; }

std::optional<Rejection> decode(std::string_view json, const std::vector<JsonField>& fields) {
  if (Error e = decodeJsonObject(json, fields)) return Rejection{400, "invalid JSON body: " + e.message()};
  return std::nullopt;
}

std::optional<Rejection> checkLabel(const char* name, const std::string& value) {
  if (value.size() > kMaxLabel) return invalid(std::string(name) + " is longer than 200 bytes");
  return std::nullopt;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (r.rune == kReplacementChar && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace

std::optional<Rejection> parseNotification(std::string_view json, NotificationInput& out) {
  if (auto r = decode(json, {{"body", &out.body}, {"tool", &out.tool}, {"topic", &out.topic}})) return r;
  if (trimSpace(out.body).empty()) return invalid("body must not be empty");
  if (out.body.size() > kMaxText) return invalid("body is longer than 4096 bytes");
  if (auto r = checkLabel("tool", out.tool)) return r;
  return checkLabel("topic", out.topic);
}

std::optional<Rejection> parseQuestion(std::string_view json, NewQuestion& out) {
  if (auto r = decode(json, {{"prompt", &out.prompt},
                             {"options", &out.options},
                             {"allowMultiple", &out.allowMultiple},
                             {"timeoutSeconds", &out.timeoutSeconds},
                             {"tool", &out.tool},
                             {"topic", &out.topic},
                             {"key", &out.key},
                             {"resume", &out.resume}})) {
    return r;
  }
  if (out.key.size() > kMaxLabel) return invalid("key is longer than 200 bytes");
  if (trimSpace(out.prompt).empty()) return invalid("prompt must not be empty");
  if (out.prompt.size() > kMaxText) return invalid("prompt is longer than 4096 bytes");
  if (out.options.size() > kMaxOptions) return invalid("more than 20 options");
  std::set<std::string_view> seen;
  for (const std::string& o : out.options) {
    if (o.empty()) return invalid("an option is empty");
    if (o.size() > kMaxLabel) return invalid("an option is longer than 200 bytes");
    if (!seen.insert(o).second) return invalid("two options are equal");
  }
  if (out.timeoutSeconds < 0 || out.timeoutSeconds > kMaxTimeout) {
    return invalid("timeoutSeconds must be between 0 and 86400");
  }
  if (auto r = checkLabel("tool", out.tool)) return r;
  return checkLabel("topic", out.topic);
}

std::optional<Rejection> parseAnswer(std::string_view json, Answer& out) {
  return decode(json, {{"selected", &out.selected}, {"text", &out.text}});
}

std::optional<Rejection> checkAnswer(const NewQuestion& q, const Answer& a) {
  if (q.options.empty() && !a.selected.empty()) return invalid("this question takes text only");
  std::set<std::string_view> seen;
  for (const std::string& s : a.selected) {
    bool known = false;
    for (const std::string& o : q.options) known = known || o == s;
    if (!known) return invalid("selected holds a value that is not an option");
    if (!seen.insert(s).second) return invalid("selected holds an option twice");
  }
  if (a.selected.size() > 1 && !q.allowMultiple) return invalid("this question takes one option at most");
  if (a.text.size() > kMaxAnswerText) return invalid("text is longer than 10000 bytes");
  if (!validUtf8(a.text)) return invalid("text is not valid UTF-8");
  if (a.selected.empty() && trimSpace(a.text).empty()) return invalid("an answer needs a choice or text");
  return std::nullopt;
}

std::optional<Rejection> parseItemSelection(std::string_view json, ItemSelection& out) {
  std::string upTo;
  if (auto r = decode(json, {{"ids", &out.ids}, {"upTo", &upTo}})) return r;
  if (!upTo.empty()) {
    if (!out.ids.empty()) return invalid("give ids or upTo, not both");
    out.upTo = parseCount(upTo);
    if (!out.upTo) return invalid("upTo must be an event id");
    return std::nullopt;
  }
  if (out.ids.empty()) return invalid("give ids (item ids) or upTo (an event id)");
  if (out.ids.size() > kMaxMarkIds) return invalid("more than 100 ids");
  for (const std::string& id : out.ids) {
    if (!isValidId(id)) return invalid("ids holds a value that is not an item id");
  }
  return std::nullopt;
}

bool isValidId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<int64_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<Rejection> parseWait(std::string_view text, bool present, int& out) {
  out = 0;
  if (!present) return std::nullopt;
  auto v = parseCount(text);
  if (!v || *v > 60) return Rejection{400, "wait must be an integer from 0 to 60"};
  out = static_cast<int>(*v);
  return std::nullopt;
}

std::optional<Rejection> parseLimit(std::string_view text, bool present, int& out) {
  out = 50;
  if (!present) return std::nullopt;
  const Rejection bad{400, "limit must be a positive integer"};
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return bad;
  // Any number of digits: past the cap is the cap, however long.
  size_t lead = text.find_first_not_of('0');
  if (lead == std::string_view::npos) return bad;
  text.remove_prefix(lead);
  constexpr int kMaxLimit = 200;
  out = text.size() > 3 ? kMaxLimit : static_cast<int>(std::min<int64_t>(*parseCount(text), kMaxLimit));
  return std::nullopt;
}

}  // namespace qp::server
