#include "server/mail/message.h"

#include <ctime>

#include "base/base64.h"
#include "base/text.h"
#include "server/auth/secrets.h"
#include "server/mail/address.h"

namespace qp {
namespace {

// Longest line of a 7bit body (RFC 5321's 1000 with CRLF).
constexpr size_t kMaxLine = 998;

// Whether every byte is printable ASCII (or a tab).
bool isPlainLine(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u >= 0x7f) return false;
  }
  return true;
}

// The subject header's value: as is when plain ASCII, else UTF-8 base64
// encoded words of at most 45 bytes each (whole characters), folded.
std::string encodeSubject(std::string_view subject) {
  if (isPlainLine(subject) && subject.size() <= 900) return std::string(subject);
  std::string out;
  while (!subject.empty()) {
    size_t n = 0;
    while (n < subject.size()) {
      size_t len = decodeRune(subject.substr(n)).size;
      if (n + len > 45) break;
      n += len;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64Encode(subject.substr(0, n)) + "?=";
    subject.remove_prefix(n);
  }
  return out;
}

// The body's lines, split at CRLF, LF or a lone CR.
std::vector<std::string_view> bodyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// One line in quoted-printable (RFC 2045 section 6.7), with soft breaks
// so no output line exceeds 76 characters.
void appendQuotedPrintable(std::string& out, std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t col = 0;
  for (size_t i = 0; i < line.size(); i++) {
    auto u = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    std::string piece;
    if ((u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !last)) {
      piece.assign(1, static_cast<char>(u));
    } else {
      piece = {'=', kHex[u >> 4], kHex[u & 15]};
    }
    // Keep room for the soft break's '=' unless this is the line's end.
    if (col + piece.size() > (last ? 76U : 75U)) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  out += "\r\n";
}

}  // namespace

std::string mailDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<std::string> newMessageId(const std::string& from) {
  auto token = randomToken(18);
  if (!token.ok()) return token.err();
  return token.value() + from.substr(from.find('@'));
}

Result<std::string> formatMailMessage(const MailMessage& msg, const std::string& from,
                                      std::chrono::system_clock::time_point date, const std::string& messageId) {
  if (!isValidEmailAddress(msg.to)) return newError("invalid recipient address " + quote(msg.to));
  if (!isValidEmailAddress(from)) return newError("invalid sender address " + quote(from));
  for (char c : msg.subject) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return newError("the mail subject has a control character");
  }
  std::vector<std::string_view> lines = bodyLines(msg.text);
  bool plain = true;
  for (std::string_view l : lines) plain = plain && isPlainLine(l) && l.size() <= kMaxLine;

  std::string out;
  out += "Date: " + mailDate(date) + "\r\n";
  out += "From: " + from + "\r\n";
  out += "To: " + msg.to + "\r\n";
  out += "Subject: " + encodeSubject(msg.subject) + "\r\n";
  out += "Message-ID: <" + messageId + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";
  out += "\r\n";
  for (std::string_view l : lines) {
    if (plain) {
      out.append(l);
      out += "\r\n";
    } else {
      appendQuotedPrintable(out, l);
    }
  }
  return out;
}

}  // namespace qp
