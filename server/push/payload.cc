#include "server/push/payload.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace qp::push {
namespace {

std::string encode(const PushContent& c, bool withOptions) {
  JsonWriter w;
  w.beginObject().key("kind").string(c.kind).key("id").string(c.id).key("text").string(c.text);
  w.key("tool").string(c.tool).key("topic").string(c.topic);
  if (c.kind == "question") {
    w.key("options").stringList(withOptions ? c.options : std::vector<std::string>{});
    w.key("allowMultiple").boolean(c.allowMultiple);
  }
  w.endObject();
  return w.str();
}

// s cut to at most n bytes at a character boundary.
std::string cutAtRune(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t step = std::max<size_t>(decodeRune(s.substr(end)).size, 1);
    if (end + step > n) break;
    end += step;
  }
  return std::string(s.substr(0, end));
}

// Shortens *field, keeping as much of it as fits, until encoding c fits
// limit; false when it does not fit even without the field. Escaping makes
// bytes grow unevenly (up to six each), so the cut is found by bisection.
bool shorten(PushContent& c, std::string* field, size_t limit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string whole = *field;
  field->clear();
  if (encode(c, false).size() > limit) return false;
  size_t lo = 0;              // keeping this many bytes fits
  size_t hi = whole.size();   // keeping this many does not
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    *field = cutAtRune(whole, mid) + ellipsis;
    (encode(c, false).size() <= limit ? lo : hi) = mid;
  }
  *field = lo == 0 ? std::string() : cutAtRune(whole, lo) + ellipsis;
  if (encode(c, false).size() > limit) field->clear();
  return true;
}

}  // namespace

std::string pushPayload(const PushContent& content, size_t limit) {
  std::string full = encode(content, true);
  if (full.size() <= limit) return full;
  PushContent c = content;
  if (encode(c, false).size() <= limit) return encode(c, false);
  for (std::string* field : {&c.text, &c.topic, &c.tool}) {
    if (shorten(c, field, limit)) return encode(c, false);
  }
  return encode(c, false);  // only a tiny limit gets here; the id and kind stay whole
}

std::string pushTopic(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 32 &&
               std::all_of(id.begin(), id.end(), [](char ch) {
                 return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '_';
               });
  if (plain) return std::string(id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).substr(0, 32);
}

int64_t pushTtl(const PushContent& content, int64_t questionSecondsLeft) {
  if (content.kind != "question") return int64_t{24} * 3600;
  return std::clamp<int64_t>(questionSecondsLeft, 60, int64_t{28} * 24 * 3600);
}

std::string pushUrgency(const PushContent& content) { return content.kind == "question" ? "high" : "normal"; }

}  // namespace qp::push
