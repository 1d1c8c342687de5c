// The Store on a PostgreSQL database through libpq, for several service
// instances sharing one database: the same behaviour as the SQLite
// store, parameterised statements only, one transaction per method.
// Each change that may wake a waiter elsewhere also notifies the wake
// channel (server/store/wake.h) in its transaction. Used from one thread
// at a time, over one connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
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

}  // namespace qp::server
