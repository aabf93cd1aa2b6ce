// The per-test databases on the test server: each its own, usable, and gone afterwards.
#include "tests/kit/pg_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

namespace qorzl::test {
namespace {

// Runs sql on a new session of conninfo; the first value of its result, or "ERROR: ...".
std::string query(const std::string& conninfo, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) return std::string("ERROR: ") + PQerrorMessage(c.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
  switch (PQresultStatus(r.get())) {
    case PGRES_TUPLES_OK: return PQntuples(r.get()) ? PQgetvalue(r.get(), 0, 0) : "";
    case PGRES_COMMAND_OK: return "";
    default: return std::string("ERROR: ") + PQresultErrorMessage(r.get());
  }
}

TEST(PgTestDatabase, EachTestHasItsOwnDatabaseAndItIsDroppedAfter) {
  std::string first_conninfo;
  {
    PgDatabase a;
    QORZL_REQUIRE_PG(a);
    PgDatabase b;
    QORZL_REQUIRE_PG(b);
    EXPECT_NE(a.name(), b.name());
    EXPECT_EQ(query(a.conninfo(), "SELECT current_database()"), a.name());
    EXPECT_EQ(query(a.conninfo(), "CREATE TABLE t(x int)"), "");
    EXPECT_EQ(query(a.conninfo(), "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
    EXPECT_EQ(query(b.conninfo(), "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0");
    first_conninfo = a.conninfo();
  }
  // Dropped, even with no session left open on it.
  EXPECT_EQ(query(first_conninfo, "SELECT 1").rfind("ERROR:", 0), 0u);
}

TEST(PgTestDatabase, EndSessionsCutsTheTestsOwnSessionsOnly) {
  PgDatabase db;
  QORZL_REQUIRE_PG(db);
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db.conninfo().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(db.end_sessions(), 1);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), "SELECT 1"), &PQclear);
  EXPECT_NE(PQresultStatus(r.get()), PGRES_TUPLES_OK);
  EXPECT_TRUE(db.exec("SELECT 1"));  // the administrative session is still there
}

}  // namespace
}  // namespace qorzl::test
