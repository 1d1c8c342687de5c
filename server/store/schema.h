// The store's schema, written once for both dialects: its tables' column
// lists (what the SQL store reads and `migrate` copies), and the steps that
// bring a database of either kind to the current version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qp::server {

// How a column's values travel: a number, an identifier's text, a client's
// text kept byte for byte, or bytes (see SqlArg).
enum class ColKind { Int, Real, Text, Free, Blob };

struct Column {
  const char* name;
  ColKind kind;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
  const char* identity;  // the column numbered by the database, or nullptr
};

// Every table a service's data lives in, parents before children (the
// rate limits' tables, which hold nothing lasting, are not among them).
const std::vector<Table>& tables();
// One table by name; the program's own names only.
const Table& table(const char* name);
// "a, b, c": the table's columns in their order.
std::string columnList(const Table& t);
// The position of a column in the table's list.
int columnIndex(const Table& t, const char* column);

// One schema step: its statements in the dialect's words, and the version
// it brings the database to.
struct SchemaStep {
  std::string sql;
  int64_t version = 0;
};

// The current version of the schema.
int64_t schemaVersionNow();

// The steps that bring a database of dialect ("sqlite" or "postgres") at
// version (0: a new, empty one) to schemaVersionNow(), in order.
std::vector<SchemaStep> schemaSteps(const char* dialect, int64_t version);

}  // namespace qp::server
