// The text of a mail message as it is stored and sent: RFC 5322 headers
// and a plain-text UTF-8 body, every line ended by CRLF.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "server/mail/mailer.h"

namespace qp {

// Formats msg from `from` with the given Date and Message-ID (without its
// angle brackets). A non-ASCII subject becomes RFC 2047 encoded words; a
// body that is not short-lined ASCII is sent quoted-printable. An error
// when `to` or `from` is not a well-formed address or the subject has a
// control character (a line break would inject headers).
Result<std::string> formatMailMessage(const MailMessage& msg, const std::string& from,
                                      std::chrono::system_clock::time_point date, const std::string& messageId);

// A new Message-ID for a message from `from`: random text @ from's domain.
Result<std::string> newMessageId(const std::string& from);

// The RFC 5322 date of t in UTC: "Wed, 16 Dec 2026 19:19:27 +0000".
std::string mailDate(std::chrono::system_clock::time_point t);

}  // namespace qp
