// qorzl init on PostgreSQL: the directory names the database and holds no data files; the
// tables and the first sysop are made in the database; a database holding them already is
// refused unless joined, and joining needs them all. A refused init leaves nothing behind.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "btv/pg.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "host/config.h"
#include "tests/kit/pg_database.h"
#include "tools/init.h"
#include "tools/users.h"

namespace qorzl::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own database object and an empty root under which it makes its directories.
// Tests name directories that do not exist yet, so they can check that a refused init has not
// created them.
class InitPg : public ::testing::Test {
 protected:
  void SetUp() override {
    QORZL_REQUIRE_PG(db_);
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorzl-initpg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs when SetUp stopped early, and root_ is then still empty. The error code
    // keeps a failed removal from throwing.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // The options for an init on the fixture's database. Without `join` the init expects to make the
  // tables itself; with it the tables must be there already.
  tools::InitOptions on_db(bool join = false) {
    tools::InitOptions o;
    o.database = db_.conninfo();
    o.join = join;
    return o;
  }
  PgDatabase db_;
  fs::path root_;
};

TEST_F(InitPg, MakesTheTablesAndADirectoryThatNamesTheDatabase) {
  const fs::path dir = root_ / "a";
  ASSERT_TRUE(tools::init_directory(dir, on_db()).ok());
  host::Config c;
  ASSERT_TRUE(host::load_config(dir / host::kConfigFile, &c).ok());
  EXPECT_EQ(c.backend, host::Backend::postgresql);
  EXPECT_EQ(c.database, db_.conninfo());
  // The records live in the database, so neither the data files nor the accounts file may appear
  // in the directory. The configuration and the first sysop's password are what stays local.
  for (const filedef& f : kDataFiles) EXPECT_FALSE(fs::exists(dir / f.name)) << f.name;
  EXPECT_FALSE(fs::exists(dir / host::kAccountsFile));
  EXPECT_TRUE(fs::exists(dir / host::kSysopPasswordFile));

  std::unique_ptr<btv::pg::Database> db;
  ASSERT_TRUE(btv::pg::Database::open(db_.conninfo(), {}, &db).ok());
  for (const filedef& f : kDataFiles) {
    std::unique_ptr<btv::KeyedFile> file;
    // Each table is opened under the name derived from its data file and with that file's record
    // length, which checks that init made the full set.
    Status s = db->open_file(btv::pg::table_for(f.name), f.reclen, {}, &file);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  std::unique_ptr<host::AccountDb> accounts;
  ASSERT_TRUE(host::AccountDb::open_pg(db_.conninfo(), {}, &accounts).ok());
  host::AccountInfo sysop;
  ASSERT_TRUE(accounts->find(host::kFirstSysop, &sysop).ok());
  EXPECT_EQ(sysop.keys, std::vector<std::string>{"SYSOP"});
}

TEST_F(InitPg, ADatabaseInUseIsRefusedUnlessJoinedAndJoiningNeedsOne) {
  struct Case {
    const char* what;
    bool made_first;  // a first directory made the tables
    bool join;
    Status::Code want;
  };
  const Case cases[] = {
      {"a second init on the database", true, false, Status::Code::exists},
      {"joining an empty database", false, true, Status::Code::not_found},
  };
  for (const Case& c : cases) {
    // A new database for each case, since the tables made in the first case would let the join in
    // the second succeed.
    PgDatabase fresh;
    ASSERT_TRUE(fresh.error().empty()) << fresh.error();
    tools::InitOptions o;
    o.database = fresh.conninfo();
    if (c.made_first) {
      ASSERT_TRUE(tools::init_directory(root_ / c.what / "first", o).ok());
    }
    // Set only now because the first directory, where there is one, has to be made without
    // joining.
    o.join = c.join;
    const fs::path dir = root_ / c.what / "second";
    Status s = tools::init_directory(dir, o);
    EXPECT_EQ(s.code(), c.want) << c.what << ": " << s.message();
    EXPECT_FALSE(fs::exists(dir)) << c.what << ": a refused init leaves nothing";
  }
  // The loop did not touch the fixture's database, so this init is the first on it and makes the
  // tables that the next one joins.
  ASSERT_TRUE(tools::init_directory(root_ / "a", on_db()).ok());
  const fs::path joined = root_ / "b";
  Status s = tools::init_directory(joined, on_db(true));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(fs::exists(joined / host::kConfigFile));
  EXPECT_FALSE(fs::exists(joined / host::kSysopPasswordFile)) << "the sysop was made once";
}

// `qorzl user` on a directory on PostgreSQL manages the accounts every host of it shares.
TEST_F(InitPg, TheUserCommandsOfOneHostsDirectoryChangeTheSharedAccounts) {
  ASSERT_TRUE(tools::init_directory(root_ / "a", on_db()).ok());
  // The second directory joins the tables of the first, so the order of these two calls matters.
  ASSERT_TRUE(tools::init_directory(root_ / "b", on_db(true)).ok());
  std::ostringstream out;
  Status s = tools::user_add(root_ / "b", "Reader", {"DIRECTORY"}, "reader-password", out);
  ASSERT_TRUE(s.ok()) << s.message();
  std::ostringstream listed;
  // The account was added through "b" and is listed through "a", which works only if both read the
  // accounts from the shared database. The first sysop, made by the init of "a", must be in the
  // same list.
  ASSERT_TRUE(tools::user_list(root_ / "a", listed).ok());
  EXPECT_NE(listed.str().find("Reader"), std::string::npos) << listed.str();
  EXPECT_NE(listed.str().find("Sysop"), std::string::npos) << listed.str();
  EXPECT_FALSE(fs::exists(root_ / "b" / host::kAccountsFile));
}

// The public tables of the database a conninfo names, by name, comma-separated.
std::string tables_in(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '') "
                          "FROM pg_tables WHERE schemaname = 'public'");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  std::string out = PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
  PQclear(r);
  PQfinish(c);
  return out;
}

// The tables, their layout and the first sysop are made in one transaction: a failure part
// way, wherever it falls, leaves the database as it was and no directory.
TEST_F(InitPg, AFailurePartWayLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* what;
    const char* foreign;  // a table of the operator's own, there before
    const char* refused;  // the step the fault seam refuses
  };
  const Case cases[] = {
      {"the last data file's name is taken", "qorzladd_dat", nullptr},
      {"an account table's name is taken", "ssh_keys", nullptr},
      {"the commit is refused", nullptr, "commit"},
  };
  for (const Case& c : cases) {
    PgDatabase fresh;
    ASSERT_TRUE(fresh.error().empty()) << fresh.error();
    std::string why;
    if (c.foreign) {
      ASSERT_TRUE(fresh.exec_here("CREATE TABLE " + std::string(c.foreign) + " (note text)", &why))
          << why;
    }
    const std::string before = tables_in(fresh.conninfo());
    tools::InitOptions o;
    o.database = fresh.conninfo();
    const std::string refused = c.refused ? c.refused : "";
    o.files.fault = [&refused](std::string_view, std::string_view op) {
      return op == refused ? Status::IoError("refused by the test") : Status::Ok();
    };
    const fs::path dir = root_ / c.what;
    Status s = tools::init_directory(dir, o);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find("nothing was made in"), std::string::npos) << c.what << ": " << s.message();
    EXPECT_EQ(tables_in(fresh.conninfo()), before) << c.what;
    EXPECT_FALSE(fs::exists(dir)) << c.what << ": a failed init leaves nothing";
  }
}

TEST_F(InitPg, APasswordInTheConnectionStringIsRefusedUnshownAndNothingIsMade) {
  tools::InitOptions o = on_db();
  // The leading space separates the new setting from the ones already in the connection string.
  o.database += " password=Hunter2secret";
  const fs::path dir = root_ / "a";
  Status s = tools::init_directory(dir, o);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  // The message must begin with the option's name, so the user sees which argument was refused;
  // the next check makes sure that the password is not repeated in it.
  EXPECT_EQ(s.message().rfind("--db: ", 0), 0u) << s.message();
  EXPECT_EQ(s.message().find("Hunter2secret"), std::string::npos) << s.message();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace qorzl::test
