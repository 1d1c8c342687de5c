// Sending mail (the sign-in codes): one message type, one blocking
// interface, and its two forms, a directory of .eml files for running
// without a mail server and an SMTP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace qp {

// One plain-text message to one recipient. `to` must be a well-formed
// address; `subject` one line; `text` UTF-8 with any line ends.
struct MailMessage {
  std::string to, subject, text;
};

// Sends messages. send() blocks until the message is handed over (written
// and renamed into place, or accepted by the SMTP server), so callers run
// it off the event loop; it may be called from several threads at once.
// Errors never contain the message's text or any password.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Error send(const MailMessage& msg) = 0;
  // Where messages go, for the start-up line: "mail directory /x/mail",
  // "SMTP server smtps://mail.example.com:465" (never a password).
  virtual std::string describe() const = 0;
};

// The sender address used when none is given.
inline constexpr const char* kDefaultMailFrom = "quillpost@localhost";

// A mailer that writes each message as a file <UTC time>-<random>.eml in
// dir (names sort by time), atomically (a hidden temporary file renamed
// into place) with mode 0600. dir and its missing parents are made with
// mode 0700; an error when that fails or `from` is not a well-formed address.
Result<std::unique_ptr<Mailer>> newMailDirMailer(const std::string& dir, const std::string& from);

// How to reach an SMTP server.
struct SmtpSettings {
  // smtp://[user[:password]@]host[:port] (port 587 by default; STARTTLS is
  // used whenever the server offers it, and is required when there is a
  // password) or smtps://... (TLS from the start, port 465 by default).
  // User and password are percent-decoded.
  std::string url;
  // The envelope and From: address (--mail-from).
  std::string from;
  // The password when the URL has none (QUILLPOST_SMTP_PASSWORD); ignored
  // when empty.
  std::string password;
  // The longest wait for any one step: connecting, the TLS handshake, each
  // reply of the server.
  std::chrono::milliseconds timeout{30000};
};

// An SMTP mailer for settings: an error (with no password in it) when the
// URL or the sender is malformed. Nothing is contacted until send(); each
// send opens its own connection. Certificates are verified against the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the
// URL's host name.
Result<std::unique_ptr<Mailer>> newSmtpMailer(const SmtpSettings& settings);

}  // namespace qp
