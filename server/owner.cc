#include "server/owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace qp::server {
namespace {

// The user's name, or its number when it has none.
std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

Error checkDatabaseOwner(const std::string& path, uid_t euid) {
  if (euid != 0) return nullptr;
  // The database itself, else the nearest directory that exists.
  std::string at = path;
  struct stat st {};
  for (;;) {
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return pathError("stat", at, errno);
    std::string up = dirOf(at);
    if (up == at) return nullptr;
    at = up;
  }
  if (st.st_uid == 0) return nullptr;
  std::string name = userName(st.st_uid);
  return newError("the database " + path + " belongs to user " + name +
                  "; run this as that user: runuser -u " + name + " -- quillpost-server ...");
}

}  // namespace qp::server
