// A real SMTP server for tests: testing/smtp_server.py (Debian's
// python3-aiosmtpd) run as a child on 127.0.0.1, with the messages it
// accepts read back from its directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/run_binary.h"

namespace qp::testing {

// How the test server is set up.
struct SmtpServerOptions {
  std::string tls = "none";  // "none", "starttls" (offered) or "implicit" (smtps)
  std::string certFile, keyFile;  // the server's certificate, for TLS
  std::string user, password;     // when set, AUTH is required with these
  bool noPlain = false;           // offer AUTH LOGIN only
  std::string reject;             // a recipient refused with 550
};

// One message the server accepted.
struct ReceivedMail {
  std::string from;             // MAIL FROM
  std::vector<std::string> to;  // RCPT TO, in order
  std::string user;             // who signed in with AUTH; empty when none
  std::string content;          // the message as received (dot-stuffing undone)
};

// Starts the server and waits until it listens; throws std::runtime_error
// when it does not start. Stopped (killed) when destroyed.
class TestSmtpServer {
 public:
  explicit TestSmtpServer(const SmtpServerOptions& opts = {});
  ~TestSmtpServer();
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;

  int port() const { return port_; }
  // The URL to reach it: scheme://[user:password@]127.0.0.1:port.
  std::string url(const std::string& scheme = "smtp", const std::string& credentials = "") const;
  // The messages accepted so far, in order.
  std::vector<ReceivedMail> received() const;
  // Waits (up to 10 s) until at least n messages have arrived; gives them.
  std::vector<ReceivedMail> waitForMail(size_t n = 1) const;
  // The directory each accepted message is written to as N.eml, N
  // counting from 1 (a shell can wait for a file there).
  const std::string& mailDir() const { return dir_.path(); }
  // The server's standard error so far (its log), for failure messages.
  std::string log() const;

 private:
  TempDir dir_{"quillpost-smtp"};
  std::unique_ptr<Subprocess> proc_;
  int port_ = 0;
};

}  // namespace qp::testing
