/*
 * Runs a real PostgreSQL server as a child process and lets tests query it through libpq. The
 * constructor copies a cached initdb directory, picks a port and calls start(), which spawns the
 * server through setpriv and waits for its ready line on standard error. A non-null proc_ means
 * the server is running; stop() saves the log before clearing it, so log() answers in both states.
 * Port and data directory outlive a stop, so URLs given out earlier work again after start(). The
 * object does no locking of its own.
 */
#include "testing/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qp::testing {
namespace {

// Debian's PostgreSQL 15 (scripts/install-deps.sh installs it).
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// The unprivileged account the server runs as: the package's own
// "postgres" user, else "nobody".
struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The first account that exists wins. getpwnam returns static storage, so the ids are copied out
// at once.
RunAs runAs() {
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* pw = ::getpwnam(name)) return RunAs{name, pw->pw_uid, pw->pw_gid};
  }
  throw std::runtime_error("no unprivileged user (postgres or nobody) to run PostgreSQL as");
}

// The command line that runs program with args as that user; the
// process gets SIGKILL when the thread that started it ends.
RunOptions asUser(const RunAs& user, const std::string& program, std::vector<std::string> args) {
  RunOptions opts;
  // setpriv insists on a choice about supplementary groups when the gid changes, hence
  // --clear-groups. It then execs the program in place, so signals sent to the child's pid reach
  // PostgreSQL itself.
  opts.args = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--clear-groups",
               "--pdeathsig=KILL", "--", program};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  // Untranslated messages matter: start() and the constructor search the log for English text.
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  return opts;
}

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// The data directory that initdb makes, made once per machine and user
// (under a lock, renamed into place when whole) and copied for each
// server: initdb takes a second, a copy a few milliseconds.
std::string templateDir(const RunAs& user) {
  std::string dir = tempRoot() + "/quillpost-pg15-template-" + user.name;
  std::string lockPath = dir + ".lock";
  // Close-on-exec keeps initdb from inheriting the descriptor, which would hold the lock for as
  // long as that copy stayed open.
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock " + lockPath);
  }
  struct stat st {};
  // The directory appears under this name only by the rename below, so finding PG_VERSION means
  // initdb finished. The owner must match because PostgreSQL refuses a data directory that belongs
  // to another user.
  bool ready = ::stat((dir + "/PG_VERSION").c_str(), &st) == 0 && st.st_uid == user.uid;
  // Failures are collected here, not thrown, so that the lock is released first.
  std::string error;
  if (!ready) {
    std::string work = dir + ".work";
    // Clears what an interrupted run left, and a template that failed the check; rename cannot
    // replace a directory that has files in it.
    runBinary("/bin/rm", RunOptions{{"-rf", work, dir}, {}, "", false, ""});
    if (::mkdir(work.c_str(), 0700) != 0 || ::chown(work.c_str(), user.uid, user.gid) != 0) {
      error = "cannot make " + work;
    } else {
      RunResult r = runBinary("/usr/bin/setpriv",
                              asUser(user, std::string(kBinDir) + "/initdb",
                                     {"-D", work, "--auth=trust", "-U", "postgres", "--no-sync", "-E", "UTF8",
                                      "--locale=C", "--no-instructions"}),
                              std::chrono::seconds(120));
      if (!r.exited || r.status != 0) {
        error = "initdb failed: " + r.out + r.err;
      } else if (::rename(work.c_str(), dir.c_str()) != 0) {
        error = "cannot rename " + work;
      }
    }
  }
  ::close(lock);
  if (!error.empty()) throw std::runtime_error(error);
  return dir;
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  // The port in the address stays 0, so the kernel picks one and getsockname reads it back. The
  // socket is closed before returning so that the server can bind the port, which leaves a gap in
  // which another process may take it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

}  // namespace

PostgresServer::PostgresServer() {
  RunAs user = runAs();
  data_ = dir_ / "data";
  // -a keeps the owner and modes that the server needs. data_ must not exist yet, or cp would put
  // the copy inside it.
  RunResult copy = runBinary("/bin/cp", RunOptions{{"-a", templateDir(user), data_}, {}, "", false, ""});
  if (!copy.exited || copy.status != 0) throw std::runtime_error("cannot copy the template data: " + copy.err);
  // A port taken between choosing and binding is tried once more.
  for (int attempt = 0;; attempt++) {
    port_ = freePort();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // Attempts 0 and 1 can go round again and attempt 2 rethrows, so at most three ports are
      // tried. Any failure other than a bind error is passed on at once.
      if (attempt == 2 || log().find("could not bind") == std::string::npos) throw;
    }
  }
}

PostgresServer::~PostgresServer() {
  if (proc_ != nullptr) stop(StopMode::Immediate);
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

void PostgresServer::start() {
  if (proc_ != nullptr) return;
  RunAs user = runAs();
  // Durability settings off: the tests kill servers, not machines.
  RunOptions opts = asUser(user, std::string(kBinDir) + "/postgres",
                           {"-D", data_, "-p", std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c",
                            "unix_socket_directories=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                            "max_connections=200"});
  proc_ = std::make_unique<Subprocess>("/usr/bin/setpriv", opts);
  // Also returns false as soon as the server's output ends, so a server that exits early does not
  // cost the full minute.
  if (!proc_->waitForErr("database system is ready to accept connections", std::chrono::seconds(60))) {
    std::string log = proc_->errSoFar();
    proc_->signal(SIGKILL);
    proc_->wait();
    lastLog_ = log;
    // Without this reset the constructor's next attempt would return early from start().
    proc_.reset();
    throw std::runtime_error("PostgreSQL did not start: " + log);
  }
}

void PostgresServer::stop(StopMode mode) {
  if (proc_ == nullptr) return;
  // PostgreSQL takes SIGINT as a fast shutdown and SIGQUIT as an immediate one.
  proc_->signal(mode == StopMode::Fast ? SIGINT : SIGQUIT);
  RunResult r = proc_->wait(std::chrono::seconds(30));
  lastLog_ = r.err;
  proc_.reset();
}

std::string PostgresServer::log() const { return proc_ != nullptr ? proc_->errSoFar() : lastLog_; }

std::string PostgresServer::query(const std::string& database, const std::string& sql) {
  PGconn* conn = PQconnectdb(url(database).c_str());
  std::string error;
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    // With several statements in sql, PQexec gives the result of the last one run.
    PGresult* res = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(res);
    } else if (st == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
      // The text belongs to res, so it is copied before PQclear. An SQL NULL also comes back as
      // "".
      out = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
  }
  PQfinish(conn);
  if (!error.empty()) throw std::runtime_error("PostgreSQL: " + sql + ": " + error);
  return out;
}

std::string PostgresServer::createDatabase() {
  // The counter survives restarts, so names do not repeat on one server: test1, test2 and so on.
  std::string name = "test" + std::to_string(++databases_);
  query("postgres", "CREATE DATABASE " + name);
  return url(name);
}

PostgresServer& sharedPostgres() {
  // Destroyed at exit, which stops it.
  static PostgresServer server;
  return server;
}

}  // namespace qp::testing
