#include "server/settings.h"

#include <cerrno>
#include <map>
#include <utility>

#include "base/files.h"
#include "base/keyvalue.h"

namespace qp::server {

// ---------------------------------------------------------------------------
// The settings layers, in one place. From the bottom up:
//
//   default  the values bindServeFlags gives (listen 127.0.0.1:8080, a
//            week's question lifetime, 30 days' retention, a burst of 60
//            posts then one a second, 20 streams and 100 held polls a
//            user, 128 held a client behind a proxy, log level info; the database in the
//            data directory, see commands.cc);
//   file     the key=value lines of --config FILE, keys spelled as the
//            flags with "_" for "-", switches true or false;
//   flag     the command line.
//
// serve reads its command line once to learn --config (and to report bad
// usage before any file is read), then, with a file, binds the defaults
// afresh, lays the file over them and reads the command line again over
// that. The admin commands take only db from the file, checked as serve
// checks it, so one file serves both.

const std::set<std::string> kServeSwitches = {"open-signup", "no-resume", "trust-proxy", "push-allow-private"};

void bindServeFlags(FlagSet& fs, ServeFlags& f) {
  fs.stringVar(&f.config, "config");
  fs.stringVar(&f.listen, "listen");
  fs.stringVar(&f.db, "db");
  fs.stringVar(&f.publicUrl, "public-url");
  fs.stringVar(&f.mailDir, "mail-dir");
  fs.stringVar(&f.smtpUrl, "smtp-url");
  fs.stringVar(&f.mailFrom, "mail-from");
  fs.boolVar(&f.openSignup, "open-signup");
  fs.int64Var(&f.questionTtl, "question-ttl");
  fs.int64Var(&f.retention, "retention");
  fs.boolVar(&f.noResume, "no-resume");
  fs.stringVar(&f.tlsCert, "tls-cert");
  fs.stringVar(&f.tlsKey, "tls-key");
  fs.boolVar(&f.trustProxy, "trust-proxy");
  fs.int64Var(&f.postBurst, "post-burst");
  fs.int64Var(&f.postRate, "post-rate");
  fs.int64Var(&f.maxClientConnections, "max-client-connections");
  fs.int64Var(&f.maxUserStreams, "max-user-streams");
  fs.int64Var(&f.maxUserPolls, "max-user-polls");
  fs.int64Var(&f.maxClientHolds, "max-client-holds");
  fs.int64Var(&f.dbConnections, "db-connections");
  fs.stringVar(&f.pushContact, "push-contact");
  fs.boolVar(&f.pushAllowPrivate, "push-allow-private");
  fs.stringVar(&f.logLevel, "log-level");
  // Binding resets each value; the defaults come after.
  f.listen = "127.0.0.1:8080";
  f.questionTtl = 7LL * 24 * 3600;
  f.retention = 30;
  f.postBurst = 60;
  f.postRate = 1;
  f.maxClientConnections = 128;
  // What one user, or one client behind a trusted proxy, holds open at
  // once (docs/security.md says why these numbers).
  f.maxUserStreams = 20;
  f.maxUserPolls = 100;
  f.maxClientHolds = 128;
  // PostgreSQL connections of the store's pool (SQLite has one writer):
  // enough for groups to overlap on a few cores, few enough to leave the
  // database's connections to other instances.
  f.dbConnections = 4;
  f.logLevel = "info";
}

Error applySettingsFile(const std::string& path, FlagSet& fs) {
  std::map<std::string, size_t, std::less<>> seen;  // flag name -> its line
  Error failed;
  auto lineError = [&path](size_t n, const std::string& reason) {
    return newError(path + " line " + std::to_string(n) + ": " + reason);
  };
  auto take = [&](const KeyValueLine& line) -> Error {
    if (!line.hasEquals) return lineError(line.number, formatf("not key=value: %q", {line.key}));
    std::string name(line.key);
    bool spelled = name.find('-') == std::string::npos;
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    if (!spelled || name == "config" || !fs.defines(name)) {
      return lineError(line.number, formatf("unknown key %q", {line.key}));
    }
    if (auto it = seen.find(name); it != seen.end()) {
      return lineError(line.number, formatf("%s is already set on line %s", {line.key, std::to_string(it->second)}));
    }
    seen.emplace(name, line.number);
    if (fs.isBool(name) && line.value != "true" && line.value != "false") {
      return lineError(line.number, formatf("%s must be true or false (got %q)", {line.key, line.value}));
    }
    if (Error e = fs.parse({"--" + name + "=" + std::string(line.value)})) {
      return lineError(line.number, e.message());
    }
    return nullptr;
  };
  auto scan = readKeyValueFile(path, [&](const KeyValueLine& line) {
    failed = take(line);
    return !failed;
  });
  if (!scan.ok()) return scan.err();
  if (failed) return failed;
  if (scan.value().missing) return pathError("open", path, ENOENT);
  if (size_t n = scan.value().overlongLine; n != 0) {
    return lineError(n, "longer than " + std::to_string(kMaxKeyValueLine) + " bytes");
  }
  return nullptr;
}

Result<ServeFlags> parseServeFlags(const std::vector<std::string>& args, std::vector<std::string>* words) {
  ServeFlags f;
  {
    FlagSet fs;
    bindServeFlags(fs, f);
    auto w = parseArgs(fs, args, kServeSwitches);
    if (!w.ok()) return usagef("%v", {w.err()});
    if (words != nullptr) *words = std::move(w.value());
    if (f.config.empty()) return f;
  }
  std::string config = f.config;
  FlagSet fs;
  bindServeFlags(fs, f);
  if (Error e = applySettingsFile(config, fs)) return e;
  auto w = parseArgs(fs, args, kServeSwitches);
  if (!w.ok()) return usagef("%v", {w.err()});
  return f;
}

Result<std::string> adminDbPath(const std::string& flagDb, const std::string& config) {
  if (config.empty()) return flagDb;
  auto f = adminSettings(config);
  if (!f.ok()) return f.err();
  return flagDb.empty() ? f.value().db : flagDb;
}

Result<ServeFlags> adminSettings(const std::string& config) {
  ServeFlags f;
  FlagSet fs;
  bindServeFlags(fs, f);
  if (config.empty()) return f;
  if (Error e = applySettingsFile(config, fs)) return e;
  return f;
}

}  // namespace qp::server
