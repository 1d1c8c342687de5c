// The SMTP form of Mailer: a small blocking client (RFC 5321) with
// STARTTLS (RFC 3207), implicit TLS (RFC 8314) and AUTH PLAIN / LOGIN
// (RFC 4616, and the LOGIN mechanism every server knows).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "server/mail/address.h"
#include "server/mail/mailer.h"
#include "server/mail/message.h"
#include "server/mail/smtp_url.h"

namespace qp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The most bytes of one reply kept (a misbehaving server cannot make us
// hold more).
constexpr size_t kMaxReply = size_t{64} * 1024;

// Blocks SIGPIPE in this thread while a mail is sent, so that writing to a
// connection the server closed fails with EPIPE instead of ending the
// process; a SIGPIPE raised meanwhile is taken before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (wasBlocked_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool wasBlocked_ = false;
};

// "<what>: <reason>", the system's text for err in lower case
// ("cannot connect: connection refused").
Error systemError(const std::string& what, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return newError(what + ": " + reason);
}

// OpenSSL's reason for the last failure (and clears its queue).
std::string sslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" -> the last part.
  const char* reason = std::strrchr(buf, ':');
  return reason != nullptr && reason[1] != '\0' ? std::string(reason + 1) : std::string(buf);
}

// One reply of the server: its code and the text of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

// A connection to the server, plain or TLS, where every step waits at
// most `timeout`.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to host:port, trying each address in turn.
  Error connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return newError("cannot resolve " + host + ": " + gai_strerror(rc));
    Error last = newError("no address for " + host);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      last = connectOne(ai);
      if (!last) break;
    }
    freeaddrinfo(res);
    return last;
  }

  // Starts TLS over the connection, verifying the certificate for host
  // (a name, or an IP address) against the trusted roots.
  Error startTls(const std::string& host) {
    if (!buffer_.empty()) return newError("the server sent data before TLS started");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return newError("TLS set-up failed: " + sslReason());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set.
    SSL_CTX_set_default_verify_paths(ctx_);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return newError("TLS set-up failed: " + sslReason());
    in6_addr ip6{};
    in_addr ip4{};
    bool isIp = inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    if (isIp) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    SSL_set_fd(ssl_, fd_);
    auto deadline = SteadyClock::now() + timeout_;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_connect(ssl_);
      if (rc == 1) return nullptr;
      int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (Error err = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "in the TLS handshake")) {
          return err;
        }
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return newError(std::string("TLS handshake failed: certificate not trusted: ") +
                        X509_verify_cert_error_string(verify));
      }
      return newError("TLS handshake failed: " + (why == SSL_ERROR_SYSCALL ? lostReason() : sslReason()));
    }
  }

  // Sends all of data.
  Error write(std::string_view data) {
    auto deadline = SteadyClock::now() + timeout_;
    while (!data.empty()) {
      ssize_t n = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (rc <= 0) {
          int why = SSL_get_error(ssl_, rc);
          if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            if (Error err = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "sending")) return err;
            continue;
          }
          return newError("sending failed: " + (why == SSL_ERROR_SYSCALL ? lostReason() : sslReason()));
        }
        n = rc;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Error err = waitFor(POLLOUT, deadline, "sending")) return err;
            continue;
          }
          return systemError("sending failed", errno);
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }

  // Reads one whole reply (all its lines). `what` names the command it
  // answers, for messages.
  Result<Reply> readReply(const std::string& what) {
    auto deadline = SteadyClock::now() + timeout_;
    Reply reply;
    size_t total = 0;
    for (;;) {
      auto line = readLine(deadline, what);
      if (!line.ok()) return line.err();
      const std::string& l = line.value();
      total += l.size();
      if (l.size() < 3 || l[0] < '2' || l[0] > '5' || l[1] < '0' || l[1] > '9' || l[2] < '0' || l[2] > '9' ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return newError("malformed reply to " + what + ": " + quote(l.substr(0, 100)));
      }
      int code = std::stoi(l.substr(0, 3));
      if (reply.code != 0 && code != reply.code) return newError("malformed reply to " + what);
      reply.code = code;
      if (total <= kMaxReply) reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
      if (total > kMaxReply) return newError("the reply to " + what + " is too long");
    }
  }

 private:
  // Connects to one address without blocking past the timeout.
  Error connectOne(const addrinfo* ai) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd_ < 0) return systemError("socket", errno);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0) return nullptr;
    if (errno != EINPROGRESS) return systemError("cannot connect", errno);
    if (Error err = waitFor(POLLOUT, SteadyClock::now() + timeout_, "connecting")) return err;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return systemError("cannot connect", soErr);
    return nullptr;
  }

  // Waits until the socket is ready for events, or the deadline passes.
  Error waitFor(short events, SteadyClock::time_point deadline, const std::string& what) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return newError("timed out " + what);
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (rc > 0) return nullptr;
      if (rc < 0 && errno != EINTR) return systemError("poll", errno);
    }
  }

  // The reason a TLS connection failed at the socket: errno, or an end.
  static std::string lostReason() {
    int err = errno;
    ERR_clear_error();
    return err != 0 ? systemError("connection lost", err).message() : "the server closed the connection";
  }

  // Reads up to n bytes: 0 at the end of the stream.
  Result<size_t> readSome(char* buf, size_t n, SteadyClock::time_point deadline, const std::string& what) {
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read(ssl_, buf, static_cast<int>(n));
        if (rc > 0) return static_cast<size_t>(rc);
        int why = SSL_get_error(ssl_, rc);
        if (why == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
          if (Error err = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what)) return err;
          continue;
        }
        if (why == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
        return newError("receiving failed: " + (why == SSL_ERROR_SYSCALL ? lostReason() : sslReason()));
      }
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return systemError("receiving failed", errno);
      if (Error err = waitFor(POLLIN, deadline, what)) return err;
    }
  }

  // One line without its CRLF (a bare LF is taken as well).
  Result<std::string> readLine(SteadyClock::time_point deadline, const std::string& what) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxReply) return newError("the reply to " + what + " is too long");
      char buf[4096];
      auto n = readSome(buf, sizeof buf, deadline, "waiting for the reply to " + what);
      if (!n.ok()) return n.err();
      if (n.value() == 0) return newError("the server closed the connection before replying to " + what);
      buffer_.append(buf, n.value());
    }
  }

  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;  // bytes received and not yet read as lines
};

// The message body for DATA: every line that starts with '.' gets one more
// (RFC 5321 section 4.5.2), then the ending "." line. text ends in CRLF.
std::string dotStuff(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

// The name we give in EHLO: this machine's host name when it is a plain
// domain name, else "localhost".
std::string heloName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string name(buf);
  if (!isValidEmailAddress("x@" + name)) return "localhost";
  return name;
}

// What an EHLO reply says the server can do.
struct Extensions {
  bool startTls = false;
  bool authPlain = false;
  bool authLogin = false;
  bool anyAuth = false;
};

Extensions parseExtensions(const Reply& ehlo) {
  Extensions ext;
  for (size_t i = 1; i < ehlo.lines.size(); i++) {
    std::vector<std::string> words = splitString(ehlo.lines[i], ' ');
    if (words.empty()) continue;
    if (equalFoldASCII(words[0], "STARTTLS")) ext.startTls = true;
    if (equalFoldASCII(words[0], "AUTH") || equalFoldASCII(words[0], "AUTH=")) {
      ext.anyAuth = true;
      for (size_t w = 1; w < words.size(); w++) {
        if (equalFoldASCII(words[w], "PLAIN")) ext.authPlain = true;
        if (equalFoldASCII(words[w], "LOGIN")) ext.authLogin = true;
      }
    }
  }
  return ext;
}

// One SMTP transaction: the whole dialogue for one message.
class Session {
 public:
  Session(const SmtpUrl& url, std::chrono::milliseconds timeout) : url_(url), conn_(timeout) {}

  Error run(const std::string& from, const std::string& to, const std::string& message) {
    if (Error err = conn_.connect(url_.host, url_.port)) return err;
    if (url_.implicitTls) {
      if (Error err = conn_.startTls(url_.host)) return err;
    }
    if (Error err = expect("the greeting", {220})) return err;
    auto ext = ehlo();
    if (!ext.ok()) return ext.err();
    bool credentials = !url_.user.empty();
    if (!url_.implicitTls) {
      if (ext.value().startTls) {
        if (Error err = command("STARTTLS", "STARTTLS", {220})) return err;
        if (Error err = conn_.startTls(url_.host)) return err;
        ext = ehlo();
        if (!ext.ok()) return ext.err();
      } else if (credentials) {
        return newError("the server does not offer STARTTLS; the password is not sent without TLS "
                        "(use smtps:// for TLS from the start)");
      }
    }
    if (credentials) {
      if (Error err = authenticate(ext.value())) return err;
    }
    if (Error err = command("MAIL FROM:<" + from + ">", "MAIL FROM", {250})) return err;
    if (Error err = command("RCPT TO:<" + to + ">", "RCPT TO", {250, 251})) return err;
    if (Error err = command("DATA", "DATA", {354})) return err;
    if (Error err = conn_.write(dotStuff(message))) return err;
    if (Error err = expect("the message", {250})) return err;
    // The message is accepted; a failing QUIT changes nothing.
    (void)command("QUIT", "QUIT", {221});
    return nullptr;
  }

 private:
  Result<Extensions> ehlo() {
    if (Error err = conn_.write("EHLO " + heloName() + "\r\n")) return err;
    auto reply = conn_.readReply("EHLO");
    if (!reply.ok()) return reply.err();
    if (reply.value().code != 250) return refused("EHLO", reply.value());
    return parseExtensions(reply.value());
  }

  Error authenticate(const Extensions& ext) {
    if (ext.authPlain) {
      std::string blob = base64Encode(std::string(1, '\0') + url_.user + std::string(1, '\0') + url_.password);
      return command("AUTH PLAIN " + blob, "AUTH", {235}, true);
    }
    if (ext.authLogin) {
      if (Error err = command("AUTH LOGIN", "AUTH", {334})) return err;
      if (Error err = command(base64Encode(url_.user), "AUTH", {334}, true)) return err;
      return command(base64Encode(url_.password), "AUTH", {235}, true);
    }
    return newError(ext.anyAuth ? "the server offers neither AUTH PLAIN nor AUTH LOGIN"
                                : "the server does not offer AUTH, but the URL has a user name");
  }

  // Sends line and checks the reply's code. `what` names it in messages;
  // `secret` lines hold credentials, so the server's text is left out of
  // the error too (a server might echo them).
  Error command(const std::string& line, const std::string& what, std::initializer_list<int> ok, bool secret = false) {
    if (Error err = conn_.write(line + "\r\n")) return err;
    return expect(what, ok, secret);
  }

  Error expect(const std::string& what, std::initializer_list<int> ok, bool secret = false) {
    auto reply = conn_.readReply(what);
    if (!reply.ok()) return reply.err();
    for (int code : ok) {
      if (reply.value().code == code) return nullptr;
    }
    if (secret) return newError("the server refused " + what + " (" + std::to_string(reply.value().code) + ")");
    return refused(what, reply.value());
  }

  // "the server refused MAIL FROM: 550 5.7.1 not allowed".
  static Error refused(const std::string& what, const Reply& r) {
    std::string text = r.lines.empty() ? std::string() : r.lines.front();
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    std::string shown = quote(text);
    return newError("the server refused " + what + ": " + std::to_string(r.code) + " " +
                    shown.substr(1, shown.size() - 2));
  }

  const SmtpUrl& url_;
  Connection conn_;
};

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(SmtpUrl url, std::string from, std::chrono::milliseconds timeout)
      : url_(std::move(url)), from_(std::move(from)), timeout_(timeout) {}

  Error send(const MailMessage& msg) override {
    std::string prefix = "sending mail via " + describeSmtpUrl(url_) + ": ";
    auto id = newMessageId(from_);
    if (!id.ok()) return wrapError(prefix, id.err());
    auto text = formatMailMessage(msg, from_, std::chrono::system_clock::now(), id.value());
    if (!text.ok()) return wrapError(prefix, text.err());
    SigpipeBlock noSigpipe;
    Session session(url_, timeout_);
    if (Error err = session.run(from_, msg.to, text.value())) return wrapError(prefix, err);
    return nullptr;
  }

  std::string describe() const override { return "SMTP server " + describeSmtpUrl(url_); }

 private:
  SmtpUrl url_;
  std::string from_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Result<std::unique_ptr<Mailer>> newSmtpMailer(const SmtpSettings& settings) {
  auto url = parseSmtpUrl(settings.url);
  if (!url.ok()) return url.err();
  if (!isValidEmailAddress(settings.from)) return newError("invalid sender address " + quote(settings.from));
  SmtpUrl u = std::move(url).value();
  if (u.password.empty()) u.password = settings.password;
  if (!u.password.empty() && u.user.empty()) {
    return newError("an SMTP password is given but the SMTP URL has no user name (smtp://USER@host)");
  }
  return std::unique_ptr<Mailer>(std::make_unique<SmtpMailer>(std::move(u), settings.from, settings.timeout));
}

}  // namespace qp
