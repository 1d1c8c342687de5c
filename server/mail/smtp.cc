// The SMTP form of Mailer.

#include "base/text.h"
#include "server/mail/address.h"
#include "server/mail/mailer.h"
#include "server/mail/smtp_url.h"

namespace qp {
namespace {

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(SmtpUrl url, std::string from) : url_(std::move(url)), from_(std::move(from)) {}
  Error send(const MailMessage&) override { return newError("sending mail: SMTP is not available yet"); }
  std::string describe() const override { return "SMTP server " + describeSmtpUrl(url_); }

 private:
  SmtpUrl url_;
  std::string from_;
};

}  // namespace

Result<std::unique_ptr<Mailer>> newSmtpMailer(const SmtpSettings& settings) {
  auto url = parseSmtpUrl(settings.url);
  if (!url.ok()) return url.err();
  if (!isValidEmailAddress(settings.from)) return newError("invalid sender address " + quote(settings.from));
  SmtpUrl u = std::move(url).value();
  if (u.password.empty()) u.password = settings.password;
  return std::unique_ptr<Mailer>(std::make_unique<SmtpMailer>(std::move(u), settings.from));
}

}  // namespace qp
