// PostgreSQL through libpq, for several service instances sharing one
// database: the SQL store (server/store/sql_store) over a connection of
// this dialect, parameterised statements only. What other instances must
// hear of is notified on the wake channel (server/store/wake.h) at the end
// of each transaction. Each store is used from one thread at a time, over
// one connection; the service's pool (server/store/executor) opens one
// per thread (Store::openAnother).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/store/sql.h"
#include "server/store/store.h"

namespace qp::server {

// Whether a --db value names a PostgreSQL database (a postgres:// or
// postgresql:// URL) rather than a SQLite file.
bool isPostgresUrl(std::string_view db);

// The URL with any password in it replaced by "***", for messages.
std::string redactUrl(const std::string& url);

// Connects to the database at url (libpq's URL, with libpq's environment
// variables, PGPASSWORD and the like, filling in what it leaves out) and
// brings its schema up to date, once even when several instances start
// at once. A call that finds the connection lost reconnects once; when
// that fails too, it fails with the reason. Errors never show a password.
Result<std::unique_ptr<Store>> openPgStore(const std::string& url);

// A bare connection to the database at url, its schema untouched (for
// copying into it); errors as openPgStore's.
Result<std::unique_ptr<SqlConn>> connectPg(const std::string& url);

}  // namespace qp::server
