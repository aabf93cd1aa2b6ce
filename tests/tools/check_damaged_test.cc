// The check and the repair of damaged records and databases, as a table: a text field
// without its NUL, a short and a long record, key columns that disagree with their records,
// and databases that fail SQLite's integrity check. The repair refiles key columns from the
// records they belong to, and leaves every record it cannot read as it is; the export refuses
// such a record as the host does.

#include "host/accounts.h"
#include "tests/kit/damage.h"
#include "tests/kit/param_name.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

// Doctors with Adams and Baker, Baker's lines, and Plumbers.
struct Small {
  std::vector<int32_t> cats, ents, adds;
};

Small put_small(const std::filesystem::path& dir) {
  Small s;
  s.cats = insert(dir, kCategoryFile,
                  std::vector<catnfo>{category("Doctors", "DIRECTORY", "Ann", 1),
                                      category("Plumbers", "DIRECTORY", "Bob", 0)});
  s.ents = insert(dir, kEntryFile,
                  std::vector<recnfo>{entry("Doctors", "Adams", "1", "gp"),
                                      entry("Doctors", "Baker", "2", "dentist")});
  s.adds = insert(dir, kAddFile, std::vector<addnfo>{lines("Doctors", "Baker", {"upstairs"})});
  return s;
}

void damage(const std::filesystem::path& dir, const filedef& f, int32_t pos,
            const std::function<void(StoredRow&)>& edit) {
  damage_row(dir / f.name, pos, edit);
}

struct Row {
  const char* name;
  void (*make)(const std::filesystem::path& dir, const Small& s);
  std::vector<std::string> says;  // each on one line of the check's report
  int64_t findings;
  Status::Code repair;  // what the repair returns
  int64_t repaired;     // what the repair found: the records it refiled, then what was left
  int64_t refiled;
  int64_t removed;
  int64_t after;        // findings of a check after the repair
};

const Row kRows[] = {
    {"title without NUL",
     [](const auto& dir, const Small& s) {
       damage(dir, kEntryFile, s.ents[1], [](StoredRow& r) {
         unterminate(r, offsetof(recnfo, title), offsetof(recnfo, phone));
       });
     },
     {"qorzlrec.dat: the entry at position 2, \"Doctors\" / \"QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ\", has no NUL in title: the host refuses to read it, and the repair leaves it alone"},
     1, Status::Code::ok, 1, 0, 0, 1},
    {"note and the reserved bytes without NUL",
     [](const auto& dir, const Small& s) {
       damage(dir, kEntryFile, s.ents[1], [](StoredRow& r) {
         unterminate(r, offsetof(recnfo, notemsg), sizeof(recnfo));
       });
     },
     {"the entry at position 2, \"Doctors\" / \"Baker\", has no NUL in notemsg"},
     1, Status::Code::ok, 1, 0, 0, 1},
    {"lines without NUL",
     [](const auto& dir, const Small& s) {
       damage(dir, kAddFile, s.adds[0], [](StoredRow& r) {
         unterminate(r, offsetof(addnfo, infol1), offsetof(addnfo, infol2));
       });
     },
     {"qorzladd.dat: the lines at position 1, for \"Doctors_!!_Baker\", have no NUL in infol1: "
      "the host refuses to read them, and the repair leaves them alone"},
     1, Status::Code::ok, 1, 0, 0, 1},
    {"short record",
     [](const auto& dir, const Small& s) {
       damage(dir, kEntryFile, s.ents[0], [](StoredRow& r) { resize(r, 150); });
     },
     {"the record at position 1 is 150 bytes long; this file's records are 200 (left alone by the "
      "repair)"},
     1, Status::Code::ok, 1, 0, 0, 1},
    {"long record",
     [](const auto& dir, const Small& s) {
       damage(dir, kCategoryFile, s.cats[1], [](StoredRow& r) { resize(r, 201); });
     },
     {"qorzlcat.dat: the record at position 2 is 201 bytes long"}, 1, Status::Code::ok, 1, 0, 0, 1},
    // Its lines look orphaned by the lying key; refiled first, they are not removed.
    {"composite key column disagrees",
     [](const auto& dir, const Small& s) {
       damage(dir, kEntryFile, s.ents[1], [](StoredRow& r) { refile(r, 1, "DOCTORS_!!_BAKERY"); });
     },
     {"qorzlrec.dat: the record at position 2 is filed under key 1 \"DOCTORS_!!_BAKERY\", but its "
      "field folds to \"DOCTORS_!!_BAKER\"; lookups by that key miss it and the host refuses to "
      "read it",
      "the lines at position 1, for \"Doctors_!!_Baker\", belong to no entry",
      "refiled in qorzlrec.dat: the entry at position 2, \"Doctors\" / \"Baker\": key 1 "
      "\"DOCTORS_!!_BAKERY\" is now \"DOCTORS_!!_BAKER\""},
     2, Status::Code::ok, 1, 1, 0, 0},
    {"category key column disagrees",
     [](const auto& dir, const Small& s) {
       damage(dir, kCategoryFile, s.cats[0], [](StoredRow& r) { refile(r, 0, "DENTISTS"); });
     },
     {"is filed under key 0 \"DENTISTS\", but its field folds to \"DOCTORS\"",
      "the entry at position 1, \"Doctors\" / \"Adams\", has no category",
      "the entry at position 2, \"Doctors\" / \"Baker\", has no category",
      "refiled in qorzlcat.dat: the category at position 1, \"Doctors\": key 0 \"DENTISTS\" is "
      "now \"DOCTORS\""},
     3, Status::Code::ok, 1, 1, 0, 0},
    {"lines key column disagrees",
     [](const auto& dir, const Small& s) {
       damage(dir, kAddFile, s.adds[0], [](StoredRow& r) { refile(r, 0, "DOCTORS_!!_ADAMS"); });
     },
     {"qorzladd.dat: the record at position 1 is filed under key 0 \"DOCTORS_!!_ADAMS\""}, 1,
     Status::Code::ok, 1, 1, 0, 0},
    // Neither the key nor the name can be trusted: nothing is changed.
    {"category without NUL and filed under another name",
     [](const auto& dir, const Small& s) {
       damage(dir, kCategoryFile, s.cats[0], [](StoredRow& r) {
         unterminate(r, offsetof(catnfo, modnam), offsetof(catnfo, allowad));
         refile(r, 0, "DENTISTS");
       });
     },
     {"has no NUL in modnam", "is filed under key 0 \"DENTISTS\"", "repair changed nothing"}, 4,
     Status::Code::invalid, 4, 0, 0, 4},
    {"accounts database damaged",
     [](const auto& dir, const Small&) {
       break_page(dir / std::string(host::kAccountsFile), "accounts");
     },
     {"accounts.db: fails SQLite's integrity check: "}, 1, Status::Code::ok, 1, 0, 0, 1},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class CheckDamaged : public ::testing::TestWithParam<Row> {};

TEST_P(CheckDamaged, ReportsAndRepairsWhatCanBeMended) {
  const Row& row = GetParam();
  TempDir dir;
  const Small s = put_small(dir.path());
  row.make(dir.path(), s);

  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  EXPECT_EQ(c.counts.findings, row.findings) << c.report;
  for (const std::string& line : row.says) {
    if (line.starts_with("refiled") || line.starts_with("repair")) continue;
    EXPECT_EQ(lines_with(c.report, line), 1) << line << "\n---\n" << c.report;
  }

  Checked r = check(dir.path(), true);
  EXPECT_EQ(r.status.code(), row.repair) << r.status.message() << "\n" << r.report;
  EXPECT_EQ(r.counts.findings, row.repaired) << r.report;
  EXPECT_EQ(r.counts.refiled, row.refiled) << r.report;
  EXPECT_EQ(r.counts.removed, row.removed) << r.report;
  for (const std::string& line : row.says) {
    if (line.starts_with("refiled") || line.starts_with("repair")) {
      EXPECT_EQ(lines_with(r.report, line), 1) << line << "\n---\n" << r.report;
    }
  }
  Checked after = check(dir.path(), false);
  EXPECT_EQ(after.counts.findings, row.after) << after.report;
  // Nothing is ever removed: the orphans of a lying key were none.
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 2u);
  EXPECT_EQ(records<addnfo>(dir.path(), kAddFile).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckDamaged, ::testing::ValuesIn(kRows),
                         RowName());

// A data file that SQLite finds damaged: the check names it, and the repair writes nothing.
TEST(CheckDamagedDatabase, ADataFileFailingTheIntegrityCheckStopsTheRepair) {
  TempDir dir;
  const Small s = put_small(dir.path());
  // An orphan the repair would otherwise remove.
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Gone", "X", "9", "")});
  break_page(dir / "qorzladd.dat", "records_k0");
  Checked c = check(dir.path(), false);
  EXPECT_EQ(lines_with(c.report, "qorzladd.dat: fails SQLite's integrity check: "), 1) << c.report;
  Checked r = check(dir.path(), true);
  EXPECT_EQ(r.status.code(), Status::Code::invalid) << r.status.message();
  EXPECT_NE(r.status.message().find("a data file fails SQLite's integrity check"),
            std::string::npos)
      << r.status.message();
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 3u);
}

// Text without its NUL is refused by the export, as a record of the wrong length is: an
// import could not take it back.
TEST(DamagedExport, IsRefusedNamingTheFileAndPosition) {
  struct Case {
    const char* name;
    void (*edit)(StoredRow&);
    const char* says;
  };
  const Case cases[] = {
      {"note without NUL", [](StoredRow& r) { unterminate(r, offsetof(recnfo, notemsg), sizeof(recnfo)); },
       "qorzlrec.dat: the record at position 2 has no NUL in notemsg; run qorzl check"},
      {"short", [](StoredRow& r) { resize(r, 150); },
       "qorzlrec.dat: the record at position 2 is 150 bytes long, not 200; run qorzl check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Small s = put_small(dir.path());
    damage(dir.path(), kEntryFile, s.ents[1], c.edit);
    for (tools::Format format : {tools::Format::json, tools::Format::csv}) {
      std::ostringstream out, report;
      Status e = tools::export_directory(dir.path(), {format}, out, report);
      EXPECT_EQ(e.code(), Status::Code::corrupt) << e.message();
      EXPECT_EQ(e.message(), c.says);
    }
  }
}

}  // namespace
}  // namespace qorzl::test
