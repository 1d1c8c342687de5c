// E-mail addresses as the service takes them: the well-formed check for
// sign-in requests and mail recipients, and the form addresses are stored
// and compared in.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// Whether s is a well-formed address "local@domain", in ASCII only, at
// most 254 bytes:
// - local part: 1-64 bytes of letters, digits and ! # $ % & ' * + - / = ? ^
//   _ ` { | } ~, with dots between them (none first, last, or doubled);
// - domain: labels of 1-63 letters, digits and hyphens (none first or last)
//   separated by single dots; one label is enough (user@localhost).
// No quotes, comments, spaces, control characters or IP-literal domains.
bool isValidEmailAddress(std::string_view s);

// The address with ASCII letters in lower case: two addresses name the
// same user when their canonical forms are equal.
std::string canonicalEmailAddress(std::string_view s);

}  // namespace qp
