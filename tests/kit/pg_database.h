// A fresh PostgreSQL database for one test, on the throwaway server that ctest starts
// (scripts/pg_test_server.sh; QORZL_TEST_PG holds its conninfo): made under a name no other
// test uses, dropped when the object goes. A test binary run by hand without the variable
// skips the tests that need one; ctest always sets it, so there they never skip.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace qorzl::test {

inline constexpr const char* kPgServerVariable = "QORZL_TEST_PG";

class PgDatabase {
 public:
  // Makes the database; on failure error() says why (skipped() when no server is named).
  PgDatabase();
  ~PgDatabase();  // drops the database, ending any session still on it
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  bool skipped() const { return skipped_; }
  const std::string& error() const { return error_; }  // empty when the database is ready
  const std::string& name() const { return name_; }
  // The server's conninfo naming this database, for the code under test.
  const std::string& conninfo() const { return conninfo_; }

  // Runs sql on the test's own administrative session (connected to the server's postgres
  // database, so it outlives any session it ends); false with *why on failure.
  bool exec(const std::string& sql, std::string* why = nullptr);
  // Runs sql in this database on a session of its own, as an operator with psql would;
  // false with *why on failure.
  bool exec_here(const std::string& sql, std::string* why = nullptr);
  // Ends every other session on this database, as a server restart or a network fault would,
  // and waits until they are gone; returns how many it ended, -1 on failure.
  int end_sessions();

 private:
  PGconn* admin_ = nullptr;
  bool skipped_ = false;
  std::string error_;
  std::string name_;
  std::string conninfo_;
};

}  // namespace qorzl::test

// In a test body or SetUp, with db a PgDatabase: skips the test when no server is named and
// fails it when the database could not be made.
#define QORZL_REQUIRE_PG(db)                                     \
  do {                                                           \
    if ((db).skipped()) GTEST_SKIP() << (db).error();            \
    ASSERT_TRUE((db).error().empty()) << (db).error();           \
  } while (0)
