// The service's settings: serve's flags and their defaults, the settings
// file of --config laid under the command line (settings.cc has the layers
// in one place), and the database path the admin commands take from it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/result.h"

namespace qp::server {

// serve's settings, one field per flag.
struct ServeFlags {
  std::string config;  // --config: the settings file, "" for none
  std::string listen, db, publicUrl, pushContact, mailDir, smtpUrl, mailFrom, tlsCert, tlsKey, logLevel;
  bool openSignup = false, noResume = false, trustProxy = false, pushAllowPrivate = false;
  int64_t questionTtl = 0, retention = 0, postBurst = 0, postRate = 0, maxClientConnections = 0;
  int64_t maxUserStreams = 0, maxUserPolls = 0, maxClientHolds = 0, dbConnections = 0;
};

// serve's boolean flags (they never take the next word as their value).
extern const std::set<std::string> kServeSwitches;

// Binds serve's flags to f in fs and gives each its default.
void bindServeFlags(FlagSet& fs, ServeFlags& f);

// Lays the settings file at path over the flags bound in fs: each
// key=value line sets the flag named by the key with "_" for "-"
// (public_url sets --public-url); a switch takes true or false. Fails
// with "<path> line <n>: <reason>" on a line that is not key=value, a key
// that names no flag (or names config), a key given twice, or a bad value;
// with "open <path>: <reason>" when the file cannot be read.
Error applySettingsFile(const std::string& path, FlagSet& fs);

// serve's settings from its command line and the file that its --config
// names. Bad command-line usage gives a usageError; a bad file the error
// of applySettingsFile.
Result<ServeFlags> parseServeFlags(const std::vector<std::string>& args, std::vector<std::string>* words);

// The database path an admin command uses: its --db when not empty, else
// the db of the settings file config names, else "" (the default place).
// A file named is always read and checked as serve reads it.
Result<std::string> adminDbPath(const std::string& flagDb, const std::string& config);

// The settings file config names as serve reads it (serve's defaults when
// config is ""), for an admin command that needs more than its db.
Result<ServeFlags> adminSettings(const std::string& config);

}  // namespace qp::server
