// The Store on an embedded SQLite file: WAL mode, versioned migrations,
// prepared statements only, one transaction per method. Used from one
// thread at a time (the event loop, or a command-line command).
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
