// The repair in a running host's own files, as its control handler runs it between two calls
// into the module, on SQLite and on PostgreSQL: one transaction across the three files (on
// PostgreSQL one of the database), so a fault anywhere part way leaves every file as it was.
// On SQLite a commit refused after another stood is completed by the next repair; on
// PostgreSQL a repair overtaken by another session runs again, one that cannot get past
// another host's write says so and changes nothing, and the host's import is one transaction
// across the tables. The host serves on either way.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "btv/ops.h"
#include "btv/pg.h"
#include "host/accounts.h"
#include "tests/kit/driver.h"
#include "tests/kit/pg_database.h"
#include "tests/tools/bad_bytes.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

// Every row of a data file as the disk holds it: position, record and key columns.
std::vector<std::string> rows(const std::filesystem::path& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM records ORDER BY pos", -1, &s, nullptr),
            SQLITE_OK);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      row += "|" + (p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

using Dump = std::map<std::string, std::vector<std::string>>;

Dump dump(const std::filesystem::path& dir) {
  Dump d;
  for (const filedef& f : kDataFiles) d[f.name] = rows(dir / f.name);
  return d;
}

// The same of the three tables, as the server holds them.
Dump dump(const std::string& conninfo) {
  Dump d;
  PGconn* c = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  for (const filedef& f : kDataFiles) {
    const std::string sql = "SELECT * FROM " + btv::pg::table_for(f.name) + " ORDER BY pos";
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string row;
      for (int j = 0; j < PQnfields(r); ++j) row += std::string("|") + PQgetvalue(r, i, j);
      d[f.name].push_back(std::move(row));
    }
    PQclear(r);
  }
  PQfinish(c);
  return d;
}

// Writes records into a table, each in a transaction of its own on a connection of the
// test's, as another host would; their positions.
template <class Rec>
std::vector<int32_t> pg_insert(const std::string& conninfo, const filedef& file,
                               const std::vector<Rec>& recs) {
  std::vector<int32_t> pos;
  std::unique_ptr<btv::pg::Database> db;
  std::unique_ptr<btv::KeyedFile> f;
  Status s = btv::pg::Database::open(conninfo, {}, &db);
  if (s.ok()) s = db->open_file(btv::pg::table_for(file.name), file.reclen, {}, &f);
  EXPECT_OK(s);
  if (!s.ok()) return pos;
  for (const Rec& r : recs) {
    EXPECT_TRUE(f->insert(&r)) << f->last_error().message();
    pos.push_back(f->position());
  }
  return pos;
}

// A fault at the nth time the seam is asked op for a name holding file, while armed; every
// time from the nth on when every.
struct Seam {
  bool armed = false;
  std::string file, op;
  int nth = 1;
  Status::Code code = Status::Code::io_error;
  bool every = false;
  int seen = 0;
  Status ask(std::string_view f, std::string_view o) {
    if (!armed || f.find(file) == std::string_view::npos || o != op) return Status::Ok();
    ++seen;
    if (seen < nth || (seen > nth && !every)) return Status::Ok();
    return btv::with_code(code, code == Status::Code::busy
                                    ? "could not serialize access (injected)"
                                    : "disk full (injected)");
  }
};

enum class Backend { sqlite, postgresql };
std::string name_of(Backend b) { return b == Backend::sqlite ? "SQLite" : "PostgreSQL"; }

// A host with something for each step of the repair: a category filed under a key that is
// not its name (refiled), an entry without a category with its lines (removed), and text that
// is not UTF-8 in each file (rewritten).
class Repair : public ::testing::Test {
 protected:
  void start(Backend backend) {
    backend_ = backend;
    DirectoryOptions o;
    o.files.fault = [this](std::string_view f, std::string_view op) { return seam_.ask(f, op); };
    o.files.busy_timeout = std::chrono::milliseconds(200);
    if (!on_pg()) {
      dir_.emplace(o);
      put_bad_bytes(dir_->path());
      sql(dir_->path() / kCategoryFile.name,
          "UPDATE records SET k0 = CAST('DENTISTS' AS BLOB) WHERE k0 = CAST('PLUMBERS' AS BLOB)");
      insert(dir_->path(), kEntryFile, std::vector<recnfo>{entry("Gone", "Lost", "1", "")});
      insert(dir_->path(), kAddFile, std::vector<addnfo>{lines("Gone", "Lost", {"x"})});
      return;
    }
    pg_.emplace();
    QORZL_REQUIRE_PG(*pg_);
    o.database = pg_->conninfo();
    dir_.emplace(o);
    ASSERT_OK(host::AccountDb::create_pg(pg_->conninfo()));  // the check reads their names
    put_bad_bytes_with([this](const filedef& file, const auto& recs) {
      return pg_insert(pg_->conninfo(), file, recs);
    });
    std::string why;
    ASSERT_TRUE(pg_->exec_here("UPDATE qorzlcat_dat SET k0 = 'DENTISTS'::bytea "
                               "WHERE k0 = 'PLUMBERS'::bytea", &why)) << why;
    pg_insert(pg_->conninfo(), kEntryFile, std::vector<recnfo>{entry("Gone", "Lost", "1", "")});
    pg_insert(pg_->conninfo(), kAddFile, std::vector<addnfo>{lines("Gone", "Lost", {"x"})});
  }

  bool on_pg() const { return backend_ == Backend::postgresql; }
  Dump dumped() { return on_pg() ? dump(pg_->conninfo()) : dump(dir_->path()); }

  // Arms the seam for op on a data file (named as the directory names it): on PostgreSQL its
  // table, or the database's one transaction for begin and commit.
  void arm(std::string file, std::string op, int nth, Status::Code code = Status::Code::io_error,
           bool every = false) {
    if (on_pg()) file = op == "begin" || op == "commit" ? "" : btv::pg::table_for(file);
    seam_ = {true, std::move(file), std::move(op), nth, code, every};
  }

  std::array<btv::KeyedFile*, 3> files() {
    std::array<btv::KeyedFile*, 3> f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = dir_->host().keyed(kDataFiles[i].name);
    return f;
  }

  Checked repair() {
    Checked c;
    std::ostringstream out;
    seam_.seen = 0;
    if (on_pg()) {
      c.status = tools::repair_tables(*dir_->host().database(), files(), pg_->conninfo(), out,
                                      &c.counts);
    } else {
      std::array<btv::File*, 3> sqlite{};
      for (std::size_t i = 0; i < sqlite.size(); ++i) {
        sqlite[i] = dir_->host().file(kDataFiles[i].name);
      }
      c.status = tools::repair_files(sqlite, dir_->path(), out, &c.counts);
    }
    c.report = out.str();
    return c;
  }

  Checked checked() {
    if (!on_pg()) return check(dir_->path(), false);
    Checked c;
    std::ostringstream out;
    c.status = tools::check_database(pg_->conninfo(), false, out, &c.counts);
    c.report = out.str();
    return c;
  }

  // A user enters and finds the top menu: the host's own transactions run as before.
  void serves() {
    Person& p = dir_->user("Caller" + std::to_string(++callers_), {"DIRECTORY"});
    p.enter();
    const std::vector<int> shown = p.take_numbers();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 10);
  }

  // Nothing of a failed repair stands: no change named, none counted, every row as before.
  void changed_nothing(const Checked& r, const Dump& before) {
    for (const char* done : {"refiled in ", "removed from ", "rewrote in "}) {
      EXPECT_EQ(lines_with(r.report, done), 0) << r.report;
    }
    EXPECT_EQ(r.counts.refiled + r.counts.removed + r.counts.rewritten, 0);
    EXPECT_EQ(dumped(), before);
  }

  Backend backend_ = Backend::sqlite;
  std::optional<PgDatabase> pg_;
  Seam seam_;
  std::optional<Directory> dir_;
  int callers_ = 0;
};

class RepairInHost : public Repair, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// The same mends on either back end, each named once.
TEST_P(RepairInHost, MendsEveryStepInOneGo) {
  Checked r = repair();
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.refiled, 1) << r.report;
  EXPECT_EQ(r.counts.removed, 2) << r.report;
  EXPECT_EQ(r.counts.rewritten, 8) << r.report;
  EXPECT_EQ(lines_with(r.report, "refiled in qorzlcat.dat"), 1) << r.report;
  EXPECT_EQ(lines_with(r.report, "removed from "), 2) << r.report;
  EXPECT_EQ(lines_with(r.report, "rewrote in "), 8) << r.report;
  Checked again = checked();
  EXPECT_EQ(again.counts.findings, 0) << again.report;
  serves();
}

INSTANTIATE_TEST_SUITE_P(Backends, RepairInHost,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& i) { return name_of(i.param); });

struct Fault {
  const char* name;
  const char* file;
  const char* op;
  int nth;
};

class RepairFaults : public Repair,
                     public ::testing::WithParamInterface<std::tuple<Backend, Fault>> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
};

// Wherever the fault falls before the first commit stands (on PostgreSQL, the one commit
// too), nothing of the repair stands.
TEST_P(RepairFaults, LeaveEveryFileAsItWas) {
  const Fault& f = std::get<1>(GetParam());
  const Dump before = dumped();
  arm(f.file, f.op, f.nth);
  Checked r = repair();
  seam_.armed = false;
  ASSERT_FALSE(r.status.ok()) << r.report;
  EXPECT_NE(r.status.message().find("disk full (injected)"), std::string::npos)
      << r.status.message();
  EXPECT_NE(r.status.message().find("changed nothing: every data file is as it was"),
            std::string::npos)
      << r.status.message();
  EXPECT_EQ(seam_.seen, f.nth) << "the fault was never reached, or the repair ran again";
  changed_nothing(r, before);
  serves();
  // The same repair without the fault mends it all.
  ASSERT_OK(repair().status);
  EXPECT_EQ(checked().counts.findings, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Each, RepairFaults,
    ::testing::Combine(::testing::Values(Backend::sqlite, Backend::postgresql),
                       ::testing::Values(Fault{"lock", "qorzlrec.dat", "begin", 1},
                                         Fault{"refile", "qorzlcat.dat", "rekey", 1},
                                         Fault{"entry_removal", "qorzlrec.dat", "delete", 1},
                                         Fault{"lines_removal", "qorzladd.dat", "delete", 1},
                                         Fault{"second_rewrite_of_lines", "qorzladd.dat", "update", 2},
                                         Fault{"rewrite_of_categories_last", "qorzlcat.dat", "update", 2},
                                         Fault{"first_commit", "qorzladd.dat", "commit", 1})),
    [](const ::testing::TestParamInfo<std::tuple<Backend, Fault>>& i) {
      return std::string(std::get<1>(i.param).name) + "_" + name_of(std::get<0>(i.param));
    });

class RepairInSqliteHost : public Repair {
 protected:
  void SetUp() override { start(Backend::sqlite); }
};

// Three files cannot commit as one: a commit refused after the lines' stood undoes the rest,
// says what stands, and the next repair completes it.
TEST_F(RepairInSqliteHost, ACommitRefusedAfterAnotherIsCompletedByTheNextRepair) {
  arm("qorzlrec.dat", "commit", 1);
  Checked r = repair();
  seam_.armed = false;
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("the repair of qorzladd.dat stands, the rest was undone: "
                                    "run the repair again"),
            std::string::npos)
      << r.status.message();
  serves();
  Checked again = repair();
  ASSERT_OK(again.status);
  EXPECT_EQ(checked().counts.findings, 0);
  EXPECT_EQ(records<catnfo>(dir_->path(), kCategoryFile).size(), 3u);
  EXPECT_EQ(records<recnfo>(dir_->path(), kEntryFile).size(), 4u);
  EXPECT_EQ(records<addnfo>(dir_->path(), kAddFile).size(), 3u);
}

class RepairInPgHost : public Repair {
 protected:
  void SetUp() override { start(Backend::postgresql); }
};

// A commit that another session's change overtook runs the repair again from the start: once
// is mended on the next try, each change named once; every time is refused plainly.
TEST_F(RepairInPgHost, AnOvertakenRepairRunsAgainAndIsRefusedPlainlyWhenItStaysSo) {
  struct Case {
    const char* what;
    bool every;
    bool mends;
  };
  for (const Case c : {Case{"overtaken every time", true, false},
                       Case{"overtaken once", false, true}}) {
    const Dump before = dumped();
    arm("", "commit", 1, Status::Code::busy, c.every);
    Checked r = repair();
    seam_.armed = false;
    if (!c.mends) {
      EXPECT_EQ(r.status.code(), Status::Code::busy) << c.what << ": " << r.status.message();
      EXPECT_NE(r.status.message().find("another host changed the directory meanwhile"),
                std::string::npos)
          << r.status.message();
      EXPECT_NE(r.status.message().find("changed nothing: run it again"), std::string::npos)
          << r.status.message();
      EXPECT_EQ(seam_.seen, 3) << c.what;
      changed_nothing(r, before);
      serves();
      continue;
    }
    ASSERT_OK(r.status);
    EXPECT_EQ(seam_.seen, 2) << c.what;
    EXPECT_EQ(r.counts.removed, 2) << r.report;
    EXPECT_EQ(lines_with(r.report, "removed from "), 2) << "named once: " << r.report;
    EXPECT_EQ(lines_with(r.report, "check: "), 1) << r.report;
    EXPECT_EQ(checked().counts.findings, 0);
  }
}

// Another host's write in progress keeps the repair from locking the tables: it waits no
// longer than the lock timeout, changes nothing and says so; once that write ends it runs.
TEST_F(RepairInPgHost, AnotherHostsWriteInProgressHoldsItOffUntilItEnds) {
  PGconn* other = PQconnectdb(pg_->conninfo().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto run = [other](const char* sql) {
    PGresult* r = PQexec(other, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  };
  run("BEGIN");
  run("UPDATE qorzlrec_dat SET rec = rec WHERE pos = (SELECT min(pos) FROM qorzlrec_dat)");
  const Dump before = dumped();
  Checked r = repair();
  EXPECT_EQ(r.status.code(), Status::Code::busy) << r.status.message();
  EXPECT_NE(r.status.message().find("run it again"), std::string::npos) << r.status.message();
  changed_nothing(r, before);
  run("COMMIT");
  PQfinish(other);
  Checked again = repair();
  ASSERT_OK(again.status);
  EXPECT_EQ(again.counts.removed, 2) << again.report;
  EXPECT_EQ(checked().counts.findings, 0);
  serves();
}

// The running host's import: one transaction of its own connection across the three tables,
// so a write refused part way leaves none of the file's rows in any of them.
TEST_F(RepairInPgHost, AnImportThroughTheHostIsAllOrNothingAcrossTheTables) {
  const std::filesystem::path file = dir_->path() / "more.json";
  spit(file,
       R"({"categories": [{"name": "Bakers", "key2see": "DIRECTORY", "key2use": "DIRECTORY",)"
       R"( "key2mod": "DIROP", "moderator": "Bea", "allowad": true}],)"
       R"( "entries": [{"category": "Bakers", "title": "Crumb", "phone": "555-0200",)"
       R"( "note": "rye", "lines": ["open at six", "", "", ""]},)"
       R"( {"category": "Bakers", "title": "Loaf", "phone": "555-0201", "note": ""}]})");
  ASSERT_OK(repair().status);  // a damaged category would fail the listing below
  const Dump before = dumped();
  // The third insert comes after the category and an entry are written.
  for (int fail_at : {3, 0}) {
    arm("", "insert", fail_at);
    seam_.armed = fail_at > 0;
    std::ostringstream report;
    tools::ImportSummary sum;
    Status s = tools::import_into(files(), true, file, {}, report, &sum);
    seam_.armed = false;
    if (fail_at > 0) {
      EXPECT_FALSE(s.ok()) << report.str();
      EXPECT_NE(s.message().find("disk full (injected)"), std::string::npos)
          << report.str() << s.message();
      EXPECT_EQ(seam_.seen, fail_at);
      EXPECT_EQ(dumped(), before) << "a row of the failed import stands";
      serves();
      continue;
    }
    ASSERT_OK(s);
    EXPECT_EQ(sum.categories, 1);
    EXPECT_EQ(sum.entries, 2);
    EXPECT_EQ(sum.lines, 1);
  }
  Person& p = dir_->user("Reader", {"DIRECTORY"});
  p.enter();
  p.take();
  p.type("l");
  EXPECT_NE(p.take_text().find("Bakers"), std::string::npos) << "the host lists what it imported";
}

}  // namespace
}  // namespace qorzl::test
