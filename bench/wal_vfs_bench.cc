// The write-ahead log's gathering layer (server/store/wal_vfs) alone, on
// and off in the same run: one SQLite file each, WAL with synchronous=
// NORMAL as the service runs it, transactions of `rows` rows of the size
// of a notification with its event, committed one after another. Prints
// one line per setting: commits a second and system time per commit.
//
//   wal_vfs_bench [commits] [rows per commit] [rounds]
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/store/wal_vfs.h"

namespace {

double cpuSeconds(bool system) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const timeval& t = system ? u.ru_stime : u.ru_utime;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Figures {
  double commitsPerSecond = 0;
  double systemMicrosPerCommit = 0;
  double userMicrosPerCommit = 0;
};

// Runs the commits on a new file at path, through vfs (nullptr: SQLite's own).
Figures run(const std::string& path, const char* vfs, int commits, int rows) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, user_id INTEGER, body TEXT, data TEXT);"
               "CREATE INDEX t_by_user ON t(user_id, id);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(user_id, body, data) VALUES(?, ?, ?)", -1, &ins, nullptr);
  const std::string body(120, 'b');
  const std::string data(260, 'd');
  const double sys0 = cpuSeconds(true);
  const double usr0 = cpuSeconds(false);
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < commits; ++c) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int r = 0; r < rows; ++r) {
      sqlite3_bind_int64(ins, 1, (c * rows + r) % 64);
      sqlite3_bind_text(ins, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The service checkpoints off the commit path; here every 1000 commits.
    if (c % 1000 == 999) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f;
  f.commitsPerSecond = commits / secs;
  f.systemMicrosPerCommit = (cpuSeconds(true) - sys0) * 1e6 / commits;
  f.userMicrosPerCommit = (cpuSeconds(false) - usr0) * 1e6 / commits;
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  const std::string path = std::string(dir) + "/wal_vfs_bench.db";
  // Alternating, so that a change in the machine's load falls on both.
  for (int i = 0; i < rounds; ++i) {
    for (const char* vfs : {static_cast<const char*>(nullptr), qp::server::walGatheringVfs()}) {
      Figures f = run(path, vfs, commits, rows);
      std::printf("%s commits=%d rows=%d commits/s=%.0f sys_us/commit=%.2f user_us/commit=%.2f\n",
                  vfs == nullptr ? "off" : "on ", commits, rows, f.commitsPerSecond, f.systemMicrosPerCommit,
                  f.userMicrosPerCommit);
    }
  }
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  return 0;
}
