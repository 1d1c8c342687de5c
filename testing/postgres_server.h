// A real PostgreSQL 15 for tests: Debian's initdb and postgres, run as an
// unprivileged user (postgres refuses root) in a temporary directory, on
// a free 127.0.0.1 port, trusting loopback connections. One server per
// test process (sharedPostgres) with a fresh database per test keeps the
// tests quick; a test that stops or restarts its server makes its own.
#pragma once

#include <memory>
#include <string>

#include "testing/files.h"
#include "testing/run_binary.h"

namespace qp::testing {

// One PostgreSQL server with its own data directory. Its processes are
// killed when it is destroyed (and, through the parent-death signal, when
// the thread that started it ends).
class PostgresServer {
 public:
  // Makes the data directory (copied from a template made once per
  // machine by initdb) and starts the server. Throws std::runtime_error
  // with the server's log when it does not start.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // postgres://postgres@127.0.0.1:PORT/<database>
  std::string url(const std::string& database = "postgres") const;
  // Creates a new, empty database with a name of its own and gives its
  // URL. Throws std::runtime_error when the server refuses.
  std::string createDatabase();
  // Runs one SQL command (as the superuser) in database and gives the
  // first column of the first row ("" for none). Throws on an error.
  std::string query(const std::string& database, const std::string& sql);

  // How stop ends the server: Fast ends the sessions and shuts down
  // cleanly; Immediate quits without a checkpoint, as after a crash.
  enum class StopMode { Fast, Immediate };
  // Stops the server and waits until its processes are gone.
  void stop(StopMode mode = StopMode::Fast);
  // Starts it again on the same port and data; throws when it does not.
  void start();
  bool running() const { return proc_ != nullptr; }
  // The server's log (its standard error) since its last start.
  std::string log() const;

 private:
  TempDir dir_{"quillpost-pg"};
  std::string data_;
  int port_ = 0;
  int databases_ = 0;
  std::unique_ptr<Subprocess> proc_;
  std::string lastLog_;  // the log of the last run, once it has ended
};

// The test process's shared server, started at the first call and killed
// at exit. Throws std::runtime_error when it cannot start.
PostgresServer& sharedPostgres();

}  // namespace qp::testing
