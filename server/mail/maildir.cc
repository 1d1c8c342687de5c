// The mail directory form of Mailer: one .eml file per message.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/io.h"
#include "base/text.h"
#include "server/auth/secrets.h"
#include "server/mail/address.h"
#include "server/mail/mailer.h"
#include "server/mail/message.h"

namespace qp {
namespace {

// "<what> <path>: <reason>".
Error pathError(const std::string& what, const std::string& path, int err) {
  return errnoError(what + " " + path, err);
}

// Creates dir and its missing parents with mode 0700; directories that
// exist are left as they are.
Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : newError("mail directory " + dir + " is not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return nullptr;
}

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
    return writeAtomically(dir_ + "/" + name + ".eml", dir_ + "/.tmp-" + name, text.value());
  }

  std::string describe() const override { return "mail directory " + dir_; }

 private:
  // Writes text to tmp (mode 0600, synced) and renames it to target, so a
  // reader never sees a partial message; syncs the directory after.
  Error writeAtomically(const std::string& target, const std::string& tmp, const std::string& text) const {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return pathError("writing mail: open", tmp, errno);
    int err = writeFull(fd, text);
    const char* step = "write";
    if (err == 0 && ::fsync(fd) != 0) {
      err = errno;
      step = "fsync";
    }
    if (::close(fd) != 0 && err == 0) {
      err = errno;
      step = "close";
    }
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
      err = errno;
      step = "rename";
    }
    if (err != 0) {
      ::unlink(tmp.c_str());
      return pathError(std::string("writing mail: ") + step, tmp, err);
    }
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return nullptr;
  }

  std::string dir_;
  std::string from_;
};

}  // namespace

Result<std::unique_ptr<Mailer>> newMailDirMailer(const std::string& dir, const std::string& from) {
  if (!isValidEmailAddress(from)) return newError("invalid sender address " + quote(from));
  if (dir.empty()) return newError("no mail directory given");
  if (Error err = makeDirs(dir)) return err;
  return std::unique_ptr<Mailer>(std::make_unique<MailDirMailer>(dir, from));
}

}  // namespace qp
