// The repair in a running host's own files, as its control handler runs it between two calls
// into the module: one transaction across the three files, so a fault anywhere part way
// leaves every file as it was, and a commit refused after another stood is completed by the
// next repair. The host serves on either way.
#include <sqlite3.h>

#include <array>
#include <map>

#include "tests/kit/driver.h"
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

// A fault at the nth time the seam is asked op for file, while armed.
struct Seam {
  bool armed = false;
  std::string file, op;
  int nth = 1;
  int seen = 0;
  Status ask(std::string_view f, std::string_view o) {
    if (!armed || f.find(file) == std::string_view::npos || o != op || ++seen != nth) {
      return Status::Ok();
    }
    return Status::IoError("disk full (injected)");
  }
};

// A host on a directory with something for each step of the repair: a category filed under a
// key that is not its name (refiled), an entry without a category with its lines (removed),
// and text that is not UTF-8 in each file (rewritten).
class RepairInHost : public ::testing::Test {
 protected:
  RepairInHost() : dir_(options()) {
    put_bad_bytes(dir_.path());
    sql(dir_.path() / kCategoryFile.name,
        "UPDATE records SET k0 = CAST('DENTISTS' AS BLOB) WHERE k0 = CAST('PLUMBERS' AS BLOB)");
    insert(dir_.path(), kEntryFile, std::vector<recnfo>{entry("Gone", "Lost", "1", "")});
    insert(dir_.path(), kAddFile, std::vector<addnfo>{lines("Gone", "Lost", {"x"})});
  }

  DirectoryOptions options() {
    DirectoryOptions o;
    o.files.fault = [this](std::string_view f, std::string_view op) { return seam_.ask(f, op); };
    return o;
  }

  Checked repair() {
    std::array<btv::File*, 3> files{};
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i] = dir_.host().file(kDataFiles[i].name);
    }
    Checked c;
    std::ostringstream out;
    seam_.seen = 0;
    c.status = tools::repair_files(files, dir_.path(), out, &c.counts);
    c.report = out.str();
    return c;
  }

  // A user enters and finds the top menu: the host's own transactions run as before.
  void serves() {
    Person& p = dir_.user("Caller" + std::to_string(++callers_), {"DIRECTORY"});
    p.enter();
    const std::vector<int> shown = p.take_numbers();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 10);
  }

  Seam seam_;
  Directory dir_;
  int callers_ = 0;
};

TEST_F(RepairInHost, MendsEveryStepInOneGo) {
  Checked r = repair();
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.refiled, 1) << r.report;
  EXPECT_EQ(r.counts.removed, 2) << r.report;
  EXPECT_EQ(r.counts.rewritten, 8) << r.report;
  Checked again = check(dir_.path(), false);
  EXPECT_EQ(again.counts.findings, 0) << again.report;
  serves();
}

struct Fault {
  const char* name;
  const char* file;
  const char* op;
  int nth;
};

class RepairFaults : public RepairInHost, public ::testing::WithParamInterface<Fault> {};

// Wherever the fault falls before the first commit stands, nothing of the repair stands.
TEST_P(RepairFaults, LeaveEveryFileAsItWas) {
  const Fault& f = GetParam();
  const Dump before = dump(dir_.path());
  seam_ = {true, f.file, f.op, f.nth};
  Checked r = repair();
  seam_.armed = false;
  ASSERT_FALSE(r.status.ok()) << r.report;
  EXPECT_NE(r.status.message().find("disk full (injected)"), std::string::npos)
      << r.status.message();
  EXPECT_NE(r.status.message().find("changed nothing: every data file is as it was"),
            std::string::npos)
      << r.status.message();
  EXPECT_EQ(seam_.seen, f.nth) << "the fault was never reached";
  for (const char* done : {"refiled in ", "removed from ", "rewrote in "}) {
    EXPECT_EQ(lines_with(r.report, done), 0) << r.report;
  }
  EXPECT_EQ(r.counts.refiled + r.counts.removed + r.counts.rewritten, 0);
  EXPECT_EQ(dump(dir_.path()), before);
  serves();
  // The same repair without the fault mends it all.
  ASSERT_OK(repair().status);
  EXPECT_EQ(check(dir_.path(), false).counts.findings, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Each, RepairFaults,
    ::testing::Values(Fault{"lock", "qorzlrec.dat", "begin", 1},
                      Fault{"refile", "qorzlcat.dat", "rekey", 1},
                      Fault{"entry_removal", "qorzlrec.dat", "delete", 1},
                      Fault{"lines_removal", "qorzladd.dat", "delete", 1},
                      Fault{"second_rewrite_of_lines", "qorzladd.dat", "update", 2},
                      Fault{"rewrite_of_categories_last", "qorzlcat.dat", "update", 2},
                      Fault{"first_commit", "qorzladd.dat", "commit", 1}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

// Three files cannot commit as one: a commit refused after the lines' stood undoes the rest,
// says what stands, and the next repair completes it.
TEST_F(RepairInHost, ACommitRefusedAfterAnotherIsCompletedByTheNextRepair) {
  seam_ = {true, "qorzlrec.dat", "commit", 1};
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
  EXPECT_EQ(check(dir_.path(), false).counts.findings, 0);
  EXPECT_EQ(records<catnfo>(dir_.path(), kCategoryFile).size(), 3u);
  EXPECT_EQ(records<recnfo>(dir_.path(), kEntryFile).size(), 4u);
  EXPECT_EQ(records<addnfo>(dir_.path(), kAddFile).size(), 3u);
}

}  // namespace
}  // namespace qorzl::test
