// Moving a service from its SQLite file to PostgreSQL: every row of
// every table (users, tokens, codes, sessions, questions, notifications,
// events, browser sessions, push subscriptions, and the server's own
// secret and push key), ids kept, in one transaction, counted on both
// sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace qp::server {

// How many rows of one table were copied.
struct TableCount {
  std::string table;
  int64_t rows = 0;
};

// Copies the SQLite database at path (brought up to date first) into the
// PostgreSQL database at url (its schema made if need be), which must
// hold no data. Nothing is copied unless everything is: an error leaves
// the target as it was. Fails when a table's count differs afterwards.
Result<std::vector<TableCount>> copySqliteToPostgres(const std::string& path, const std::string& url);

}  // namespace qp::server
