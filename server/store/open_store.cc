/*
 * Routes a database name to its backend and its printable form, both by isPostgresUrl, so the two
 * agree.
 */
#include "server/store/open_store.h"

#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"

namespace qp::server {

Result<std::unique_ptr<Store>> openStore(const std::string& db) {
  return isPostgresUrl(db) ? openPgStore(db) : openSqliteStore(db);
}

std::string describeDb(const std::string& db) { return isPostgresUrl(db) ? redactUrl(db) : db; }

}  // namespace qp::server
