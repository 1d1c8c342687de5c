// Opening the store that a --db value names: a postgres:// or
// postgresql:// URL opens PostgreSQL, anything else is a SQLite file.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "server/store/store.h"

namespace qp::server {

// Opens the store at db (see openSqliteStore and openPgStore).
Result<std::unique_ptr<Store>> openStore(const std::string& db);

// db as messages show it: a URL without its password, a path as it is.
std::string describeDb(const std::string& db);

}  // namespace qp::server
