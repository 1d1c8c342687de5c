#include "server/store/schema.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qp::server {
namespace {

// The schema as of version 4, the first written once for both dialects,
// in type words that each dialect spells its own way (typeWord).
constexpr const char* kSchema4 = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value {BLOB} NOT NULL);
CREATE TABLE users(
  id {ID},
  email TEXT NOT NULL UNIQUE,
  created_at {INT} NOT NULL);
CREATE TABLE tokens(
  id {ID},
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name {FREE} NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  created_at {INT} NOT NULL,
  last_used_at {INT} NOT NULL DEFAULT 0,
  UNIQUE(user_id, name));
CREATE TABLE codes(
  email TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  expires_at {INT} NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions(
  hash TEXT PRIMARY KEY,
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at {INT} NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX sessions_by_time ON sessions(expires_at);
CREATE TABLE events(
  seq {SERIAL},
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  data {FREE} NOT NULL,
  created_at {INT} NOT NULL);
CREATE INDEX events_by_user ON events(user_id, seq);
CREATE INDEX events_by_time ON events(created_at);
CREATE TABLE questions(
  id TEXT PRIMARY KEY,
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  prompt {FREE} NOT NULL,
  options {BLOB} NOT NULL,
  allow_multiple INTEGER NOT NULL,
  timeout_seconds {INT} NOT NULL,
  tool {FREE} NOT NULL,
  topic {FREE} NOT NULL,
  created_at {INT} NOT NULL,
  expires_at {INT} NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  answer_selected {BLOB},
  answer_text {FREE},
  closed_at {INT},
  received INTEGER NOT NULL DEFAULT 0,
  seq {INT} NOT NULL);
CREATE INDEX questions_by_user ON questions(user_id, seq);
CREATE INDEX questions_pending ON questions(state, expires_at);
CREATE INDEX questions_closed ON questions(closed_at);
CREATE INDEX questions_resume ON questions(user_id, prompt, seq);
CREATE TABLE notifications(
  id TEXT PRIMARY KEY,
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  body {FREE} NOT NULL,
  tool {FREE} NOT NULL,
  topic {FREE} NOT NULL,
  created_at {INT} NOT NULL,
  seq {INT} NOT NULL);
CREATE INDEX notifications_by_user ON notifications(user_id, seq);
CREATE INDEX notifications_by_time ON notifications(created_at);
CREATE TABLE browser_sessions(
  hash TEXT PRIMARY KEY,
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at {INT} NOT NULL);
CREATE INDEX browser_sessions_by_time ON browser_sessions(expires_at);
CREATE TABLE push_subscriptions(
  endpoint {FREE} PRIMARY KEY,
  user_id {INT} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  p256dh {BLOB} NOT NULL,
  auth {BLOB} NOT NULL,
  created_at {INT} NOT NULL);
CREATE INDEX push_subscriptions_by_user ON push_subscriptions(user_id);
)sql" R"sql(
CREATE TABLE rate_buckets(
  key TEXT PRIMARY KEY,
  tokens {REAL} NOT NULL,
  at {INT} NOT NULL);
CREATE INDEX rate_buckets_by_time ON rate_buckets(at);
CREATE TABLE rate_windows(
  key TEXT NOT NULL,
  at {INT} NOT NULL);
CREATE INDEX rate_windows_by_key ON rate_windows(key, at);
CREATE INDEX rate_windows_by_time ON rate_windows(at);
)sql";

// The rate limits' tables (the end of kSchema4), which PostgreSQL's
// version 2 added and SQLite gains at version 4.
std::string_view rateTables() { return std::strstr(kSchema4, "CREATE TABLE rate_buckets"); }

// A part of kSchema4: from the statement that starts with `from` up to
// the one that starts with `to`.
std::string_view schemaPart(const char* from, const char* to) {
  const char* start = std::strstr(kSchema4, from);
  return {start, static_cast<size_t>(std::strstr(start, to) - start)};
}

// The steps that made the databases before version 4, one list per
// dialect as they were shipped; a database made before then runs the
// rest of its own list, then joins at version 4.
const char* const kSqliteBefore4[] = {
    // 2: the resume look-up by user and prompt, newest first.
    R"sql(
DROP INDEX questions_resume;
CREATE INDEX questions_resume ON questions(user_id, prompt, seq);
)sql",
    // 3: the web app's signed-in browsers and their push subscriptions:
    // their part of kSchema4 (sqliteStep3).
    nullptr,
};

// The steps after version 4, written once, in type words: a new column is
// its place in tables() plus one step here.
constexpr std::array<const char*, 5> kSteps{
    // 5: whether an item has been on one of its user's screens, and
    // notifications dismissed (hidden until retention deletes them). What
    // was there before counts as seen.
    R"sql(
ALTER TABLE questions ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE notifications ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE notifications ADD COLUMN dismissed INTEGER NOT NULL DEFAULT 0;
UPDATE questions SET seen = 1;
UPDATE notifications SET seen = 1;
)sql",
    // 6: each token's scope ("agent" or "full"); the tokens made before
    // scopes existed keep full rights, so no set-up breaks silently.
    R"sql(
ALTER TABLE tokens ADD COLUMN scope TEXT NOT NULL DEFAULT 'full';
)sql",
    // 7: a question's key, found only by itself (a hook's answer applies
    // to one request), and whether it was withdrawn rather than expired.
    R"sql(
ALTER TABLE questions ADD COLUMN qkey {FREE};
ALTER TABLE questions ADD COLUMN withdrawn INTEGER NOT NULL DEFAULT 0;
CREATE INDEX questions_by_key ON questions(user_id, qkey);
)sql",
    // 8: who answered (the token's name or the browser's device), and
    // each browser session's device and start, for its user's list.
    R"sql(
ALTER TABLE questions ADD COLUMN answered_by {FREE};
ALTER TABLE browser_sessions ADD COLUMN device {FREE} NOT NULL DEFAULT '';
ALTER TABLE browser_sessions ADD COLUMN created_at {INT} NOT NULL DEFAULT 0;
)sql",
    // 9: the credential each push subscription belongs to (it ends with
    // it); those made before belong to their user alone, as they did.
    R"sql(
ALTER TABLE push_subscriptions ADD COLUMN credential TEXT NOT NULL DEFAULT '';
)sql",
};

// A type word as the dialect spells it.
const char* typeWord(bool pg, std::string_view word) {
  if (word == "ID") return pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
  if (word == "SERIAL") {
    return pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  }
  if (word == "INT") return pg ? "BIGINT" : "INTEGER";
  if (word == "FREE") return pg ? "BYTEA" : "TEXT";
  if (word == "BLOB") return pg ? "BYTEA" : "BLOB";
  if (word == "REAL") return pg ? "DOUBLE PRECISION" : "REAL";
  throw std::logic_error("unknown type word in the schema");
}

// sql with its type words spelt for the dialect.
std::string spell(bool pg, std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 256);
  size_t at = 0;
  while (at < sql.size()) {
    size_t open = sql.find('{', at);
    if (open == std::string_view::npos) break;
    size_t close = sql.find('}', open);
    out.append(sql.substr(at, open - at));
    out += typeWord(pg, sql.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  out.append(sql.substr(at));
  return out;
}

}  // namespace

const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"meta", {{"key", ColKind::Text}, {"value", ColKind::Blob}}, nullptr},
      {"users", {{"id", ColKind::Int}, {"email", ColKind::Text}, {"created_at", ColKind::Int}}, "id"},
      {"tokens",
       {{"id", ColKind::Int},
        {"user_id", ColKind::Int},
        {"name", ColKind::Free},
        {"hash", ColKind::Text},
        {"created_at", ColKind::Int},
        {"last_used_at", ColKind::Int},
        {"scope", ColKind::Text}},
       "id"},
      {"codes",
       {{"email", ColKind::Text}, {"digest", ColKind::Text}, {"expires_at", ColKind::Int}, {"tries", ColKind::Int}},
       nullptr},
      {"sessions",
       {{"hash", ColKind::Text}, {"user_id", ColKind::Int}, {"expires_at", ColKind::Int}, {"used", ColKind::Int}},
       nullptr},
      {"events",
       {{"seq", ColKind::Int},
        {"user_id", ColKind::Int},
        {"kind", ColKind::Text},
        {"data", ColKind::Free},
        {"created_at", ColKind::Int}},
       "seq"},
      {"questions",
       {{"id", ColKind::Text},
        {"user_id", ColKind::Int},
        {"prompt", ColKind::Free},
        {"options", ColKind::Blob},
        {"allow_multiple", ColKind::Int},
        {"timeout_seconds", ColKind::Int},
        {"tool", ColKind::Free},
        {"topic", ColKind::Free},
        {"created_at", ColKind::Int},
        {"expires_at", ColKind::Int},
        {"state", ColKind::Int},
        {"answer_selected", ColKind::Blob},
        {"answer_text", ColKind::Free},
        {"closed_at", ColKind::Int},
        {"received", ColKind::Int},
        {"seq", ColKind::Int},
        {"seen", ColKind::Int},
        {"qkey", ColKind::Free},
        {"withdrawn", ColKind::Int},
        {"answered_by", ColKind::Free}},
       nullptr},
      {"notifications",
       {{"id", ColKind::Text},
        {"user_id", ColKind::Int},
        {"body", ColKind::Free},
        {"tool", ColKind::Free},
        {"topic", ColKind::Free},
        {"created_at", ColKind::Int},
        {"seq", ColKind::Int},
        {"seen", ColKind::Int},
        {"dismissed", ColKind::Int}},
       nullptr},
      {"browser_sessions",
       {{"hash", ColKind::Text},
        {"user_id", ColKind::Int},
        {"expires_at", ColKind::Int},
        {"device", ColKind::Free},
        {"created_at", ColKind::Int}},
       nullptr},
      {"push_subscriptions",
       {{"endpoint", ColKind::Free},
        {"user_id", ColKind::Int},
        {"p256dh", ColKind::Blob},
        {"auth", ColKind::Blob},
        {"created_at", ColKind::Int},
        {"credential", ColKind::Text}},
       nullptr},
  };
  return all;
}

const Table& table(const char* name) {
  for (const Table& t : tables()) {
    if (std::strcmp(t.name, name) == 0) return t;
  }
  throw std::logic_error("no such table in the schema");
}

std::string columnList(const Table& t) {
  std::string out;
  for (const Column& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

int columnIndex(const Table& t, const char* column) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (std::strcmp(t.columns[i].name, column) == 0) return static_cast<int>(i);
  }
  throw std::logic_error("no such column in the schema");
}

int64_t schemaVersionNow() { return 4 + static_cast<int64_t>(kSteps.size()); }

std::vector<SchemaStep> schemaSteps(const char* dialect, int64_t version) {
  const bool pg = std::strcmp(dialect, "postgres") == 0;
  std::vector<SchemaStep> out;
  if (version == 0) {
    out.push_back({spell(pg, kSchema4), 4});
  } else if (version < 4) {
    if (pg) {
      // PostgreSQL's version 1 was the SQLite's 3; its 2 added the rate
      // limits' tables, and 4 changed nothing of it.
      if (version < 2) out.push_back({spell(pg, rateTables()), 2});
      out.push_back({"", 4});
    } else {
      for (int64_t v = version; v < 3; ++v) {
        const char* step = kSqliteBefore4[v - 1];
        out.push_back({step != nullptr ? std::string(step)
                                       : spell(pg, schemaPart("CREATE TABLE browser_sessions", "CREATE TABLE rate_buckets")),
                       v + 1});
      }
      out.push_back({spell(pg, rateTables()) + std::string(schemaPart("CREATE INDEX sessions_by_time", "CREATE TABLE")), 4});
    }
  }
  for (int64_t v = std::max<int64_t>(version, 4); v < schemaVersionNow(); ++v) {
    out.push_back({spell(pg, kSteps.at(static_cast<size_t>(v - 4))), v + 1});
  }
  return out;
}

}  // namespace qp::server
