// The --smtp-url setting taken apart.
#pragma once

#include <string>

#include "base/result.h"

namespace qp {

// An SMTP server's address and credentials.
struct SmtpUrl {
  bool implicitTls = false;  // smtps://: TLS from the first byte
  std::string host;          // a name, or an IP address (IPv6 without brackets)
  int port = 0;              // 587 for smtp://, 465 for smtps:// when not given
  std::string user;          // percent-decoded; empty when none
  std::string password;      // percent-decoded; empty when none
};

// Parses smtp://[user[:password]@]host[:port][/] or smtps://...; an error
// naming what is wrong (never quoting the password) for anything else:
// another scheme, an empty or malformed host, a port outside 1-65535, a
// path, query or fragment, a bad percent escape.
Result<SmtpUrl> parseSmtpUrl(const std::string& url);

// The URL without its credentials, for messages: "smtps://host:465".
std::string describeSmtpUrl(const SmtpUrl& url);

}  // namespace qp
