// The real quillpost-server for tests: started on 127.0.0.1 with a free
// port, a database and a mail directory of its own, its URL read from its
// "listening on" line; plus the code of the latest sign-in mail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/run_binary.h"

namespace qp::testing {

// One running quillpost-server process.
class ServerProcess {
 public:
  // Starts `quillpost-server serve` with --db dir/server.db (unless args
  // give --db, e.g. a PostgreSQL URL), --mail-dir dir/mail (unless args
  // name --smtp-url) and --listen 127.0.0.1:port (0: a free one), then
  // args.
  // Throws std::runtime_error when it does not say it listens.
  // fileLimit, when above 0, is its RLIMIT_NOFILE (RunOptions::fileLimit).
  explicit ServerProcess(std::string dir, std::vector<std::string> args = {}, int port = 0,
                         std::map<std::string, std::string> env = {}, long fileLimit = 0);
  ~ServerProcess();  // kills it if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  int port() const { return port_; }
  // The --db value: the SQLite file, or the URL given.
  const std::string& dbPath() const { return db_; }
  std::string mailDir() const { return dir_ + "/mail"; }
  Subprocess& process() { return *proc_; }

  // Sends sig and waits for the end (SIGKILL leaves no clean-up).
  RunResult stop(int sig);

 private:
  std::string dir_;
  std::string db_;
  std::unique_ptr<Subprocess> proc_;
  std::string url_;
  int port_ = 0;
};

// Runs quillpost-server with args (a command other than serve) and gives
// how it ended.
RunResult runServerCommand(const std::vector<std::string>& args);

// Makes an API token for email in the database at db (adding the user),
// of scope "full" (answers and reads the inbox, as tests do) or "agent".
std::string makeToken(const std::string& db, const std::string& email, const std::string& name = "test",
                      const std::string& scope = "full");

// The 6-digit code in the newest .eml file of dir, or "" when there is none.
std::string latestMailedCode(const std::string& dir);

}  // namespace qp::testing
