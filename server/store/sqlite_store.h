// SQLite, an embedded file for one instance: the SQL store
// (server/store/sql_store) over a connection of this dialect, in WAL mode,
// prepared statements only. Used from one thread at a time (the store's
// thread, or a command-line command).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "server/store/store.h"

namespace qp::server {

// Opens (creating when missing) the database at path and brings its
// schema up to date. Missing directories are made with mode 0700 and a
// new file with mode 0600. ":memory:" gives a private in-memory database.
// Errors name the path and SQLite's reason.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace qp::server
