// qorzl migrate: a stopped SQLite directory with categories, entries, their lines and accounts
// copied into an empty PostgreSQL database in one transaction, every record's bytes and every
// account column kept; refused on a database that holds qorzl's tables and while the
// directory is in use; and a fault part way, wherever it falls, leaves the database empty.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "btv/pg.h"
#include "host/accounts.h"
#include "host/dirlock.h"
#include "host/hasher.h"
#include "tests/accounts/backends.h"
#include "tests/kit/pg_database.h"
#include "tests/tools/tools_test.h"
#include "tools/migrate.h"
#include "tools/pg_files.h"

namespace qorzl::test {
namespace {

using Rows = std::vector<std::pair<int32_t, std::string>>;

// Every record of a data file in key-0 order, as bytes.
Rows scanned(btv::KeyedFile& f) {
  Rows rows;
  EXPECT_OK(f.scan(0, [&](int32_t pos, const char* rec) {
    rows.emplace_back(pos, std::string(rec, static_cast<std::size_t>(f.reclen())));
  }));
  return rows;
}

std::vector<std::string> bytes_of(const Rows& rows) {
  std::vector<std::string> v;
  for (const auto& [pos, rec] : rows) v.push_back(rec);
  return v;
}

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    QORZL_REQUIRE_PG(pg_);
    insert(dir_.path(), kCategoryFile,
           std::vector<catnfo>{category("Plumbers", "ALL", "Ann", 1), category("Bakers", "CLUB", "Bob", 0),
                               category("Gone", "ALL", "Ann", 1)});
    insert(dir_.path(), kEntryFile,
           std::vector<recnfo>{entry("Plumbers", "Zed's pipes", "555-0101", "24 hours"),
                               entry("Plumbers", "Acme drains", "555-0102", ""),
                               entry("Bakers", "Crumb", "555-0200", "rye"),
                               entry("Plumbers", "Gone too", "555-0103", "")});
    insert(dir_.path(), kAddFile,
           std::vector<addnfo>{lines("Plumbers", "Zed's pipes", {"Main St 1", "", "ask for Zed"}),
                               lines("Bakers", "Crumb", {"open at six"})});
    // Holes in the positions: the move renumbers, and must keep the order all the same.
    sql(dir_ / kCategoryFile.name, "DELETE FROM records WHERE pos = 3");
    sql(dir_ / kEntryFile.name, "DELETE FROM records WHERE pos = 4");

    std::unique_ptr<host::AccountDb> accounts;
    ASSERT_OK(host::AccountDb::open(dir_ / "accounts.db", {}, &accounts));
    ASSERT_OK(accounts->add("Ann", {"club", "PUBLIC KEY"}, "pipes and drains"));
    ASSERT_OK(accounts->add("Bob", {}, "rye bread"));
    ASSERT_OK(accounts->set_preferences("Ann", {.charset = host::Charset::cp437,
                                                .colour = host::Colour::off, .paging = false},
                                        nullptr));
    ASSERT_OK(accounts->record_login("Ann"));
    ASSERT_OK(accounts->add_ssh_key("Ann", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB ann@laptop"));
    ASSERT_OK(accounts->add_ssh_key("Ann", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC ann@phone"));
    ASSERT_OK(accounts->rows(&source_accounts_));
  }

  Status migrate(tools::MigrateOptions options = {}, tools::MigrateSummary* summary = nullptr) {
    options.conninfo = pg_.conninfo();
    return tools::migrate_directory(dir_.path(), options, summary);
  }

  // The tables in the target's schema, named; "" when it holds none.
  std::string tables() {
    testing::PgSession s(pg_.conninfo());
    return s.value("SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '') "
                   "FROM pg_tables WHERE schemaname = 'public'");
  }

  PgDatabase pg_;
  TempDir dir_;
  host::AccountRows source_accounts_;
};

TEST_F(Migrate, CopiesEveryRecordAndEveryAccountColumn) {
  tools::MigrateSummary summary;
  ASSERT_OK(migrate({}, &summary));
  EXPECT_EQ(tools::migrate_counts(summary),
            "2 categories, 3 entries, 2 records of additional lines, 3 accounts and 2 SSH keys");

  std::unique_ptr<btv::pg::Database> db;
  ASSERT_OK(btv::pg::Database::open(pg_.conninfo(), {}, &db));
  std::array<std::unique_ptr<btv::KeyedFile>, 3> on_pg;
  ASSERT_OK(tools::open_pg_files(*db, {}, &on_pg));
  for (std::size_t i = 0; i < on_pg.size(); ++i) {
    SCOPED_TRACE(kDataFiles[i].name);
    std::unique_ptr<btv::File> on_sqlite;
    ASSERT_OK(btv::File::open(dir_ / kDataFiles[i].name, kDataFiles[i].reclen, {}, &on_sqlite));
    for (int k = 0; k < kDataFiles[i].nkeys; ++k) {
      Rows from, to;
      ASSERT_OK(on_sqlite->scan(k, [&](int32_t p, const char* r) {
        from.emplace_back(p, std::string(r, static_cast<std::size_t>(kDataFiles[i].reclen)));
      }));
      ASSERT_OK(on_pg[i]->scan(k, [&](int32_t p, const char* r) {
        to.emplace_back(p, std::string(r, static_cast<std::size_t>(kDataFiles[i].reclen)));
      }));
      // The same bytes in the same order by every key, equal keys included.
      EXPECT_EQ(bytes_of(to), bytes_of(from)) << "key " << k;
    }
  }
  // The export reads the same directory from either back end, byte for byte.
  for (tools::Format format : {tools::Format::json, tools::Format::csv}) {
    std::ostringstream from_pg, report;
    ASSERT_OK(tools::export_database(pg_.conninfo(), {format}, from_pg, report));
    EXPECT_EQ(from_pg.str(), exported(dir_.path(), format));
  }
  // A new record after the move takes a position no moved record holds.
  recnfo added = entry("Bakers", "Dough", "555-0201", "");
  ASSERT_OK(db->begin());
  ASSERT_TRUE(on_pg[1]->insert(&added)) << on_pg[1]->last_error().message();
  ASSERT_OK(db->commit());
  EXPECT_EQ(scanned(*on_pg[1]).size(), 4u);

  std::unique_ptr<host::AccountDb> accounts;
  ASSERT_OK(host::AccountDb::open_pg(pg_.conninfo(), {}, &accounts));
  host::AccountRows moved;
  ASSERT_OK(accounts->rows(&moved));
  EXPECT_EQ(moved, source_accounts_);
  host::LoginRecord login;
  ASSERT_OK(accounts->lookup("ann", &login));
  EXPECT_TRUE(host::verify_password(login.hash, "pipes and drains").good);
  EXPECT_FALSE(host::verify_password(login.hash, "rye bread").good);
  // The directory itself is left as it was, qorzl.conf included.
  std::unique_ptr<host::AccountDb> still;
  ASSERT_OK(host::AccountDb::open(dir_ / "accounts.db", {}, &still));
  host::AccountRows kept;
  ASSERT_OK(still->rows(&kept));
  EXPECT_EQ(kept, source_accounts_);
}

TEST_F(Migrate, ADirectoryWithoutAccountsGetsEmptyAccountTables) {
  std::filesystem::remove(dir_ / "accounts.db");
  tools::MigrateSummary summary;
  ASSERT_OK(migrate({}, &summary));
  EXPECT_EQ(summary.accounts, 0);
  std::unique_ptr<host::AccountDb> accounts;
  ASSERT_OK(host::AccountDb::open_pg(pg_.conninfo(), {}, &accounts));
  std::vector<host::AccountInfo> all;
  ASSERT_OK(accounts->list(&all));
  EXPECT_TRUE(all.empty());
}

// The check on PostgreSQL finds what it finds in the SQLite directory moved there and names
// the files alike; the repair on each mends the same records, and leaves the accounts alone.
TEST_F(Migrate, TheCheckAndTheRepairOnPostgresqlDoWhatTheyDoOnSqlite) {
  insert(dir_.path(), kEntryFile, std::vector<recnfo>{entry("Nowhere", "Lost", "555-0000", "")});
  insert(dir_.path(), kAddFile, std::vector<addnfo>{lines("Plumbers", "Nobody", {"stray"})});
  {
    std::unique_ptr<host::AccountDb> accounts;
    ASSERT_OK(host::AccountDb::open(dir_ / "accounts.db", {}, &accounts));
    // A look-alike pair made before the rule: the check names it on both back ends.
    ASSERT_OK(accounts->add("Cal", {}, "first one"));
  }
  sql(dir_ / "accounts.db", "UPDATE accounts SET name = 'CaI', skeleton = '' WHERE name = 'Bob'");
  const Checked on_sqlite = check(dir_.path(), false);
  ASSERT_OK(migrate());
  std::ostringstream report;
  tools::CheckCounts counts;
  ASSERT_OK(tools::check_database(pg_.conninfo(), false, report, &counts));
  EXPECT_EQ(counts.findings, on_sqlite.counts.findings);
  EXPECT_EQ(counts.findings, 3) << report.str();
  for (const char* found : {"qorzlrec.dat", "qorzladd.dat", "look alike"}) {
    EXPECT_EQ(lines_with(report.str(), found), lines_with(on_sqlite.report, found)) << found;
  }
  std::ostringstream repaired;
  tools::CheckCounts mended;
  ASSERT_OK(tools::check_database(pg_.conninfo(), true, repaired, &mended));
  const Checked on_sqlite_repaired = check(dir_.path(), true);
  ASSERT_OK(on_sqlite_repaired.status);
  EXPECT_EQ(mended.removed, 2) << repaired.str();
  EXPECT_EQ(mended.removed, on_sqlite_repaired.counts.removed);
  for (const char* done : {"removed from qorzlrec.dat", "removed from qorzladd.dat"}) {
    EXPECT_EQ(lines_with(repaired.str(), done), lines_with(on_sqlite_repaired.report, done)) << done;
  }
  std::ostringstream after;
  ASSERT_OK(tools::check_database(pg_.conninfo(), false, after, &counts));
  EXPECT_EQ(counts.findings, 1) << "the look-alike names stay: " << after.str();
}

// An export imported into an empty database reads back as the same import into SQLite does;
// an import that fails part way leaves none of its rows in any of the three tables.
TEST_F(Migrate, ImportIntoPostgresqlIsOneTransactionAcrossTheTables) {
  const std::filesystem::path file = dir_ / "directory.json";
  spit(file, exported(dir_.path()));
  {
    std::unique_ptr<btv::pg::Database> db;
    ASSERT_OK(btv::pg::Database::open(pg_.conninfo(), {}, &db));
    ASSERT_OK(tools::create_pg_files(*db));
  }
  tools::ImportOptions failing;
  failing.files.fault = [n = 0](std::string_view, std::string_view op) mutable {
    return op == "insert" && ++n == 5 ? Status::IoError("the disk is full") : Status::Ok();
  };
  std::ostringstream report;
  Status s = tools::import_database(pg_.conninfo(), file, failing, report);
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.message();
  EXPECT_NE(s.message().find("nothing was written"), std::string::npos) << s.message();
  testing::PgSession rows(pg_.conninfo());
  EXPECT_EQ(rows.value("SELECT (SELECT count(*) FROM qorzlcat_dat) + (SELECT count(*) FROM qorzlrec_dat)"
                       " + (SELECT count(*) FROM qorzladd_dat)"),
            "0");

  tools::ImportSummary summary;
  ASSERT_OK(tools::import_database(pg_.conninfo(), file, {}, report, &summary));
  EXPECT_EQ(tools::import_counts(summary), "2 categories, 3 entries and 2 records of additional lines");
  // The same import into a fresh SQLite directory gives the same directory, byte for byte.
  TempDir fresh;
  ASSERT_OK(tools::import_directory(fresh.path(), file, {}, report));
  std::ostringstream back, none;
  ASSERT_OK(tools::export_database(pg_.conninfo(), {}, back, none));
  EXPECT_EQ(back.str(), exported(fresh.path()));
  // A second import in add mode is refused whole, naming what is there already.
  std::ostringstream refused;
  EXPECT_EQ(tools::import_database(pg_.conninfo(), file, {}, refused).code(), Status::Code::invalid);
  EXPECT_NE(refused.str().find("exists in the directory already"), std::string::npos) << refused.str();
  EXPECT_EQ(rows.value("SELECT count(*) FROM qorzlrec_dat"), "3");
}

// A snapshot of the tables reads as of its opening, however many batches its cursors fetch
// and whatever is written beside it.
TEST_F(Migrate, ASnapshotOnPostgresqlReadsAsOfItsOpening) {
  ASSERT_OK(migrate());
  std::unique_ptr<btv::pg::Database> db;
  ASSERT_OK(btv::pg::Database::open(pg_.conninfo(), {}, &db));
  std::array<std::unique_ptr<btv::KeyedFile>, 3> files;
  ASSERT_OK(tools::open_pg_files(*db, {}, &files));
  constexpr int kMany = 2345;  // more than two of the cursor's batches
  ASSERT_OK(db->begin());
  for (int i = 0; i < kMany; ++i) {
    recnfo r = entry("Bakers", "Loaf " + std::to_string(i), "555", "");
    ASSERT_TRUE(files[1]->insert(&r)) << files[1]->last_error().message();
  }
  ASSERT_OK(db->commit());

  std::unique_ptr<tools::Snapshot> snap;
  ASSERT_OK(tools::Snapshot::open_pg(pg_.conninfo(), &snap));
  recnfo late = entry("Bakers", "Late", "555", "");
  ASSERT_OK(db->begin());
  ASSERT_TRUE(files[1]->insert(&late));
  ASSERT_OK(db->commit());

  const int64_t expected = kMany + 3;
  EXPECT_EQ(snap->count(tools::DataFile::entries), expected);
  for (int k : {0, 1}) {
    tools::Snapshot::Cursor c;
    ASSERT_OK(snap->cursor(tools::DataFile::entries, k, true, &c));
    int64_t n = 0;
    std::string last;
    bool ordered = true;
    while (c.next()) {
      ++n;
      const std::string key(c.key());
      ordered = ordered && last <= key;
      last = key;
      EXPECT_EQ(c.rec().size(), sizeof(recnfo));
    }
    ASSERT_OK(c.status());
    EXPECT_EQ(n, expected) << "key " << k;
    EXPECT_TRUE(ordered) << "key " << k;
  }
  std::unique_ptr<tools::Snapshot> after;
  ASSERT_OK(tools::Snapshot::open_pg(pg_.conninfo(), &after));
  EXPECT_EQ(after->count(tools::DataFile::entries), expected + 1);
}

struct Taken {
  const char* name;
  void (*make)(const std::string& conninfo);
};

// A database that holds any of qorzl's tables is refused, and keeps what it holds.
TEST_F(Migrate, ADatabaseHoldingQorzlsTablesIsRefused) {
  const Taken cases[] = {
      {"data files", [](const std::string& c) {
         std::unique_ptr<btv::pg::Database> db;
         ASSERT_OK(btv::pg::Database::open(c, {}, &db));
         ASSERT_OK(tools::create_pg_files(*db));
       }},
      {"accounts only", [](const std::string& c) { ASSERT_OK(host::AccountDb::create_pg(c)); }},
      {"an entries table of its own", [](const std::string& c) {
         testing::PgSession s(c);
         ASSERT_TRUE(s.exec("CREATE TABLE qorzlrec_dat (x integer)"));
       }},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.name);
    PgDatabase pg;
    ASSERT_TRUE(pg.error().empty()) << pg.error();
    c.make(pg.conninfo());
    testing::PgSession s(pg.conninfo());
    const std::string before = s.value(
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
    tools::MigrateOptions options;
    options.conninfo = pg.conninfo();
    Status st = tools::migrate_directory(dir_.path(), options);
    EXPECT_EQ(st.code(), Status::Code::exists) << st.message();
    EXPECT_NE(st.message().find("empty database"), std::string::npos) << st.message();
    EXPECT_EQ(s.value("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                      "WHERE schemaname = 'public'"),
              before);
  }
}

TEST_F(Migrate, ADirectoryInUseIsRefusedAndNothingIsMade) {
  host::DirLock host_lock;  // as a running host holds it
  ASSERT_OK(host::DirLock::acquire(dir_.path(), &host_lock));
  Status s = migrate();
  EXPECT_EQ(s.code(), Status::Code::busy) << s.message();
  EXPECT_NE(s.message().find("running host"), std::string::npos) << s.message();
  EXPECT_EQ(tables(), "");
}

struct FaultCase {
  const char* name;
  void (*arrange)(const std::filesystem::path& dir, tools::MigrateOptions* options);
  Status::Code code;
  const char* says;
};

// Wherever a move fails, it fails whole: no table, no row, nothing of it in the database.
TEST_F(Migrate, AFaultPartWayLeavesTheDatabaseEmpty) {
  const FaultCase cases[] = {
      {"a record the target refuses",
       [](const std::filesystem::path& dir, tools::MigrateOptions*) {
         sql(dir / kEntryFile.name, "PRAGMA ignore_check_constraints = ON;"
                                   "UPDATE records SET rec = substr(rec, 1, 150) WHERE pos = 2");
       },
       Status::Code::corrupt, "qorzlrec.dat: the record at position 2"},
      {"a record the server refuses, sent with others",
       [](const std::filesystem::path& dir, tools::MigrateOptions*) {
         // A second entry of the first one's key, which only the server's unique index sees.
         sql(dir / kEntryFile.name, "CREATE TEMP TABLE twin AS SELECT * FROM records WHERE pos = 1;"
                                   "UPDATE twin SET pos = NULL; INSERT INTO records SELECT * FROM twin");
       },
       Status::Code::invalid, "qorzlrec_dat: insert"},
      {"an account name the target cannot hold",
       [](const std::filesystem::path& dir, tools::MigrateOptions*) {
         sql(dir / "accounts.db", "UPDATE accounts SET name = CAST(x'416EFF' AS TEXT) WHERE name = 'Ann'");
       },
       Status::Code::invalid, "cannot be stored"},
      {"a write that fails after the tables were made",
       [](const std::filesystem::path&, tools::MigrateOptions* o) {
         o->files.fault = [n = 0](std::string_view, std::string_view op) mutable {
           return op == "insert" && ++n == 4 ? Status::IoError("the disk is full") : Status::Ok();
         };
       },
       Status::Code::io_error, "the disk is full"},
      {"the count of a data file's table differs",
       [](const std::filesystem::path&, tools::MigrateOptions* o) {
         o->recount = [](std::string_view table, int64_t* n) { *n -= table == "qorzladd_dat"; };
       },
       Status::Code::corrupt, "qorzladd_dat holds 1 rows where the directory holds 2"},
      {"the count of the SSH keys differs",
       [](const std::filesystem::path&, tools::MigrateOptions* o) {
         o->recount = [](std::string_view table, int64_t* n) { *n += table == "ssh_keys"; };
       },
       Status::Code::corrupt, "ssh_keys holds 3 rows"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Plumbers", "", "Ann", 1)});
    insert(dir.path(), kEntryFile,
           std::vector<recnfo>{entry("Plumbers", "A", "1", ""), entry("Plumbers", "B", "2", "")});
    insert(dir.path(), kAddFile,
           std::vector<addnfo>{lines("Plumbers", "A", {"x"}), lines("Plumbers", "B", {"y"})});
    std::filesystem::copy_file(dir_ / "accounts.db", dir / "accounts.db",
                               std::filesystem::copy_options::overwrite_existing);
    tools::MigrateOptions options;
    c.arrange(dir.path(), &options);
    options.conninfo = pg_.conninfo();
    tools::MigrateSummary summary;
    Status s = tools::migrate_directory(dir.path(), options, &summary);
    EXPECT_EQ(s.code(), c.code) << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("nothing was moved"), std::string::npos) << s.message();
    EXPECT_EQ(summary.entries, 0);
    EXPECT_EQ(tables(), "");
  }
  // And the database, still empty, takes the move once the fault is gone.
  EXPECT_OK(migrate());
}

TEST(MigrateSettings, TheFilesLinesNeverHoldThePassword) {
  struct Case {
    std::string conninfo;
    std::string database;
    bool had_password;
  };
  const Case cases[] = {
      {"host=db1 dbname=qorzl", "database = \"dbname=qorzl host=db1\"", false},
      {"host=db1 dbname=qorzl user=q password=s3cret", "database = \"user=q dbname=qorzl host=db1\"", true},
      {"postgresql://q:s3cret@db1:5433/qorzl", "database = \"user=q dbname=qorzl host=db1 port=5433\"", true},
      {"host=/run/my\\ pg dbname=a\"b", "database = \"dbname=a\\\"b host='/run/my pg'\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    bool had = !c.had_password;
    const std::string lines = tools::files_settings(c.conninfo, &had);
    EXPECT_EQ(lines, "backend = \"postgresql\"\n" + c.database + "\n");
    EXPECT_EQ(had, c.had_password);
    EXPECT_EQ(lines.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qorzl::test
