// The SMTP mailer against a real SMTP server (testing/smtp_server.py), in
// the clear, with STARTTLS and with TLS from the start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "server/mail/mailer.h"
#include "server/mail/smtp_url.h"
#include "testing/files.h"
#include "testing/smtp_server.h"
#include "testing/test_cert.h"

namespace qp {
namespace {

using testing::SmtpServerOptions;
using testing::TestSmtpServer;

TEST(SmtpUrl, Parses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string user, password;
  } cases[] = {
      {"smtp://mail.example.com", false, "mail.example.com", 587, "", ""},
      {"smtps://mail.example.com", true, "mail.example.com", 465, "", ""},
      {"SMTP://mail.example.com:25/", false, "mail.example.com", 25, "", ""},
      {"smtp://ann@127.0.0.1:2525", false, "127.0.0.1", 2525, "ann", ""},
      {"smtps://ann%40example.com:p%3Ass%40w0rd@mail.example.com", true, "mail.example.com", 465, "ann@example.com",
       "p:ss@w0rd"},
      {"smtp://ann:p@ss@host", false, "host", 587, "ann", "p@ss"},
      {"smtp://ann:@host", false, "host", 587, "ann", ""},
      {"smtp://[::1]:25", false, "::1", 25, "", ""},
  };
  for (const Case& c : cases) {
    auto u = parseSmtpUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.err().message();
    EXPECT_EQ(u.value().implicitTls, c.tls) << c.url;
    EXPECT_EQ(u.value().host, c.host) << c.url;
    EXPECT_EQ(u.value().port, c.port) << c.url;
    EXPECT_EQ(u.value().user, c.user) << c.url;
    EXPECT_EQ(u.value().password, c.password) << c.url;
  }
  EXPECT_EQ(describeSmtpUrl(parseSmtpUrl("smtps://a:secret@[::1]").value()), "smtps://[::1]:465");
  EXPECT_EQ(describeSmtpUrl(parseSmtpUrl("smtp://a:secret@h:25").value()), "smtp://h:25");
}

// Malformed URLs, with the exact message; none repeats the password
// ("s3cret" or "123456" here).
TEST(SmtpUrl, Errors) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://mail.example.com", "it must start with smtp:// or smtps://"},
      {"mail.example.com", "it must start with smtp:// or smtps://"},
      {"smtp://", "no host"},
      {"smtp://ann:s3cret@", "no host"},
      {"smtp://ann:s3cret@host/path", "it must have no path, query or fragment"},
      {"smtp://ann:s3/cret@host", "it must have no path, query or fragment"},
      {"smtp://host?x=1", "it must have no path, query or fragment"},
      {"smtp://host:", "empty port"},
      {"smtp://host:0", "port out of range 1-65535"},
      {"smtp://host:65536", "port out of range 1-65535"},
      {"smtp://host:99999999999999", "malformed port"},
      {"smtp://host:2x", "malformed port"},
      {"smtp://ann:s3cret", "malformed port"},
      {"smtp://ann:123456", "port out of range 1-65535"},
      {"smtp://:s3cret@host", "empty user name"},
      {"smtp://a%zz:s3cret@host", "malformed percent escape in the user name"},
      {"smtp://ann:s3cret%4@host", "malformed percent escape in the password"},
      {"smtp://ho st", "malformed host \"ho st\""},
      {"smtp://[::1", "unclosed [ in the host"},
      {"smtp://[zz]", "malformed IPv6 address"},
      {"smtp://[::1]x", "unexpected text after the host"},
  };
  for (const Case& c : cases) {
    auto u = parseSmtpUrl(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    EXPECT_EQ(u.err().message(), "invalid SMTP URL: " + c.error) << c.url;
  }
}

TEST(SmtpMailer, SettingErrors) {
  struct Case {
    SmtpSettings settings;
    std::string error;
  } cases[] = {
      {{"smtp://host", "no-at-sign", ""}, "invalid sender address \"no-at-sign\""},
      {{"smtp://host", "q@b.c", "s3cret"},
       "an SMTP password is given but the SMTP URL has no user name (smtp://USER@host)"},
      {{"ftp://host", "q@b.c", ""}, "invalid SMTP URL: it must start with smtp:// or smtps://"},
  };
  for (const Case& c : cases) {
    auto m = newSmtpMailer(c.settings);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.err().message(), c.error);
  }
  auto m = newSmtpMailer({"smtps://ann:s3cret@mail.example.com", "q@b.c", ""});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value()->describe(), "SMTP server smtps://mail.example.com:465");
}

// Sets SSL_CERT_FILE for the test's lifetime (the test CA), or unsets it.
class CertFileEnv {
 public:
  explicit CertFileEnv(const std::string& file) {
    if (file.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
  }
  ~CertFileEnv() { unsetenv("SSL_CERT_FILE"); }
  CertFileEnv(const CertFileEnv&) = delete;
  CertFileEnv& operator=(const CertFileEnv&) = delete;
};

class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new testing::TempDir("quillpost-smtp-certs");
    certs_ = new testing::TestCertificates(testing::makeTestCertificates(certDir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certDir_;
  }
  static SmtpServerOptions tlsServer(const std::string& mode) {
    SmtpServerOptions o;
    o.tls = mode;
    o.certFile = certs_->certFile;
    o.keyFile = certs_->keyFile;
    return o;
  }

  static testing::TempDir* certDir_;
  static testing::TestCertificates* certs_;
};
testing::TempDir* SmtpTest::certDir_ = nullptr;
testing::TestCertificates* SmtpTest::certs_ = nullptr;

const MailMessage kMessage{"ann@example.com", "Your sign-in code",
                           "Your code is 123456.\n.\n..two dots\n.leading dot\nend"};

// The message arrives whole in every way of reaching the server: the
// envelope, the signed-in user, and lines starting with dots intact.
TEST_F(SmtpTest, Delivers) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    std::string scheme, credentials, envPassword;
    std::string user;  // who the server saw sign in
  } cases[] = {
      {"in the clear without AUTH", {}, "smtp", "", "", ""},
      {"STARTTLS offered without AUTH", tlsServer("starttls"), "smtp", "", "", ""},
      {"STARTTLS and AUTH PLAIN, escaped password", tlsServer("starttls"), "smtp", "ann%40example.com:p%40ss%3Aw", "",
       "ann@example.com"},
      {"STARTTLS and AUTH LOGIN, password from the environment", tlsServer("starttls"), "smtp", "ann", "p@ss:w",
       "ann"},
      {"smtps and AUTH PLAIN", tlsServer("implicit"), "smtps", "ann:p%40ss%3Aw", "", "ann"},
  };
  cases[2].server.user = "ann@example.com";
  cases[3].server.user = "ann";
  cases[3].server.noPlain = true;
  cases[4].server.user = "ann";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.server.user.empty()) c.server.password = "p@ss:w";
    CertFileEnv env(certs_->caFile);
    TestSmtpServer server(c.server);
    auto mailer = newSmtpMailer({server.url(c.scheme, c.credentials), "quillpost@example.org", c.envPassword});
    ASSERT_TRUE(mailer.ok()) << mailer.err().message();
    Error err = mailer.value()->send(kMessage);
    ASSERT_FALSE(err) << err.message() << "\n" << server.log();
    auto mails = server.received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, "quillpost@example.org");
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(mails[0].user, c.user);
    const std::string& m = mails[0].content;
    EXPECT_NE(m.find("\r\nSubject: Your sign-in code\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\n\r\nYour code is 123456.\r\n.\r\n..two dots\r\n.leading dot\r\nend"), std::string::npos)
        << m;
  }
}

// Each way of failing has a clear message, none with the password
// ("p@ss:w"), and nothing is delivered.
TEST_F(SmtpTest, Failures) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    std::string scheme, credentials, caFile, to;
    std::string error;  // after "sending mail via smtp[s]://127.0.0.1:PORT: "
  } cases[] = {
      {"wrong password", tlsServer("starttls"), "smtp", "ann:wrong", "ca", "ann@example.com",
       "the server refused AUTH (535)"},
      {"no STARTTLS for a password", {}, "smtp", "ann:p%40ss%3Aw", "ca", "ann@example.com",
       "the server does not offer STARTTLS; the password is not sent without TLS (use smtps:// for TLS from the "
       "start)"},
      {"untrusted certificate on STARTTLS", tlsServer("starttls"), "smtp", "", "", "ann@example.com",
       "TLS handshake failed: certificate not trusted: unable to get local issuer certificate"},
      {"untrusted certificate on smtps", tlsServer("implicit"), "smtps", "", "", "ann@example.com",
       "TLS handshake failed: certificate not trusted: unable to get local issuer certificate"},
      {"smtps to a server without TLS", {}, "smtps", "", "ca", "ann@example.com", ""},
      {"recipient refused", {}, "smtp", "", "ca", "nobody@example.com",
       "the server refused RCPT TO: 550 5.1.1 no such user here"},
  };
  cases[0].server.user = "ann";
  cases[0].server.password = "p@ss:w";
  cases[5].server.reject = "nobody@example.com";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertFileEnv env(c.caFile.empty() ? "" : certs_->caFile);
    TestSmtpServer server(c.server);
    auto mailer = newSmtpMailer({server.url(c.scheme, c.credentials), "quillpost@example.org", ""});
    ASSERT_TRUE(mailer.ok()) << mailer.err().message();
    Error err = mailer.value()->send({c.to, "Your sign-in code", "Your code is 123456."});
    ASSERT_TRUE(err);
    std::string prefix = "sending mail via " + c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + ": ";
    if (c.error.empty()) {
      EXPECT_EQ(err.message().substr(0, prefix.size() + 21), prefix + "TLS handshake failed:") << err.message();
    } else {
      EXPECT_EQ(err.message(), prefix + c.error);
    }
    EXPECT_EQ(err.message().find("p@ss"), std::string::npos);
    EXPECT_EQ(err.message().find("123456"), std::string::npos);
    EXPECT_TRUE(server.received().empty());
  }
}

// A port nobody listens on, and a server that never says a word.
TEST(SmtpMailer, ConnectionFailures) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "smtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Bound but not listening: refused.
  auto mailer = newSmtpMailer({url, "q@b.c", ""});
  ASSERT_TRUE(mailer.ok());
  Error err = mailer.value()->send(kMessage);
  EXPECT_EQ(err.message(), "sending mail via " + url.substr(0) + ": cannot connect: connection refused");

  // Listening (the kernel completes the handshake) but never greeting.
  ASSERT_EQ(::listen(fd, 4), 0);
  SmtpSettings quick{url, "q@b.c", ""};
  quick.timeout = std::chrono::milliseconds(200);
  mailer = newSmtpMailer(quick);
  ASSERT_TRUE(mailer.ok());
  err = mailer.value()->send(kMessage);
  EXPECT_EQ(err.message(), "sending mail via " + url + ": timed out waiting for the reply to the greeting");
  ::close(fd);
}

}  // namespace
}  // namespace qp
