// The mail directory form of Mailer: one .eml file per message.

#include <sys/stat.h>

#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "server/auth/secrets.h"
#include "server/mail/address.h"
#include "server/mail/mailer.h"
#include "server/mail/message.h"

namespace qp {
namespace {

// "20261216T191927.123456789Z": the UTC time with nanoseconds, so names
// sort by time.
std::string fileTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns % 1000000000));
  return buf;
}

// Writes each message to its own file in dir.
class MailDirMailer final : public Mailer {
 public:
  MailDirMailer(std::string dir, std::string from) : dir_(std::move(dir)), from_(std::move(from)) {}

  Error send(const MailMessage& msg) override {
    auto now = std::chrono::system_clock::now();
    auto id = newMessageId(from_);
    if (!id.ok()) return wrapError("writing mail: ", id.err());
    auto text = formatMailMessage(msg, from_, now, id.value());
    if (!text.ok()) return wrapError("writing mail: ", text.err());
    auto suffix = randomToken(6);
    if (!suffix.ok()) return wrapError("writing mail: ", suffix.err());
    std::string name = fileTime(now) + "-" + suffix.value();
    // A hidden temporary file renamed into place: a reader never sees
    // part of a message, and "*.eml" never matches the temporary one.
    if (Error err = replaceFile(dir_ + "/" + name + ".eml", text.value(), 0600)) {
      return wrapError("writing mail: ", err);
    }
    return nullptr;
  }

  std::string describe() const override { return "mail directory " + dir_; }

 private:
  std::string dir_;
  std::string from_;
};

}  // namespace

Result<std::unique_ptr<Mailer>> newMailDirMailer(const std::string& dir, const std::string& from) {
  if (!isValidEmailAddress(from)) return newError("invalid sender address " + quote(from));
  if (dir.empty()) return newError("no mail directory given");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return newError("mail directory " + dir + " is not a directory");
  if (Error err = makeDirs(dir, 0700)) return err;
  return std::unique_ptr<Mailer>(std::make_unique<MailDirMailer>(dir, from));
}

}  // namespace qp
