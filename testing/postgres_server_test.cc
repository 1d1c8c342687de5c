#include "testing/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <stdexcept>

namespace qp::testing {
namespace {

TEST(PostgresServer, SharedServerGivesFreshDatabases) {
  PostgresServer& pg = sharedPostgres();
  EXPECT_EQ(&pg, &sharedPostgres());
  std::string a = pg.createDatabase();
  std::string b = pg.createDatabase();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("postgres://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/", 0), 0U) << a;
  // The URL works with libpq as it is; the database is empty and its own.
  PGconn* conn = PQconnectdb(a.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "CREATE TABLE t(x int); INSERT INTO t VALUES (7)");
  EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  std::string dbA = a.substr(a.rfind('/') + 1);
  std::string dbB = b.substr(b.rfind('/') + 1);
  EXPECT_EQ(pg.query(dbA, "SELECT x FROM t"), "7");
  EXPECT_THROW(pg.query(dbB, "SELECT x FROM t"), std::runtime_error);
  // Not as root: the server refuses that.
  EXPECT_NE(pg.query("postgres", "SELECT current_setting('data_directory')"), "");
}

TEST(PostgresServer, RestartsKeepingItsData) {
  PostgresServer pg;
  std::string db = pg.createDatabase();
  std::string name = db.substr(db.rfind('/') + 1);
  pg.query(name, "CREATE TABLE t(x int); INSERT INTO t VALUES (1)");
  // A connection open across the restart breaks; a new one works.
  PGconn* conn = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  pg.stop();
  EXPECT_FALSE(pg.running());
  EXPECT_THROW(pg.query(name, "SELECT 1"), std::runtime_error);
  pg.start();
  PGresult* res = PQexec(conn, "SELECT 1");
  EXPECT_NE(PQresultStatus(res), PGRES_TUPLES_OK);
  PQclear(res);
  PQfinish(conn);
  EXPECT_EQ(pg.query(name, "SELECT x FROM t"), "1");
  // After a crash-like stop, recovery keeps the committed rows.
  pg.query(name, "INSERT INTO t VALUES (2)");
  pg.stop(PostgresServer::StopMode::Immediate);
  pg.start();
  EXPECT_EQ(pg.query(name, "SELECT sum(x) FROM t"), "3");
  EXPECT_NE(pg.log().find("ready to accept connections"), std::string::npos);
}

}  // namespace
}  // namespace qp::testing
