// The Store over SQL, written once for SQLite and PostgreSQL: every
// method's logic and statements, transactions and groups, the changes each
// mutation records, and the wake-ups other instances get at the end of a
// transaction, over one connection of either dialect (server/store/sql.h).
#pragma once

#include <memory>

#include "base/result.h"
#include "server/store/sql.h"
#include "server/store/store.h"

namespace qp::server {

// Brings the schema on conn up to date (server/store/schema) and gives the
// store over it; errors say which step failed and why.
Result<std::unique_ptr<Store>> openSqlStore(std::unique_ptr<SqlConn> conn);

}  // namespace qp::server
