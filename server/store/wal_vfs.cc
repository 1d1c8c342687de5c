#include "server/store/wal_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qp::server {
namespace {

// A frame's header in the log: the page number, then the database's size
// in pages, which only a commit frame has (non-zero).
constexpr int kFrameHeader = 24;
// Gathered writes go out at this size even before a commit (a large
// transaction).
constexpr size_t kMaxGathered = size_t{4} << 20;
// The most the default VFS writes in one call: it takes no more than a
// page's worth (at most 64 KiB) at a time.
constexpr size_t kMaxWrite = size_t{64} << 10;

// Writes to the log not yet made: `bytes` belong at `offset` onwards.
struct Gathered {
  std::vector<char> bytes;
  sqlite3_int64 offset = 0;
  bool commitPageNext = false;  // the last write was a commit frame's header
};

// An open log: this, then the default VFS's file (at kRealOffset).
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  Gathered* gathered;
};

constexpr int kRealOffset = (static_cast<int>(sizeof(LogFile)) + 15) / 16 * 16;

sqlite3_vfs* g_real = nullptr;  // the wrapped VFS, set once at registration

LogFile* logOf(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods* realOf(LogFile* l) { return l->real->pMethods; }

// Makes the gathered writes; SQLite's result code of the writes.
int flush(LogFile* l) {
  Gathered& g = *l->gathered;
  int rc = SQLITE_OK;
  for (size_t at = 0; at < g.bytes.size() && rc == SQLITE_OK; at += kMaxWrite) {
    const size_t n = std::min(kMaxWrite, g.bytes.size() - at);
    rc = realOf(l)->xWrite(l->real, g.bytes.data() + at, static_cast<int>(n), g.offset + static_cast<sqlite3_int64>(at));
  }
  g.bytes.clear();
  g.commitPageNext = false;
  return rc;
}

int logClose(sqlite3_file* f) {
  LogFile* l = logOf(f);
  int rc = flush(l);
  int closed = realOf(l)->xClose(l->real);
  delete l->gathered;
  l->gathered = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int logRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  LogFile* l = logOf(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return realOf(l)->xRead(l->real, buf, amount, offset);
}

// Whether a write is a commit frame's header: its page completes a
// transaction and must never wait in memory.
bool isCommitHeader(const char* p, int amount) {
  return amount == kFrameHeader && (p[4] | p[5] | p[6] | p[7]) != 0;
}

int logWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  LogFile* l = logOf(f);
  Gathered& g = *l->gathered;
  // Read before any flush, which forgets it.
  const bool commitPage = g.commitPageNext;
  if (!g.bytes.empty() && offset != g.offset + static_cast<sqlite3_int64>(g.bytes.size())) {
    if (int rc = flush(l); rc != SQLITE_OK) return rc;
  }
  const auto* p = static_cast<const char*>(buf);
  if (g.bytes.empty()) g.offset = offset;
  try {
    g.bytes.insert(g.bytes.end(), p, p + amount);
  } catch (const std::bad_alloc&) {
    // Nothing gathered for this write: it is made on its own, after what
    // was gathered. A commit frame's header written so still announces its
    // page, which then goes out at once (gathered or, again, on its own).
    if (int rc = flush(l); rc != SQLITE_OK) return rc;
    int rc = realOf(l)->xWrite(l->real, buf, amount, offset);
    g.commitPageNext = rc == SQLITE_OK && isCommitHeader(p, amount);
    return rc;
  }
  g.commitPageNext = isCommitHeader(p, amount);
  // The commit frame's page completes the transaction in the log: it is
  // written before SQLite tells any reader of the commit.
  if (commitPage || g.bytes.size() >= kMaxGathered) return flush(l);
  return SQLITE_OK;
}

int logTruncate(sqlite3_file* f, sqlite3_int64 size) {
  LogFile* l = logOf(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return realOf(l)->xTruncate(l->real, size);
}

int logSync(sqlite3_file* f, int flags) {
  LogFile* l = logOf(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return realOf(l)->xSync(l->real, flags);
}

int logFileSize(sqlite3_file* f, sqlite3_int64* size) {
  LogFile* l = logOf(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return realOf(l)->xFileSize(l->real, size);
}

int logLock(sqlite3_file* f, int level) { return realOf(logOf(f))->xLock(logOf(f)->real, level); }
int logUnlock(sqlite3_file* f, int level) { return realOf(logOf(f))->xUnlock(logOf(f)->real, level); }
int logCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(logOf(f))->xCheckReservedLock(logOf(f)->real, out);
}

int logFileControl(sqlite3_file* f, int op, void* arg) {
  LogFile* l = logOf(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return realOf(l)->xFileControl(l->real, op, arg);
}

int logSectorSize(sqlite3_file* f) { return realOf(logOf(f))->xSectorSize(logOf(f)->real); }
int logDeviceCharacteristics(sqlite3_file* f) { return realOf(logOf(f))->xDeviceCharacteristics(logOf(f)->real); }

// Shared memory belongs to the database file, never to its log; these
// forward all the same.
int logShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  LogFile* l = logOf(f);
  if (realOf(l)->iVersion < 2) return SQLITE_IOERR;
  return realOf(l)->xShmMap(l->real, page, size, extend, out);
}
int logShmLock(sqlite3_file* f, int offset, int n, int flags) {
  LogFile* l = logOf(f);
  if (realOf(l)->iVersion < 2) return SQLITE_IOERR;
  return realOf(l)->xShmLock(l->real, offset, n, flags);
}
void logShmBarrier(sqlite3_file* f) {
  LogFile* l = logOf(f);
  if (realOf(l)->iVersion >= 2) realOf(l)->xShmBarrier(l->real);
}
int logShmUnmap(sqlite3_file* f, int deleteFlag) {
  LogFile* l = logOf(f);
  if (realOf(l)->iVersion < 2) return SQLITE_IOERR;
  return realOf(l)->xShmUnmap(l->real, deleteFlag);
}

int logFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  LogFile* l = logOf(f);
  *out = nullptr;
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  if (realOf(l)->iVersion < 3) return SQLITE_OK;
  return realOf(l)->xFetch(l->real, offset, amount, out);
}
int logUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  LogFile* l = logOf(f);
  if (realOf(l)->iVersion < 3) return SQLITE_OK;
  return realOf(l)->xUnfetch(l->real, offset, p);
}

const sqlite3_io_methods kLogMethods = {
    3,           logClose,        logRead,          logWrite,        logTruncate,
    logSync,     logFileSize,     logLock,          logUnlock,       logCheckReservedLock,
    logFileControl, logSectorSize, logDeviceCharacteristics, logShmMap, logShmLock,
    logShmBarrier, logShmUnmap,   logFetch,         logUnfetch,
};

// Opens the log wrapped; every other file is the default VFS's own.
int gatherOpen(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_real->xOpen(g_real, name, file, flags, outFlags);
  auto* l = new (file) LogFile{};
  l->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  int rc = g_real->xOpen(g_real, name, l->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  l->gathered = new (std::nothrow) Gathered;
  if (l->gathered == nullptr) {
    realOf(l)->xClose(l->real);
    return SQLITE_NOMEM;
  }
  l->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

}  // namespace

const char* walGatheringVfs() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return nullptr;
    // Everything but opening is the default VFS's, called with its own
    // data (pAppData) as it expects.
    static sqlite3_vfs vfs = *real;
    g_real = real;
    vfs.szOsFile = kRealOffset + real->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = "quillpost-wal-gathering";
    vfs.xOpen = gatherOpen;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

}  // namespace qp::server
