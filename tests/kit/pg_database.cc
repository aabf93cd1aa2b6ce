// A fresh database per test on the test server.
#include "tests/kit/pg_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace qorzl::test {

namespace {

// Unique across the processes ctest runs at once and across the tests of one process.
std::string fresh_name() {
  static std::atomic<int> serial{0};
  std::random_device rd;
  return "qorzl_t" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + "_" +
         std::to_string(rd() % 1000000);
}

}  // namespace

PgDatabase::PgDatabase() {
  const char* server = std::getenv(kPgServerVariable);
  if (!server || !*server) {
    skipped_ = true;
    error_ = std::string(kPgServerVariable) +
             " is not set: no PostgreSQL server for this test (ctest starts one and sets it)";
    return;
  }
  admin_ = PQconnectdb((std::string(server) + " connect_timeout=30").c_str());
  if (PQstatus(admin_) != CONNECTION_OK) {
    error_ = std::string("cannot reach the test PostgreSQL server: ") + PQerrorMessage(admin_);
    return;
  }
  PQsetNoticeProcessor(admin_, [](void*, const char*) {}, nullptr);
  name_ = fresh_name();
  // template0 takes no connections, so tests making databases at once never collide on it.
  std::string why;
  if (!exec("CREATE DATABASE \"" + name_ + "\" TEMPLATE template0", &why)) {
    error_ = "cannot make the test database " + name_ + ": " + why;
    name_.clear();
    return;
  }
  // A later keyword wins in a conninfo, so this names the test's database over the server's.
  conninfo_ = std::string(server) + " dbname=" + name_;
}

PgDatabase::~PgDatabase() {
  if (admin_ && !name_.empty()) exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  PQfinish(admin_);
}

bool PgDatabase::exec(const std::string& sql, std::string* why) {
  PGresult* r = PQexec(admin_, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok && why) *why = PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

bool PgDatabase::exec_here(const std::string& sql, std::string* why) {
  PGconn* c = PQconnectdb(conninfo_.c_str());
  bool ok = false;
  if (PQstatus(c) != CONNECTION_OK) {
    if (why) *why = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok && why) *why = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

int PgDatabase::end_sessions() {
  const std::string sql =
      "SELECT count(pg_terminate_backend(pid, 60000)) FROM pg_stat_activity WHERE datname = '" + name_ +
      "' AND pid <> pg_backend_pid()";
  PGresult* r = PQexec(admin_, sql.c_str());
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  return n;
}

}  // namespace qorzl::test
