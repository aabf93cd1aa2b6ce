// The account database on each back end, for the suites that run on both from one table of
// cases: SQLite in a scratch folder, or PostgreSQL in the test's fresh database. Beside it, a
// plain connection of another program's to the same database.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>

#include "host/accounts.h"
#include "tests/accounts/scratch.h"
#include "tests/kit/pg_database.h"

namespace qorzl::testing {

// A plain session of the test's own on a PostgreSQL database, as another program holds one.
class PgSession {
 public:
  explicit PgSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  ::testing::AssertionResult exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    const std::string why = PQresultErrorMessage(r);
    PQclear(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sql << ": " << why;
  }
  // The first column of the first row of sql as text; "" when there is none.
  std::string value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                          ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

enum class Backend { sqlite, postgresql };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

// One fresh database of a back end, made empty (without its tables) and dropped afterwards.
class AccountStorage {
 public:
  explicit AccountStorage(Backend backend) : backend_(backend) {
    if (backend == Backend::postgresql) pg_.emplace();
  }
  AccountStorage(const AccountStorage&) = delete;
  AccountStorage& operator=(const AccountStorage&) = delete;

  // Why the database cannot be had ("" when it can), and whether the test is to be skipped.
  std::string error() const { return pg_ ? pg_->error() : ""; }
  bool skipped() const { return pg_ && pg_->skipped(); }
  Backend backend() const { return backend_; }
  test::PgDatabase& pg() { return *pg_; }
  const std::filesystem::path& path() const { return path_; }
  // The table that records what the skeletons were made with.
  const char* properties() const { return pg_ ? "account_properties" : "properties"; }

  Status create() {
    return pg_ ? host::AccountDb::create_pg(pg_->conninfo()) : host::AccountDb::create(path_);
  }
  Status open(const host::AccountOptions& options, std::unique_ptr<host::AccountDb>* out) {
    return pg_ ? host::AccountDb::open_pg(pg_->conninfo(), options, out)
               : host::AccountDb::open(path_, options, out);
  }

  // SQL run by another program on the database, which waits for no lock.
  ::testing::AssertionResult exec(const std::string& sql) {
    return pg_ ? other().exec(sql) : OtherConnection(path_).exec(sql);
  }
  // The first column of the first row of sql as text; "" when there is none.
  std::string value(const std::string& sql) {
    return pg_ ? other().value(sql) : OtherConnection(path_).value(sql);
  }

 private:
  PgSession& other() {
    if (!other_) other_.emplace(pg_->conninfo());
    return *other_;
  }

  Backend backend_;
  ScratchDir dir_;
  std::filesystem::path path_ = dir_.path() / std::string(host::kAccountsFile);
  std::optional<test::PgDatabase> pg_;
  std::optional<PgSession> other_;
};

}  // namespace qorzl::testing

// In SetUp, with storage an AccountStorage: skips the test when no PostgreSQL server is named
// and fails it when the database could not be made.
#define QORZL_REQUIRE_STORAGE(storage)                              \
  do {                                                              \
    if ((storage).skipped()) GTEST_SKIP() << (storage).error();     \
    ASSERT_TRUE((storage).error().empty()) << (storage).error();    \
  } while (0)

// Runs a parameterised suite on both back ends.
#define QORZL_ON_BOTH_BACKENDS(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                             \
                           ::testing::Values(::qorzl::testing::Backend::sqlite,         \
                                             ::qorzl::testing::Backend::postgresql),    \
                           ::qorzl::testing::backend_name)
